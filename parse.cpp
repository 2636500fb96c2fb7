#include "parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "errors.h"

namespace tessik {

namespace {

constexpr int REPEAT_WINDOW = 2000000;  // the same reach as level 1

// Level 1 is the greedy pass in codec.cpp; its row is never read. Measured
// on the development texts (bench/levels.py): levels 2 to 6 take about the
// time of level 1, and past level 6 each level buys a tenth of a percent for
// a growing share of time. A cost snapshot costs a few hundred instructions,
// so only the top levels take one every few tokens. A deep chain is what
// costs on texts of a few words in random order: there every pair repeats
// but no run grows long.
constexpr LevelSettings LEVELS[MAX_LEVEL + 1] = {
    {0, 0, 0, 0},         // unused
    {0, 0, 0, 0},         // 1: greedy, codec.cpp
    {2, 32, 128, 16},     // 2
    {4, 32, 128, 16},     // 3
    {16, 32, 256, 32},    // 4
    {32, 32, 256, 32},    // 5
    {64, 64, 512, 64},    // 6
    {128, 64, 256, 128},  // 7
    {256, 128, 64, 128},  // 8
    {256, 128, 16, 128},  // 9
};

}  // namespace

LevelSettings level_settings(int level) {
    if (level < MIN_LEVEL || level > MAX_LEVEL)
        throw ArgumentError("compression level must be between 1 and 9, not " + std::to_string(level));
    return LEVELS[level];
}

namespace {

// log2_fixed of every count a model can hold (totals stay at or below
// MODEL_HALVING_LIMIT), worked out once when the library loads (as a
// compile-time table it would exceed some compilers' evaluation limits).
constexpr int LOG2_TABLE_SIZE = MODEL_HALVING_LIMIT + 2;
const std::array<int32_t, LOG2_TABLE_SIZE> LOG2_TABLE = [] {
    std::array<int32_t, LOG2_TABLE_SIZE> t{};
    for (int x = 1; x < LOG2_TABLE_SIZE; ++x) t[static_cast<size_t>(x)] = log2_fixed(static_cast<uint32_t>(x));
    return t;
}();

int32_t log2_count(int x) {
    return x < LOG2_TABLE_SIZE ? LOG2_TABLE[static_cast<size_t>(x)] : log2_fixed(static_cast<uint32_t>(x));
}

template <class Model>
void model_costs(const Model& model, int32_t* out) {
    const int32_t total = log2_count(model.total());
    for (int s = 0; s < model.size(); ++s) out[s] = total - log2_count(model.freq(s));
}

}  // namespace

void snapshot_costs(const CodecModels& m, SymbolCosts& out) {
    model_costs(m.tag, out.tag);
    model_costs(m.casing, out.casing);
    model_costs(m.expert, out.expert);
    model_costs(m.spacing, out.spacing);
    model_costs(m.local_index_bits, out.local_idx_bits);
    model_costs(m.dist_bits, out.dist_bits);
    model_costs(m.len_bits, out.len_bits);
    model_costs(m.char_len_bits, out.char_len_bits);
}

RepeatIndex build_repeat_index(const std::vector<TokenKey>& keys) {
    const int n = static_cast<int>(keys.size());
    RepeatIndex index;
    index.prev_pair.assign(keys.size(), -1);
    const TokenKey key_count = keys.empty() ? 0 : *std::max_element(keys.begin(), keys.end()) + 1;
    index.newest_same.assign(key_count, -1);
    // Sized by the distinct pairs it holds and filled up to 3/4 (probes cost
    // little in this one pass).
    const auto pair_hash = [&keys](int pos) { return mix64(keys[pos]) ^ mix64(keys[pos + 1] + GOLDEN_GAMMA); };
    const auto same_pair = [&keys](int a, int b) { return keys[a] == keys[b] && keys[a + 1] == keys[b + 1]; };
    NewestPositions<decltype(pair_hash), decltype(same_pair), 75> newest_pair{pair_hash, same_pair, {}, 0};
    for (int i = 0; i + 1 < n; ++i) index.prev_pair[i] = newest_pair.replace(i);
    return index;
}

void find_candidates(const std::vector<TokenKey>& keys, RepeatIndex& index, int pos, int max_chain,
                     int nice_length, std::vector<Candidate>& out) {
    out.clear();
    const int n = static_cast<int>(keys.size());
    const int oldest = pos > REPEAT_WINDOW ? pos - REPEAT_WINDOW : 0;
    const int same = index.prev_same(keys, pos);
    if (same < oldest) return;  // no earlier equal token, so no run at all
    out.push_back({1, pos - same});
    int best = 1;
    const int max_possible = n - pos;
    // Only positions that could give a longer run and do not count towards
    // max_chain. Each one that does adds a token to the best run, which
    // stops at nice_length, and positions too near for a longer run lie
    // within best tokens of pos, so the walk stays bounded; and a run of one
    // repeated token (where every older position gives one token more) is
    // found at its full length by the shortest chains too.
    int fruitless = 0;
    for (int j = index.prev_pair[pos]; j >= oldest && fruitless < max_chain; j = index.prev_pair[j]) {
        const int limit = std::min(max_possible, pos - j);
        if (pos - j <= best) continue;
        int length = 0;
        if (limit > best && keys[j + best] == keys[pos + best]) {
            length = 2;
            while (length < limit && keys[j + length] == keys[pos + length]) ++length;
        }
        if (length <= best) {
            ++fruitless;
        } else {
            best = length;
            // The newest equal token may start this very run.
            if (out.back().dist == pos - j) {
                out.back().length = length;
            } else {
                out.push_back({length, pos - j});
            }
            if (best >= nice_length) break;
        }
    }
}

namespace {

// Candidates of the positions from `base` on, each computed once: the
// lookahead of one window is planned again by the next.
struct CandidateCache {
    int base = 0;
    std::vector<int> offsets{0};  // position base + k owns flat[offsets[k] .. offsets[k + 1])
    std::vector<Candidate> flat;
    std::vector<Candidate> scratch;

    void drop_before(int pos) {
        const int count = static_cast<int>(offsets.size()) - 1;
        const int k = pos - base;
        if (k >= count) {
            offsets.assign(1, 0);
            flat.clear();
        } else if (k > 0) {
            const int cut = offsets[static_cast<size_t>(k)];
            flat.erase(flat.begin(), flat.begin() + cut);
            offsets.erase(offsets.begin(), offsets.begin() + k);
            for (int& o : offsets) o -= cut;
        }
        base = pos;
    }

    // Candidates of `pos`, which is at most one past the last computed one.
    std::pair<const Candidate*, const Candidate*> at(const std::vector<TokenKey>& keys, RepeatIndex& index,
                                                     int pos, const LevelSettings& settings) {
        const int k = pos - base;
        if (k == static_cast<int>(offsets.size()) - 1) {
            find_candidates(keys, index, pos, settings.max_chain, settings.nice_length, scratch);
            flat.insert(flat.end(), scratch.begin(), scratch.end());
            offsets.push_back(static_cast<int>(flat.size()));
        }
        return {flat.data() + offsets[static_cast<size_t>(k)], flat.data() + offsets[static_cast<size_t>(k) + 1]};
    }
};

// The costs of one window: the snapshot, and the byte model read as it is.
struct Pricing {
    SymbolCosts c;
    const ByteModel* chars;
    int32_t chars_total;

    void refresh(const CodecModels& m) {
        snapshot_costs(m, c);
        chars = &m.chars;
        chars_total = log2_count(m.chars.total());
    }
};

// A byte count as a number, then the bytes.
Cost bytes_cost(const Pricing& pricing, std::string_view bytes) {
    Cost sum = number_cost(pricing.c.char_len_bits, static_cast<int>(bytes.size()));
    for (char b : bytes) sum += pricing.chars_total - log2_count(pricing.chars->freq(static_cast<unsigned char>(b)));
    return sum;
}

// What coding token `pos` as a word costs, record tag included.
Cost word_cost(const TokenCodes& codes, const Pricing& pricing, int pos) {
    const SymbolCosts& c = pricing.c;
    const TokenForm form = codes.forms[codes.keys[pos]];
    const WordCode& w = codes.word_codes[form.word];
    Cost sum;
    if (w.raw) {
        sum = c.tag[TAG_RAW] + bytes_cost(pricing, codes.words[form.word]);
    } else {
        const VocabWordRecord& r = w.vocab;
        sum = codes.predicted_expert[pos] == r.expert ? c.tag[TAG_HIT] : c.tag[TAG_MISS] + c.expert[r.expert];
        sum += number_cost(c.local_idx_bits, r.local_idx);
        if (r.has_casing) sum += c.casing[r.casing];
    }
    const std::string_view sp = codes.spacings[form.spacing];
    if (sp.size() == 1 && sp[0] == ' ') return sum + c.spacing[SPACING_ONE_SPACE];
    if (sp.empty()) return sum + c.spacing[SPACING_NONE];
    return sum + c.spacing[SPACING_EXPLICIT] + bytes_cost(pricing, sp);
}

void write_word(const TokenCodes& codes, int pos, CodecStream& stream, ParseStats& stats) {
    const TokenForm form = codes.forms[codes.keys[pos]];
    const WordCode& w = codes.word_codes[form.word];
    if (w.raw) {
        write_raw_word(stream, codes.words[form.word]);
        ++stats.raw;
    } else {
        const int predicted = codes.predicted_expert[pos];
        write_vocab_word(stream, predicted, w.vocab);
        ++(predicted == w.vocab.expert ? stats.hits : stats.misses);
    }
    write_spacing(stream, codes.spacings[form.spacing]);
}

void write_run(int dist, int length, CodecStream& stream, ParseStats& stats) {
    write_copy(stream, CopyRecord{dist, length});
    ++stats.copies;
    stats.copied_tokens += length;
}

struct Step {
    int pos;
    int dist;    // 0 for a word
    int length;  // 1 for a word
};

constexpr Cost UNREACHED = std::numeric_limits<Cost>::max();

}  // namespace

ParseStats code_tokens_by_cost(const TokenCodes& codes, int level, CodecStream& stream) {
    const LevelSettings settings = level_settings(level);
    if (level == 1) throw ArgumentError("level 1 is the greedy pass");
    const std::vector<TokenKey>& keys = codes.keys;
    const int n = static_cast<int>(keys.size());
    RepeatIndex index = build_repeat_index(keys);
    ParseStats stats;

    Pricing pricing;
    const SymbolCosts& costs = pricing.c;
    CandidateCache cache;
    const int span_max = settings.window + settings.lookahead;
    // Cheapest known way to reach each position of the span, and its last step.
    std::vector<Cost> reach(static_cast<size_t>(span_max) + 1);
    std::vector<int> last_dist(static_cast<size_t>(span_max) + 1), last_len(static_cast<size_t>(span_max) + 1);
    std::vector<Step> path;

    int s = 0;
    while (s < n) {
        pricing.refresh(stream.models);
        cache.drop_before(s);
        const int keep_end = std::min(n, s + settings.window);
        const int span_end = std::min(n, keep_end + settings.lookahead);
        std::fill(reach.begin(), reach.begin() + (span_end - s) + 1, UNREACHED);
        reach[0] = 0;
        int target = span_end;
        Candidate long_run{0, 0};
        for (int p = s; p < span_end; ++p) {
            const Cost here = reach[static_cast<size_t>(p - s)];
            const auto [first, last] = cache.at(keys, index, p, settings);
            if (first != last && (last - 1)->length >= settings.nice_length) {
                target = p;
                long_run = *(last - 1);
                break;
            }
            const Cost as_word = here + word_cost(codes, pricing, p);
            size_t to = static_cast<size_t>(p - s) + 1;
            if (as_word < reach[to]) {
                reach[to] = as_word;
                last_dist[to] = 0;
                last_len[to] = 1;
            }
            const Cost copy_base = here + costs.tag[TAG_COPY];
            // A length that a nearer run also covers is left to that run,
            // whose distance costs no more bits in practice (trying every
            // length of every run changed no text of the development set).
            int shorter = 0;
            for (const Candidate* c = first; c != last; ++c) {
                const Cost with_dist = copy_base + number_cost(costs.dist_bits, c->dist);
                const int hi = std::min(c->length, span_end - p);
                for (int len = shorter + 1; len <= hi; ++len) {
                    const Cost total = with_dist + number_cost(costs.len_bits, len);
                    to = static_cast<size_t>(p - s + len);
                    if (total < reach[to]) {
                        reach[to] = total;
                        last_dist[to] = c->dist;
                        last_len[to] = len;
                    }
                }
                shorter = c->length;
            }
        }

        path.clear();
        for (int t = target; t > s;) {
            const size_t k = static_cast<size_t>(t - s);
            t -= last_len[k];
            path.push_back({t, last_dist[k], last_len[k]});
        }
        std::reverse(path.begin(), path.end());
        const bool keep_all = long_run.length > 0 || span_end == n;
        int next = s;
        for (const Step& step : path) {
            if (!keep_all && step.pos >= keep_end) break;
            if (step.dist == 0) {
                write_word(codes, step.pos, stream, stats);
            } else {
                write_run(step.dist, step.length, stream, stats);
            }
            next = step.pos + step.length;
        }
        if (long_run.length > 0) {
            write_run(long_run.dist, long_run.length, stream, stats);
            next += long_run.length;
        }
        s = next;
    }
    return stats;
}

}  // namespace tessik
