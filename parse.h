// Parsing for compression levels 2 to 9: which tokens become copies of
// earlier runs and which are coded as words, chosen by their cost in bits
// under the adaptive models' present state. Level 1 is the compressor's
// greedy pass (codec.cpp) and does not come here.
//
// Everything here only decides which records to write; the records are the
// ones the decompressor reads for every level. A copy's source always ends
// before the copy starts, as at level 1.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ans.h"
#include "format.h"
#include "lz.h"
#include "records.h"

namespace tessik {

constexpr int MIN_LEVEL = 1;
constexpr int MAX_LEVEL = 9;

// How hard one level searches.
struct LevelSettings {
    int max_chain;    // earlier positions of a token pair tried per position without finding a longer run
    int nice_length;  // a run at least this long is taken as soon as it is found
    int window;       // positions planned under one snapshot of the costs
    int lookahead;    // positions planned beyond the window before its steps are kept
};

// Throws std::invalid_argument outside MIN_LEVEL..MAX_LEVEL; level 1 has no
// settings here.
LevelSettings level_settings(int level);

// Costs in 1/65536 bit.
using Cost = int64_t;
constexpr int COST_SHIFT = 16;

// The cost of the next symbol of the models of a call, from the models'
// present frequencies: log2(total / freq). Bytes (the `chars` model) are
// priced where they occur, being few.
struct SymbolCosts {
    int32_t tag[TAG_START.size()];
    int32_t casing[CASING_START.size()];
    int32_t expert[EXPERT_MODEL_SIZE];
    int32_t spacing[SPACING_START.size()];
    int32_t local_idx_bits[LOCAL_INDEX_START.size()];
    int32_t dist_bits[DIST_BITS_MODEL_SIZE];
    int32_t len_bits[LEN_BITS_MODEL_SIZE];
    int32_t char_len_bits[CHAR_LEN_START.size()];
};

// log2(x) in 1/65536 bit (rounded down) for 1 <= x < 2^31, in integer steps
// only, so that every machine makes the same choices from the same counts.
constexpr int32_t log2_fixed(uint32_t x) {
    const int whole = std::bit_width(x) - 1;
    // x / 2^whole in [1, 2) with 31 fraction bits; squaring it doubles the
    // logarithm, and each time the square reaches 2 one more fraction bit of
    // the logarithm is 1.
    uint64_t y = static_cast<uint64_t>(x) << (31 - whole);
    int32_t fraction = 0;
    for (int b = COST_SHIFT - 1; b >= 0; --b) {
        y = (y * y) >> 31;
        if (y >= (1ull << 32)) {
            y >>= 1;
            fraction |= 1 << b;
        }
    }
    return (whole << COST_SHIFT) | fraction;
}

void snapshot_costs(const CodecModels& m, SymbolCosts& out);
// A number as write_number codes it: the bit length from `bit_costs`, then
// the bits below the leading one as plain bits.
inline Cost number_cost(const int32_t* bit_costs, int value) {
    if (value == 0) return bit_costs[0];
    const int bits = std::bit_width(static_cast<unsigned>(value));
    return bit_costs[bits] + (static_cast<Cost>(bits - 1) << COST_SHIFT);
}

// Earlier positions of every position. Once every position is recorded, the
// positions a search may try no longer depend on the parse, so the pair
// chains are linked once for the whole text. The newest equal token is only
// ever asked for at the position being searched, so it comes from a table
// by key that follows the searches forwards (4 bytes per distinct token
// instead of per token).
struct RepeatIndex {
    std::vector<int> prev_pair;    // newest earlier position with the same token and next token, -1 if none
    std::vector<int> newest_same;  // by key: newest position below `recorded` with that token, -1 if none
    int recorded = 0;

    // The newest position before `pos` with the same token as `pos`, -1 if
    // none. Calls come in increasing order of pos (positions may be skipped).
    int prev_same(const std::vector<TokenKey>& keys, int pos) {
        for (; recorded < pos; ++recorded) newest_same[keys[recorded]] = recorded;
        return newest_same[keys[pos]];
    }
};

RepeatIndex build_repeat_index(const std::vector<TokenKey>& keys);

struct Candidate {
    int length;
    int dist;
};

// The earlier runs at `pos`, each strictly longer than the one before and
// as near as any run of its length among the tried positions: the newest
// equal token first, then the positions of the same pair, newest first,
// until max_chain of them gave no longer run or one gave nice_length tokens
// or more. Sources end before `pos`; runs end at the last token at the latest.
// Calls on one index come in increasing order of pos.
void find_candidates(const std::vector<TokenKey>& keys, RepeatIndex& index, int pos, int max_chain, int nice_length,
                     std::vector<Candidate>& out);

// What coding a distinct word as a word (not a copy) writes.
struct WordCode {
    bool raw;               // outside the vocabulary: a RAW record of its bytes
    VocabWordRecord vocab;  // otherwise a HIT or MISS record of this entry
};

// The fixed facts of one text that the parse reads.
struct TokenCodes {
    const std::vector<TokenKey>& keys;
    const std::vector<TokenForm>& forms;            // by key
    const std::vector<std::string_view>& words;     // by word id
    const std::vector<std::string_view>& spacings;  // by spacing id
    std::vector<WordCode> word_codes;               // by word id
    std::vector<uint8_t> predicted_expert;          // by position: the router's prediction there
};

struct ParseStats {
    long long hits = 0, misses = 0, raw = 0, copies = 0, copied_tokens = 0;
};

// Codes every token of `codes` into `stream` (with its models), parsed at
// `level` (2..MAX_LEVEL).
ParseStats code_tokens_by_cost(const TokenCodes& codes, int level, CodecStream& stream);

}  // namespace tessik
