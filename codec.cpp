#include "codec.h"

#include "parse.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace {

constexpr int LZ_MAX_WINDOW = 2000000;
constexpr int LZ_MAX_CHAIN = 128;
constexpr int LZ_GOOD_ENOUGH = 32;

// The router counts of one call as one flat array of expert_count^3 ints,
// with a summary per row (total, largest count, first place holding it) so
// that a prediction and an update cost a few steps instead of a pass over
// the row. A row's summary is computed when the row is first used and kept
// exact by every update; predict and update give what predict_from_row and
// update_row give on the same counts.
struct WorkingMatrix {
    struct RowSummary {
        int total = 0;
        int max = 0;
        int first_max = 0;
        bool ready = false;
    };

    std::vector<int> counts;
    std::vector<RowSummary> summaries;
    int e;

    WorkingMatrix(const TransitionMatrix& m, int expert_count) : e(expert_count) {
        const std::string problem = check_router_shape(m, expert_count);
        if (!problem.empty()) throw std::invalid_argument(problem);
        counts.reserve(static_cast<size_t>(e) * e * e);
        for (const auto& block : m)
            for (const auto& row : block) counts.insert(counts.end(), row.begin(), row.end());
        summaries.resize(static_cast<size_t>(e) * e);
    }

    static void summarize(const int* row, int n, RowSummary& s) {
        s.total = 0;
        s.max = row[0];
        s.first_max = 0;
        for (int i = 0; i < n; ++i) {
            s.total += row[i];
            if (row[i] > s.max) {
                s.max = row[i];
                s.first_max = i;
            }
        }
        s.ready = true;
    }

    RowSummary& summary(size_t r) {
        RowSummary& s = summaries[r];
        if (!s.ready) summarize(&counts[r * e], e, s);
        return s;
    }

    int predict(int prev2, int prev1) {
        const size_t r = static_cast<size_t>(prev2) * e + prev1;
        const RowSummary& s = summary(r);
        return counts[r * e + prev1] == s.max ? prev1 : s.first_max;
    }

    void update(int prev2, int prev1, int actual) {
        const size_t r = static_cast<size_t>(prev2) * e + prev1;
        RowSummary& s = summary(r);
        int* row = &counts[r * e];
        const int v = ++row[actual];
        if (++s.total > ROW_LIMIT) {
            update_row_scale(row, e);
            summarize(row, e, s);
        } else if (v > s.max || (v == s.max && actual < s.first_max)) {
            s.max = v;
            s.first_max = actual;
        }
    }
};

void check_coding_parameters(int expert_count, int expert_size) {
    if (expert_count != 32) throw std::invalid_argument("the codec needs exactly 32 experts");
    if (expert_size < 1 || expert_size > 32768)
        throw std::invalid_argument("expert size must be between 1 and 32768 words");
}

// What the compressor needs to know about one distinct word.
struct WordInfo {
    int global_idx;   // -1 when the word is coded raw
    int casing;       // casing class, meaningful for vocabulary words
    bool has_casing;  // the word holds a letter, so a casing symbol is coded
    int expert;       // the expert the router counts for this word
};

WordInfo describe_word(std::string_view w, const VocabIndex& vocab_to_idx, int expert_size, std::string& buf) {
    WordInfo info{-1, 0, has_casing(w), FALLBACK_EXPERT};
    buf.resize(w.size());
    for (size_t i = 0; i < w.size(); ++i) buf[i] = lower_byte(w[i]);
    const VocabIndex::value_type* it = vocab_to_idx.find(std::string_view(buf));
    info.casing = get_casing(w);
    if (it != vocab_to_idx.end() && info.casing != -1) {
        info.global_idx = it->second;
        info.expert = it->second / expert_size;
    }
    return info;
}

std::vector<WordCode> word_codes(const std::vector<WordInfo>& infos, int expert_size) {
    std::vector<WordCode> codes;
    codes.reserve(infos.size());
    for (const WordInfo& info : infos)
        codes.push_back({info.global_idx >= 0 ? info.global_idx % expert_size : 0, info.expert,
                         info.global_idx >= 0 && info.has_casing ? info.casing : -1, info.global_idx < 0});
    return codes;
}

// Whether the router predicts each token's expert. Every token counts in the
// router with its own expert however it is coded (hit, miss, raw or inside a
// copy), so the predictions do not depend on the parse and one pass gives
// them all. Consumes the matrix.
std::vector<uint8_t> router_predictions(const std::vector<TokenKey>& keys, const std::vector<WordInfo>& infos,
                                        WorkingMatrix& matrix) {
    std::vector<uint8_t> predicted(keys.size());
    int prev2 = 0, prev1 = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        const int e = infos[word_id_of(keys[i])].expert;
        predicted[i] = matrix.predict(prev2, prev1) == e;
        matrix.update(prev2, prev1, e);
        prev2 = prev1;
        prev1 = e;
    }
    return predicted;
}

[[noreturn]] void corrupt(const std::string& what) {
    throw std::invalid_argument("corrupt tessik data, or data compressed with other assets: " + what);
}

}  // namespace

namespace {

// Spacing ids: 0 for "", 1 for " ", interned ids from 2 on.
uint32_t spacing_id(ViewInterner& spacing_ids, std::string_view sp) {
    if (sp.empty()) return 0;
    if (sp.size() == 1 && sp[0] == ' ') return 1;
    bool added;
    return intern(spacing_ids, sp, added) + 2;
}

std::vector<std::string_view> spacing_table(ViewInterner& spacing_ids) {
    std::vector<std::string_view> spacings = {std::string_view(), std::string_view(" ")};
    spacings.insert(spacings.end(), spacing_ids.items.begin(), spacing_ids.items.end());
    return spacings;
}

}  // namespace

InternedTokens intern_tokens(const std::vector<TokenView>& tokens) {
    InternedTokens out;
    out.keys.reserve(tokens.size());
    ViewInterner word_ids, spacing_ids;
    bool added;
    for (const TokenView& t : tokens) {
        const uint32_t word = intern(word_ids, t.first, added);
        out.keys.push_back((static_cast<TokenKey>(word) << 32) | spacing_id(spacing_ids, t.second));
    }
    out.words = std::move(word_ids.items);
    out.spacings = spacing_table(spacing_ids);
    return out;
}

InternedTokens intern_tokens(TokenizedView& tv) {
    InternedTokens out;
    out.keys.reserve(tv.tokens.size());
    ViewInterner spacing_ids;
    for (size_t k = 0; k < tv.tokens.size(); ++k)
        out.keys.push_back((static_cast<TokenKey>(tv.word_ids[k]) << 32) | spacing_id(spacing_ids, tv.tokens[k].second));
    out.words = std::move(tv.words);
    out.spacings = spacing_table(spacing_ids);
    return out;
}

namespace {

uint64_t mix_key(uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    return k ^ (k >> 33);
}

}  // namespace

std::optional<MatchResult> find_best_token_match(const std::vector<TokenKey>& tokens, int current_idx,
                                                 LZCache& lz_cache, int max_window, int max_chain,
                                                 int good_enough_len) {
    LZCache& c = lz_cache;
    const int n = static_cast<int>(tokens.size());
    if (c.pair_head.empty()) {
        size_t buckets = 1024;
        while (buckets < tokens.size()) buckets <<= 1;
        c.pair_head.assign(buckets, -1);
        c.key_head.assign(buckets, -1);
        c.links.assign(tokens.size(), LZCache::Link{-1, -1, -1});
    }
    const size_t mask = c.pair_head.size() - 1;
    const TokenKey key = tokens[current_idx];
    const uint32_t word = word_id_of(key);
    if (c.word_steps.size() <= word) c.word_steps.resize(word + 1, 0);

    // Positions of this word whose step number is below ring_floor are no
    // longer among its max_chain newest steps.
    const int ring_floor = c.word_steps[word] - max_chain;
    const int start_search = current_idx > max_window ? current_idx - max_window : 0;
    const int max_possible = n - current_idx;
    const bool has_next = max_possible >= 2;
    const size_t key_bucket = mix_key(key) & mask;
    const size_t pair_bucket = has_next ? (mix_key(key) ^ mix_key(tokens[current_idx + 1] + 0x9E3779B97F4A7C15ull)) & mask : 0;
    int best_len = 0, best_dist = 0;
    // The bucket heads are random accesses into large tables: start loading
    // those of the next position, usually the next search, while this one runs.
    if (current_idx + 2 < n) {
        const uint64_t next_mix = mix_key(tokens[current_idx + 1]);
        __builtin_prefetch(&c.key_head[next_mix & mask]);
        __builtin_prefetch(&c.pair_head[(next_mix ^ mix_key(tokens[current_idx + 2] + 0x9E3779B97F4A7C15ull)) & mask]);
    }

    // Runs of two tokens or more start where this token and the next repeat.
    if (has_next) {
        const TokenKey next = tokens[current_idx + 1];
        for (int j = c.pair_head[pair_bucket]; j >= start_search; j = c.links[j].pair_prev) {
            if (tokens[j] != key || tokens[j + 1] != next) continue;
            if (c.links[j].step < ring_floor) break;
            const int limit = std::min(max_possible, current_idx - j);
            if (limit < 2) continue;  // the source would overlap the current position
            if (limit <= best_len || tokens[j + best_len] != tokens[current_idx + best_len]) continue;
            int length = 2;
            while (length < limit && tokens[j + length] == tokens[current_idx + length]) ++length;
            if (length > best_len) {
                best_len = length;
                best_dist = current_idx - j;
                if (best_len >= good_enough_len) break;
            }
        }
    }
    // Otherwise the newest equal token gives a run of one.
    if (best_len == 0) {
        for (int j = c.key_head[key_bucket]; j >= start_search; j = c.links[j].key_prev) {
            if (tokens[j] != key) continue;
            if (c.links[j].step >= ring_floor) {
                best_len = 1;
                best_dist = current_idx - j;
            }
            break;
        }
    }

    LZCache::Link& link = c.links[current_idx];
    link.step = c.word_steps[word]++;
    link.key_prev = c.key_head[key_bucket];
    c.key_head[key_bucket] = current_idx;
    if (has_next) {
        link.pair_prev = c.pair_head[pair_bucket];
        c.pair_head[pair_bucket] = current_idx;
    }
    if (best_len > 0) return MatchResult{best_dist, best_len};
    return std::nullopt;
}

void write_spacing(ANSStream& stream, std::string_view sp, AdaptiveModel& sp_model, AdaptiveModel& len_model,
                   AdaptiveModel& char_model) {
    if (sp.size() == 1 && sp[0] == ' ') {
        stream.write_adaptive(sp_model, 0);
    } else if (sp.empty()) {
        stream.write_adaptive(sp_model, 1);
    } else {
        stream.write_adaptive(sp_model, 2);
        write_number(stream, static_cast<int>(sp.size()), len_model);
        for (char c : sp) stream.write_adaptive(char_model, static_cast<unsigned char>(c));
    }
}

namespace {

// Reads one spacing record and appends the spacing to `out`.
void append_spacing(ANSDecoder& stream, AdaptiveModel& sp_model, AdaptiveModel& len_model, AdaptiveModel& char_model,
                    std::string& out) {
    const int sp_tag = stream.read_adaptive(sp_model);
    if (sp_tag == 0) {
        out.push_back(' ');
    } else if (sp_tag != 1) {
        const int length = read_number(stream, len_model);
        for (int k = 0; k < length; ++k) out.push_back(static_cast<char>(stream.read_adaptive(char_model)));
    }
}

}  // namespace

std::string read_spacing(ANSDecoder& stream, AdaptiveModel& sp_model, AdaptiveModel& len_model,
                         AdaptiveModel& char_model) {
    std::string sp;
    append_spacing(stream, sp_model, len_model, char_model, sp);
    return sp;
}

CodedText code_text(std::string_view text, const VocabIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                    int expert_count, int expert_size, int level) {
    if (level != 1) level_settings(level);  // refuses a level out of range before any work
    CodedText coded;
    TokenizedView tv = tokenize_views(text, vocab_to_idx);
    coded.leading_ws = tv.leading_ws;
    coded.token_count = tv.tokens.size();
    if (tv.tokens.empty() && tv.leading_ws.empty()) return coded;
    constexpr size_t INT_LIMIT = static_cast<size_t>(std::numeric_limits<int>::max());
    if (tv.tokens.size() > INT_LIMIT) throw std::length_error("text too large: 2^31 tokens or more");
    if (tv.leading_ws.size() > INT_LIMIT) throw std::length_error("text too large: leading whitespace of 2 GiB or more");
    check_coding_parameters(expert_count, expert_size);

    CodecModels m(expert_count);
    ANSStream& stream = coded.stream;
    stream.actions.reserve(tv.tokens.size() * 3 + 16);
    WorkingMatrix matrix(initial_matrix, expert_count);
    int prev2_expert = 0, prev1_expert = 0;
    LZCache lz_cache;

    // From here on a token is its key; the token list itself is released.
    const InternedTokens interned = intern_tokens(tv);
    const size_t token_count = tv.tokens.size();
    std::vector<TokenView>().swap(tv.tokens);
    std::vector<uint32_t>().swap(tv.word_ids);
    std::vector<WordInfo> infos;
    infos.reserve(interned.words.size());
    std::string buf;
    for (std::string_view w : interned.words) infos.push_back(describe_word(w, vocab_to_idx, expert_size, buf));
    lz_cache.word_steps.assign(interned.words.size(), 0);

    if (level != 1) {
        TokenCodes codes{interned.keys, interned.words, interned.spacings, word_codes(infos, expert_size),
                         router_predictions(interned.keys, infos, matrix)};
        const ParseStats stats = code_tokens_by_cost(codes, level, m, stream);
        coded.hits = stats.hits;
        coded.misses = stats.misses;
        coded.raw = stats.raw;
        coded.copies = stats.copies;
        coded.copied_tokens = stats.copied_tokens;
        return coded;
    }

    const int n = static_cast<int>(token_count);
    int i = 0;
    while (i < n) {
        const std::optional<MatchResult> match =
            find_best_token_match(interned.keys, i, lz_cache, LZ_MAX_WINDOW, LZ_MAX_CHAIN, LZ_GOOD_ENOUGH);
        if (match) {
            stream.write_adaptive(m.tag_model, TAG_COPY);
            write_number(stream, match->dist, m.dist_bits);
            write_number(stream, match->length, m.len_bits);
            for (int k = 0; k < match->length; ++k, ++i) {
                const int e = infos[word_id_of(interned.keys[i])].expert;
                matrix.update(prev2_expert, prev1_expert, e);
                prev2_expert = prev1_expert;
                prev1_expert = e;
            }
            coded.copied_tokens += match->length;
            ++coded.copies;
            continue;
        }

        const TokenKey key = interned.keys[i];
        const WordInfo& info = infos[word_id_of(key)];
        const std::string_view word = interned.words[word_id_of(key)];
        const std::string_view spacing = interned.spacings[spacing_id_of(key)];
        const int predicted_expert = matrix.predict(prev2_expert, prev1_expert);
        if (info.global_idx >= 0) {
            const int actual_expert = info.expert;
            const int local_idx = info.global_idx % expert_size;
            if (predicted_expert == actual_expert) {
                stream.write_adaptive(m.tag_model, TAG_HIT);
                ++coded.hits;
            } else {
                stream.write_adaptive(m.tag_model, TAG_MISS);
                stream.write_adaptive(m.expert_model, actual_expert);
                ++coded.misses;
            }
            write_number(stream, local_idx, m.local_idx_bits);
            if (info.has_casing) stream.write_adaptive(m.casing_model, info.casing);
            matrix.update(prev2_expert, prev1_expert, actual_expert);
            write_spacing(stream, spacing, m.spacing_model, m.char_len_bits, m.char_model);
            prev2_expert = prev1_expert;
            prev1_expert = actual_expert;
        } else {
            stream.write_adaptive(m.tag_model, TAG_RAW);
            write_number(stream, static_cast<int>(word.size()), m.char_len_bits);
            for (char c : word) stream.write_adaptive(m.char_model, static_cast<unsigned char>(c));
            matrix.update(prev2_expert, prev1_expert, FALLBACK_EXPERT);
            write_spacing(stream, spacing, m.spacing_model, m.char_len_bits, m.char_model);
            prev2_expert = prev1_expert;
            prev1_expert = FALLBACK_EXPERT;
            ++coded.raw;
        }
        ++i;
    }

    return coded;
}

std::vector<uint8_t> compress_adaptive_moe(std::string_view text, const VocabIndex& vocab_to_idx,
                                           const TransitionMatrix& initial_matrix, int expert_count,
                                           int expert_size, bool verbose, int level) {
    const CodedText coded = code_text(text, vocab_to_idx, initial_matrix, expert_count, expert_size, level);
    if (coded.token_count == 0 && coded.leading_ws.empty()) return {};

    if (verbose) {
        const double b = std::log2(static_cast<double>(expert_count));
        std::cout << "\n  [Routing Stats]\n"
                  << "  Hits (Tag 0)      : " << coded.hits << "  (Gave/Saved ~" << coded.hits * b << " bits)\n"
                  << "  Misses (Tag 1)    : " << coded.misses << "  (Took/Cost  ~" << coded.misses * b << " bits)\n"
                  << "  Raw Fallback (T2) : " << coded.raw << "\n"
                  << "  LZ Copied (Tag 3) : " << coded.copied_tokens << " tokens\n"
                  << std::flush;
    }

    // Start state 1 unless its trajectory leaves a state the decoder would
    // misread; then the other start states in their fixed order, so equal
    // texts still give equal bytes.
    std::vector<uint8_t> ans_payload;
    bool decodable = false;
    for (int k = 0; k < ANS_START_STATE_COUNT && !decodable; ++k)
        ans_payload = coded.stream.finalize(ans_start_state(k), &decodable);
    if (!decodable)
        throw std::runtime_error("tessik cannot encode this text: no coder start state gives a decodable stream");

    std::vector<uint8_t> out = coded_header(coded);
    out.insert(out.end(), ans_payload.begin(), ans_payload.end());
    return out;
}

std::vector<uint8_t> coded_header(const CodedText& coded) {
    std::vector<uint8_t> out = encode_varint(coded.token_count);
    const std::vector<uint8_t> hdr2 = encode_varint(coded.leading_ws.size());
    out.insert(out.end(), hdr2.begin(), hdr2.end());
    out.insert(out.end(), coded.leading_ws.begin(), coded.leading_ws.end());
    return out;
}

namespace {

// One rebuilt token: where its text and spacing sit in the output, and the
// expert the router counts when a copy repeats it.
struct DecodedToken {
    size_t start;
    uint32_t word_len;
    uint32_t space_len;
    int copy_expert;
};

// Applies a casing class to the lower-case word that ends the output.
void restore_casing(std::string& out, size_t start, int casing) {
    char* w = out.data() + start;
    const size_t n = out.size() - start;
    switch (casing) {
        case 1:
            w[0] = upper_byte(w[0]);
            break;
        case 2:
            for (size_t i = 0; i < n; ++i) w[i] = upper_byte(w[i]);
            break;
        case 3: {
            bool cap_next = true;
            for (size_t i = 0; i < n; ++i) {
                if (is_space_byte(static_cast<unsigned char>(w[i]))) {
                    cap_next = true;
                } else {
                    if (cap_next) w[i] = upper_byte(w[i]);
                    cap_next = false;
                }
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

std::string decompress_adaptive_moe(std::string_view packed_bytes, const std::vector<std::string>& vocab,
                                    const VocabIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                                    int expert_count, int expert_size) {
    if (packed_bytes.empty()) return {};
    check_coding_parameters(expert_count, expert_size);

    size_t ptr = 0;
    const uint64_t word_count64 = decode_varint(packed_bytes, ptr);
    const uint64_t lead_len64 = decode_varint(packed_bytes, ptr);
    if (word_count64 > static_cast<uint64_t>(std::numeric_limits<int>::max())) corrupt("token count out of range");
    if (lead_len64 > packed_bytes.size() - ptr) corrupt("leading whitespace longer than the data");
    const size_t word_count = static_cast<size_t>(word_count64);
    const std::string_view leading_ws = packed_bytes.substr(ptr, static_cast<size_t>(lead_len64));
    ptr += leading_ws.size();

    const std::string_view ans_payload = packed_bytes.substr(ptr);
    if (!ans_payload.empty()) {
        const size_t x_bytes = static_cast<uint8_t>(ans_payload[0]);
        if (x_bytes < 1 || x_bytes > 8 || x_bytes >= ans_payload.size()) corrupt("bad coder state header");
    }
    ANSDecoder stream(ans_payload);
    CodecModels m(expert_count);
    WorkingMatrix matrix(initial_matrix, expert_count);
    int prev2_expert = 0, prev1_expert = 0;

    std::string out(leading_ws);
    // Reserve within what the input can plausibly hold and grow from there,
    // so a forged token count costs nothing up front.
    std::vector<DecodedToken> decoded;
    decoded.reserve(std::min<size_t>(word_count, packed_bytes.size() * 4 + 64));
    out.reserve(std::min<size_t>(packed_bytes.size() * 8, size_t{1} << 30));
    const size_t vocab_size = vocab.size();

    // Appends a vocabulary word with its casing, then its spacing.
    auto append_vocab_word = [&](size_t global_idx) {
        if (global_idx >= vocab_size) corrupt("vocabulary index out of range");
        const std::string& word = vocab[global_idx];
        const size_t start = out.size();
        out += word;
        if (has_casing(word)) restore_casing(out, start, stream.read_adaptive(m.casing_model));
        const size_t word_len = out.size() - start;
        // An entry spelled like a padding entry maps to the padding index; only
        // then does the index's own expert differ from the word's.
        int copy_expert = static_cast<int>(global_idx) / expert_size;
        if (word.compare(0, 7, "padding") == 0)
            copy_expert = get_actual_expert(std::string_view(out).substr(start, word_len), vocab_to_idx, expert_size);
        append_spacing(stream, m.spacing_model, m.char_len_bits, m.char_model, out);
        decoded.push_back({start, static_cast<uint32_t>(word_len), static_cast<uint32_t>(out.size() - start - word_len),
                           copy_expert});
    };

    // Once the bytes are used up the state can only shrink. A record that
    // leaves it unchanged there is a hit of local index 0, casing 0 and one
    // space: one token per expert, and a compressor codes any repeat of such
    // a token within the run as a copy, which changes the state. So a run of
    // more than expert_count such records means the data is not a
    // compressor's (typically a cut stream with a forged token count, which
    // would otherwise spin out filler tokens up to the count).
    int unchanged_run = 0;
    while (decoded.size() < word_count) {
        if (stream.x == 0) corrupt("invalid coder state");
        const bool in_tail = stream.at_end();
        const uint64_t x_before = stream.x;
        const int predicted_expert = matrix.predict(prev2_expert, prev1_expert);
        const int tag = stream.read_adaptive(m.tag_model);
        if (tag == TAG_HIT || tag == TAG_MISS) {
            const int expert = tag == TAG_HIT ? predicted_expert : stream.read_adaptive(m.expert_model);
            const int local_idx = read_number(stream, m.local_idx_bits);
            if (local_idx >= expert_size) corrupt("local index out of range");
            append_vocab_word(static_cast<size_t>(expert) * expert_size + local_idx);
            matrix.update(prev2_expert, prev1_expert, expert);
            prev2_expert = prev1_expert;
            prev1_expert = expert;
        } else if (tag == TAG_RAW) {
            const int n = read_number(stream, m.char_len_bits);
            const size_t start = out.size();
            for (int k = 0; k < n; ++k) out.push_back(static_cast<char>(stream.read_adaptive(m.char_model)));
            const int copy_expert = get_actual_expert(std::string_view(out).substr(start), vocab_to_idx, expert_size);
            append_spacing(stream, m.spacing_model, m.char_len_bits, m.char_model, out);
            decoded.push_back({start, static_cast<uint32_t>(n), static_cast<uint32_t>(out.size() - start - n),
                               copy_expert});
            matrix.update(prev2_expert, prev1_expert, FALLBACK_EXPERT);
            prev2_expert = prev1_expert;
            prev1_expert = FALLBACK_EXPERT;
        } else {
            const int dist = read_number(stream, m.dist_bits);
            const int length = read_number(stream, m.len_bits);
            if (dist < 1 || static_cast<size_t>(dist) > decoded.size()) corrupt("copy distance out of range");
            if (length < 1 || static_cast<size_t>(length) > word_count - decoded.size())
                corrupt("copy length out of range");
            const size_t start_idx = decoded.size() - static_cast<size_t>(dist);
            for (int k = 0; k < length; ++k) {
                const DecodedToken src = decoded[start_idx + k];
                const size_t n = src.word_len + src.space_len;
                const size_t at = out.size();
                out.resize(at + n);
                std::copy_n(out.data() + src.start, n, out.data() + at);
                decoded.push_back({at, src.word_len, src.space_len, src.copy_expert});
                matrix.update(prev2_expert, prev1_expert, src.copy_expert);
                prev2_expert = prev1_expert;
                prev1_expert = src.copy_expert;
            }
        }
        unchanged_run = (in_tail && stream.x == x_before) ? unchanged_run + 1 : 0;
        if (unchanged_run > expert_count) corrupt("coder state stopped changing after the data ran out");
    }
    if (!stream.at_end() || !is_ans_start_state(stream.x)) corrupt("stream does not end cleanly");
    return out;
}
