// What the context method codes a word as, shared by the tables' counting
// and the coding loops: its key and casing, the spacing class of the key,
// the class of the byte before a spelled byte, the bucket of a vocabulary
// index, and the casing class that follows a token.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format.h"

namespace tessik::ctx {

// The index of a whitespace byte in SPACE_BYTES, or -1.
inline int space_byte_index(char c) {
    for (int k = 0; k < static_cast<int>(SPACE_BYTES.size()); ++k)
        if (SPACE_BYTES[k] == c) return k;
    return -1;
}

inline int word_class_of(std::string_view key) {
    if (key.empty()) return WORD_ENDS_OTHER;
    const char c = key.back();
    if (is_word_byte(static_cast<unsigned char>(c))) return WORD_ENDS_WORD;
    if (c == '.' || c == '!' || c == '?') return WORD_ENDS_SENTENCE;
    if (c == ',' || c == ';' || c == ':') return WORD_ENDS_CLAUSE;
    return WORD_ENDS_OTHER;
}

// The casing class of the word after a token of this word class.
inline int next_case_class(bool newline, int word_class) {
    if (newline) return CASE_AFTER_NEWLINE;
    return word_class == WORD_ENDS_SENTENCE ? CASE_AFTER_SENTENCE : CASE_INSIDE;
}

// A key is lower-case text whose casing is coded after it, or exact text
// (holding an upper-case letter) with no casing symbol.
inline bool key_takes_casing(std::string_view key) {
    bool lower = false;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') return false;
        lower |= (c >= 'a' && c <= 'z');
    }
    return lower;
}

// The key of a word and the casing that restores it (-1: exact key).
std::pair<std::string, int> key_of(std::string_view w);

// Class of the byte before a byte of a spelled-out word.
inline int byte_class_of(int prev) {
    if (prev < 0) return 0;
    if (prev >= 'a' && prev <= 'z') return 1;
    if (prev >= 'A' && prev <= 'Z') return 2;
    if (prev >= '0' && prev <= '9') return 3;
    return 4;
}

// Vocabulary indexes in buckets of a quarter octave: q = index + 1 is coded
// as its bucket (the bit length and the two bits after the top one), then
// the bits below. bucket_low_bits tells how many.
struct IndexBucket {
    int bucket;
    int low_bits;
    uint32_t low;
};

inline IndexBucket vocab_bucket(uint32_t index) {
    const uint32_t q = index + 1;
    const int b = std::bit_width(q);
    if (b <= 2) return {static_cast<int>(q) - 1, 0, 0};
    const int low_bits = b - 3;
    return {3 + 4 * (b - 3) + static_cast<int>((q >> low_bits) & 3), low_bits, q & ((1u << low_bits) - 1)};
}

// The smallest index of a bucket and its number of low bits; false past the last.
inline bool bucket_start(int bucket, uint32_t& first_q, int& low_bits) {
    if (bucket < 3) {
        first_q = static_cast<uint32_t>(bucket) + 1;
        low_bits = 0;
        return true;
    }
    const int b = (bucket - 3) / 4 + 3;
    if (b > 31) return false;
    low_bits = b - 3;
    first_q = (1u << (b - 1)) | (static_cast<uint32_t>((bucket - 3) % 4) << low_bits);
    return true;
}

// The class counts of the spacings scaled to CLASS_SCALE * 4 (plus one
// each), then 1 for the escape, as running sums from 0 in column c of `cum`
// (one more row than frequencies).
inline void spacing_running_sums(const std::vector<std::array<uint32_t, CONTEXT_WORD_CLASSES>>& by_class,
                                 const std::array<uint32_t, CONTEXT_WORD_CLASSES>& totals,
                                 std::vector<std::array<uint32_t, CONTEXT_WORD_CLASSES>>& cum, int c) {
    const uint64_t scale = CLASS_SCALE * 4;
    const size_t n = by_class.size();
    const uint64_t total = totals[c];
    cum[0][c] = 0;
    if (total >= 2 && total < (uint64_t{1} << 24)) {
        // A multiply by 2^64 / total instead of a division per entry (one
        // of these sums is refreshed every few tokens, over the whole
        // alphabet). Exact: for m = floor(2^64 / total) + 1 (UINT64_MAX /
        // total + 1 also when total is a power of two, where it is 2^64 /
        // total itself), x * m / 2^64 exceeds x / total by less than x /
        // 2^64 < 2^-24 <= 1 / total for x < 2^40, so the floor is the same.
        const uint64_t m = UINT64_MAX / total + 1;
        for (size_t s = 0; s < n; ++s) {
            const uint64_t x = scale * by_class[s][c];
            const uint32_t share = static_cast<uint32_t>((static_cast<unsigned __int128>(x) * m) >> 64);
            cum[s + 1][c] = cum[s][c] + 1 + share;
        }
    } else {
        for (size_t s = 0; s < n; ++s) cum[s + 1][c] = cum[s][c] + 1 + static_cast<uint32_t>(scale * by_class[s][c] / total);
    }
    cum[n + 1][c] = cum[n][c] + 1;  // the escape
}

}  // namespace tessik::ctx
