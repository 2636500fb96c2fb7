#include "codec.h"
#include "errors.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "parse.h"
#include "records.h"

namespace tessik {

namespace {

void check_coding_parameters(int expert_count, int expert_size) {
    if (expert_count != EXPERT_COUNT) throw AssetError("the codec needs exactly 32 experts");
    if (expert_size < 1 || expert_size > MAX_EXPERT_SIZE)
        throw AssetError("expert size must be between 1 and 32768 words");
}

// What the compressor needs to know about one distinct word (12 bytes).
struct WordInfo {
    int32_t global_idx;  // -1 when the word is coded raw
    // record.expert is also the expert the router counts for this word
    // (FALLBACK_EXPERT for a raw word).
    VocabWordRecord record;

    int expert() const { return record.expert; }
};

// `entry` is the vocabulary's answer for the word's lower-case form (an
// index or NOT_AN_ENTRY).
WordInfo describe_word(std::string_view w, int32_t entry, int expert_size) {
    WordInfo info{-1, {FALLBACK_EXPERT, 0, static_cast<int8_t>(get_casing(w)), has_casing(w)}};
    if (entry >= 0 && info.record.casing != CASING_MIXED) {
        info.global_idx = entry;
        info.record.expert = static_cast<uint8_t>(entry / expert_size);
        info.record.local_idx = static_cast<uint16_t>(entry % expert_size);
    }
    return info;
}

std::string_view lower_copy(std::string_view w, std::string& buf) {
    buf.resize(w.size());
    for (size_t i = 0; i < w.size(); ++i) buf[i] = lower_byte(w[i]);
    return buf;
}

// The facts of every distinct word. `entries` is what the tokenizer learned
// of them (see tokenize); the vocabulary is asked for the words it did not
// ask about (short words, pieces of split words), each LOOKAHEAD such words
// after its slot is fetched, and its record halfway, as the tokenizer does,
// so that the fetches overlap.
std::vector<WordInfo> describe_words(const std::vector<std::string_view>& words, const std::vector<int32_t>& entries,
                                     const VocabIndex& vocab_to_idx, int expert_size) {
    std::vector<WordInfo> infos;
    infos.reserve(words.size());
    auto answer_of = [&](size_t k) { return k < entries.size() ? entries[k] : NOT_LOOKED_UP; };
    constexpr size_t LOOKAHEAD = 8;
    std::array<uint64_t, LOOKAHEAD> hashes;  // of the words queued, by their order among such words
    size_t queued = 0, asked = 0, ahead = 0;
    // Lower-case copies, as long as the longest word (a long word's pieces
    // are coded, but the word itself is among the words too).
    std::string buf;
    for (size_t k = 0; k < words.size(); ++k) {
        for (; queued - asked < LOOKAHEAD && ahead < words.size(); ++ahead) {
            if (answer_of(ahead) != NOT_LOOKED_UP) continue;
            const uint64_t hash = VocabIndex::hash_of(lower_copy(words[ahead], buf));
            vocab_to_idx.prefetch(hash);
            hashes[queued++ % LOOKAHEAD] = hash;
            if (queued - asked > LOOKAHEAD / 2) vocab_to_idx.prefetch_record(hashes[(queued - 1 - LOOKAHEAD / 2) % LOOKAHEAD]);
        }
        int32_t entry = answer_of(k);
        if (entry == NOT_LOOKED_UP) {
            const int32_t* value = vocab_to_idx.find_value(lower_copy(words[k], buf), hashes[asked++ % LOOKAHEAD]);
            entry = value ? *value : NOT_AN_ENTRY;
        }
        infos.push_back(describe_word(words[k], entry, expert_size));
    }
    return infos;
}

// The router's context: the experts of the two previous tokens.
struct RouterContext {
    int prev2 = ROUTER_START_PREV;
    int prev1 = ROUTER_START_PREV;

    int predict(RouterState& router) const { return router.predict(prev2, prev1); }
    void advance(RouterState& router, int expert) {
        router.update(prev2, prev1, expert);
        prev2 = prev1;
        prev1 = expert;
    }
};

std::vector<WordCode> word_codes(const std::vector<WordInfo>& infos) {
    std::vector<WordCode> codes;
    codes.reserve(infos.size());
    for (const WordInfo& info : infos) codes.push_back({info.global_idx < 0, info.record});
    return codes;
}

// The router's prediction at every position. Every token counts in the
// router with its own expert however it is coded (HIT, MISS, RAW or inside
// a COPY), so the predictions do not depend on the parse.
std::vector<uint8_t> router_predictions(const InternedTokens& tokens, const std::vector<WordInfo>& infos,
                                        RouterState& router) {
    std::vector<uint8_t> predicted(tokens.keys.size());
    RouterContext context;
    for (size_t i = 0; i < tokens.keys.size(); ++i) {
        predicted[i] = static_cast<uint8_t>(context.predict(router));
        context.advance(router, infos[tokens.word_id(i)].expert());
    }
    return predicted;
}

// An engine over assets the caller keeps alive: the router with its row
// summaries and, when a vocabulary is given, its slots. make_codec_engine
// builds one so, and so do the calls with loose parts for each call, so that
// those run the very loops the module runs. The compressor reads no slots.
CodecEngine loose_engine(const std::vector<std::string>* vocab, const VocabIndex& vocab_to_idx,
                         const TransitionMatrix& matrix, int expert_count, int expert_size) {
    check_coding_parameters(expert_count, expert_size);
    CodecEngine engine;
    engine.vocab = vocab;
    engine.vocab_to_idx = &vocab_to_idx;
    engine.expert_size = expert_size;
    engine.router = make_router(matrix);
    if (vocab) engine.entry_slots = make_entry_slots(*vocab);
    return engine;
}

}  // namespace

CodecEngine make_codec_engine(std::shared_ptr<const VocabData> vocab, const TransitionMatrix& matrix) {
    if (!vocab) throw AssetError("no vocabulary");
    CodecEngine engine = loose_engine(&vocab->vocab, vocab->vocab_to_idx, matrix, vocab->expert_count, vocab->expert_size);
    engine.owned = std::move(vocab);
    return engine;
}

CodedText code_text(std::string_view text, const VocabIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                    int expert_count, int expert_size, int level) {
    return code_text(text, loose_engine(nullptr, vocab_to_idx, initial_matrix, expert_count, expert_size), level);
}

namespace {

// The coding pass over the tokens of a text; `leading_ws` must outlive the result.
CodedText code_interned(InternedTokens& interned, std::string_view leading_ws, const CodecEngine& engine,
                        int level) {
    const VocabIndex& vocab_to_idx = *engine.vocab_to_idx;
    const int expert_size = engine.expert_size;
    CodedText coded;
    coded.leading_ws = leading_ws;
    coded.token_count = interned.keys.size();
    if (interned.keys.empty() && coded.leading_ws.empty()) return coded;
    constexpr size_t INT_LIMIT = static_cast<size_t>(std::numeric_limits<int>::max());
    if (interned.keys.size() > INT_LIMIT) throw LimitError("text too large: 2^31 tokens or more");
    if (coded.leading_ws.size() > INT_LIMIT) throw LimitError("text too large: leading whitespace of 2 GiB or more");
    const size_t token_count = interned.keys.size();

    CodecStream& out = coded.stream;
    RouterState router(engine.router);
    RouterContext context;
    LZCache lz_cache;
    std::vector<WordInfo> infos = describe_words(interned.words, interned.entry_indexes, vocab_to_idx, expert_size);
    std::vector<int32_t>().swap(interned.entry_indexes);  // the words' facts hold the answers now
    if (level != 1) {
        const TokenCodes codes{interned.keys, interned.forms, interned.words, interned.spacings, word_codes(infos),
                               router_predictions(interned, infos, router)};
        std::vector<WordInfo>().swap(infos);  // the parse reads the word codes
        const ParseStats stats = code_tokens_by_cost(codes, level, out);
        coded.hits = stats.hits;
        coded.misses = stats.misses;
        coded.raw = stats.raw;
        coded.copies = stats.copies;
        coded.copied_tokens = stats.copied_tokens;
        return coded;
    }
    // The router counts every copied token with its word's expert: a byte
    // per distinct token answers that from a small table, where the form and
    // then the word's facts were two reads at random.
    std::vector<uint8_t> expert_of_key(interned.forms.size());
    for (size_t k = 0; k < interned.forms.size(); ++k) expert_of_key[k] = infos[interned.forms[k].word].record.expert;

    const int n = static_cast<int>(token_count);
    int i = 0;
    while (i < n) {
        // The plain result, not the optional of find_best_token_match: its
        // flag went through memory, a byte stored and read back wider, which
        // the load cannot take from the store (a stall after every search).
        const MatchResult match = longest_repeat(interned, i, lz_cache, LZ_MAX_WINDOW, LZ_MAX_CHAIN, LZ_GOOD_ENOUGH);
        if (match.length > 0) {
            write_copy(out, CopyRecord{match.dist, match.length});
            for (int k = 0; k < match.length; ++k, ++i) context.advance(router, expert_of_key[interned.keys[i]]);
            coded.copied_tokens += match.length;
            ++coded.copies;
            continue;
        }

        const TokenForm form = interned.forms[interned.keys[i]];
        const WordInfo& info = infos[form.word];
        if (info.global_idx >= 0) {
            const int predicted_expert = context.predict(router);
            write_vocab_word(out, predicted_expert, info.record);
            ++(predicted_expert == info.expert() ? coded.hits : coded.misses);
        } else {
            write_raw_word(out, interned.words[form.word]);
            ++coded.raw;
        }
        context.advance(router, info.expert());
        write_spacing(out, interned.spacings[form.spacing]);
        ++i;
    }
    return coded;
}

}  // namespace

CodedText code_text(std::string_view text, const CodecEngine& engine, int level) {
    if (level != 1) level_settings(level);  // refuses a level out of range before any work
    // A token is its key from the start: no list of views is kept.
    InternedTokens interned = intern_text(text, *engine.vocab_to_idx);
    return code_interned(interned, leading_whitespace(text), engine, level);
}

std::vector<uint8_t> coded_header(const CodedText& coded) {
    std::vector<uint8_t> out;
    write_header(out, coded.token_count, coded.leading_ws);
    return out;
}

namespace {

std::vector<uint8_t> finish(const CodedText& coded) {
    const std::vector<uint8_t> payload = finish_payload(coded.stream);
    std::vector<uint8_t> out;
    out.reserve(16 + coded.leading_ws.size() + payload.size());
    write_header(out, coded.token_count, coded.leading_ws);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

std::vector<uint8_t> compress_text(std::string_view text, const CodecEngine& engine, int level) {
    const CodedText coded = code_text(text, engine, level);
    if (coded.token_count == 0 && coded.leading_ws.empty()) return {};
    return finish(coded);
}

std::vector<uint8_t> compress_parts(TextParts& parts, const CodecEngine& engine, int level) {
    if (level != 1) level_settings(level);
    std::string leading_ws;
    const CodedText coded = [&] {
        // The words and spacings live in the tokens' store, so the parts
        // are not needed past this point.
        InternedTokens interned = intern_parts(parts, *engine.vocab_to_idx, leading_ws);
        return code_interned(interned, leading_ws, engine, level);
    }();
    if (coded.token_count == 0 && coded.leading_ws.empty()) return {};
    return finish(coded);
}

std::vector<uint8_t> compress_adaptive_moe(std::string_view text, const VocabIndex& vocab_to_idx,
                                           const TransitionMatrix& initial_matrix, int expert_count,
                                           int expert_size, int level) {
    return compress_text(text, loose_engine(nullptr, vocab_to_idx, initial_matrix, expert_count, expert_size), level);
}

namespace {

[[noreturn]] void too_long(size_t max_length) {
    throw LimitError("decompressed data is longer than max_length (" + std::to_string(max_length) + " bytes)");
}

}  // namespace

std::string decompress_adaptive_moe(std::string_view packed_bytes, const std::vector<std::string>& vocab,
                                    const VocabIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                                    int expert_count, int expert_size, size_t max_length) {
    if (packed_bytes.empty()) return {};
    return decompress_text(packed_bytes, loose_engine(&vocab, vocab_to_idx, initial_matrix, expert_count, expert_size),
                           max_length);
}

std::string decompress_text(std::string_view packed_bytes, const CodecEngine& engine, size_t max_length) {
    if (packed_bytes.empty()) return {};
    const std::vector<std::string>& vocab = *engine.vocab;
    const VocabIndex& vocab_to_idx = *engine.vocab_to_idx;
    const int expert_size = engine.expert_size;
    const Header header = read_header(packed_bytes);
    const size_t token_count = header.token_count;
    if (header.leading_ws.size() > max_length) too_long(max_length);

    ANSDecoder in(header.payload);
    CodecModels m = START_MODELS;
    RouterState router(engine.router);
    RouterContext context;

    OutputText out;
    // Reserve within what the input can plausibly hold and grow from there,
    // so a forged token count costs nothing up front. The output comes first:
    // the token list, freed when the call ends, then lies above it, where the
    // heap can hand its pages to the str or bytes object the caller builds
    // next instead of keeping them beside that object.
    out.buf.reserve(std::min({packed_bytes.size() * 8, size_t{1} << 30, max_length}) + OutputText::SLACK);
    out.append(header.leading_ws.data(), header.leading_ws.size());
    DecodedTokens decoded;
    decoded.lead = out.size();
    decoded.tokens.reserve(std::min<size_t>(token_count, packed_bytes.size() * 4 + 64));

    // Records the token that ends the output. No compressor writes a token
    // with neither text nor spacing; refusing one keeps the token list within
    // the size of the output, whatever count the header announces.
    auto push_token = [&](size_t start, int copy_expert) {
        if (out.size() == start) corrupt("empty token");
        if (out.size() > max_length) too_long(max_length);
        decoded.push(out.size(), copy_expert);
    };

    // Once the bytes are used up the state can only shrink. A record that
    // leaves it unchanged there is a hit of local index 0, casing 0 and one
    // space: one token per expert, and a compressor codes any repeat of such
    // a token within the run as a copy, which changes the state. So a run of
    // more than EXPERT_COUNT such records means the data is not a
    // compressor's (typically a cut stream with a forged token count, which
    // would otherwise spin out filler tokens up to the count).
    int unchanged_run = 0;
    while (decoded.size() < token_count) {
        if (in.x == 0) corrupt("invalid coder state");
        const bool in_tail = in.at_end();
        const uint64_t x_before = in.x;
        const Tag tag = read_tag(in, m);
        if (tag == TAG_COPY) {
            const int dist = read_copy_distance(in, m, decoded.size());
            // The source run lies anywhere in what was decoded so far, so
            // its token and its bytes are usually out of the cache. Start
            // fetching them now: the coder steps of the length do not need
            // them, and the misses overlap those steps instead of following.
            const size_t first = decoded.size() - static_cast<size_t>(dist);
            const size_t src = decoded.start_of(first);
            __builtin_prefetch(&decoded.tokens[first]);
            __builtin_prefetch(out.buf.data() + src);
            const CopyRecord copy{dist, read_copy_length(in, m, dist, decoded.size(), token_count)};
            // The source run ends before the copy starts (length <= dist):
            // the tokens' ends and experts, then one block of bytes. The
            // tokens come first so that the router's steps give the bytes
            // fetched above more time to arrive.
            const size_t n = decoded.end_of(first + copy.length - 1) - src;
            const size_t at = out.size();
            if (n > max_length - at) too_long(max_length);
            for (int k = 0; k < copy.length; ++k) {
                const int expert = decoded.copy_expert(first + k);
                decoded.push(at + (decoded.end_of(first + k) - src), expert);
                context.advance(router, expert);
            }
            out.append_earlier(src, n);
        } else {
            const size_t start = out.size();
            int expert, copy_expert;
            if (tag == TAG_RAW) {
                read_raw_word(in, m, out);
                expert = FALLBACK_EXPERT;
                copy_expert = get_actual_expert(out.view().substr(start), vocab_to_idx, expert_size);
            } else {
                // Only a HIT needs the router's guess (a COPY or a RAW does not).
                const int predicted_expert = context.predict(router);
                const size_t global_idx = read_vocab_word(in, m, tag, predicted_expert, vocab, engine.entry_slots,
                                                          expert_size, out);
                expert = static_cast<int>(global_idx) / expert_size;
                // An entry spelled like a padding entry maps to the padding
                // index; only then does the index's own expert differ from
                // the word's.
                copy_expert = expert;
                if ((engine.entry_slots[global_idx].flags & ENTRY_PADDING_SPELLED) != 0)
                    copy_expert = get_actual_expert(out.view().substr(start), vocab_to_idx, expert_size);
            }
            read_spacing(in, m, out);
            push_token(start, copy_expert);
            context.advance(router, expert);
        }
        unchanged_run = (in_tail && in.x == x_before) ? unchanged_run + 1 : 0;
        if (unchanged_run > EXPERT_COUNT) corrupt("coder state stopped changing after the data ran out");
    }
    check_payload_end(in);
    return out.take();
}

}  // namespace tessik
