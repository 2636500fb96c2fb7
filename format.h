// The compressed format in one place: every constant and limit that the
// compressor and the decompressor must agree on. Changing any value here
// changes the bytes (tests/test_stable_output.py pins them).
//
// Layout of a compressed text (an empty text compresses to zero bytes):
//   varint token count
//   varint length L of the leading whitespace, then its L bytes
//   the rANS payload (see ans.h), holding one record per coding step;
//   records.h writes and reads them:
//     HIT  (tag 0): local index, [casing], spacing  - router predicted the expert
//     MISS (tag 1): expert, local index, [casing], spacing
//     RAW  (tag 2): byte count, bytes, spacing      - word outside the vocabulary
//     COPY (tag 3): distance, length                - repeat of earlier tokens
//   A spacing is its own small record: " " (0), "" (1) or explicit (2: count, bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessik {

// ---------------------------------------------------------------- bytes
// Text is bytes with fixed ASCII rules: word bytes are A-Z a-z 0-9 and '_';
// whitespace is ' ' and 0x09-0x0D; every other byte (punctuation, controls,
// 0x7F, 0x80-0xFF) is "other". Only A-Z and a-z change case.

enum ByteClass : uint8_t { OTHER_BYTE = 0, WORD_BYTE = 1, SPACE_BYTE = 2 };

inline constexpr std::array<uint8_t, 256> BYTE_CLASS = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') t[c] = WORD_BYTE;
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) t[c] = SPACE_BYTE;
    }
    return t;
}();

inline bool is_word_byte(unsigned char c) { return BYTE_CLASS[c] == WORD_BYTE; }
inline bool is_space_byte(unsigned char c) { return BYTE_CLASS[c] == SPACE_BYTE; }
inline char lower_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char upper_byte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

inline std::string to_lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = lower_byte(c);
    return r;
}

// Casing classes, coded for vocabulary words that hold a letter. A word of
// none of these shapes (MIXED) cannot be restored from the lower-case entry
// and is coded raw.
enum Casing : int { CASING_LOWER = 0, CASING_CAPITALIZED = 1, CASING_UPPER = 2, CASING_TITLE = 3, CASING_MIXED = -1 };

// ---------------------------------------------------------------- tokens
// Split words: pieces are single bytes or vocabulary entries of this many bytes.
constexpr int MIN_PIECE_BYTES = 3;
constexpr int MAX_PIECE_BYTES = 20;
// Words of at most this many bytes are never split.
constexpr size_t KEEP_WHOLE_BYTES = 3;

// Byte counts of raw words and spacings are coded as numbers of at most 15
// bits (CHAR_LEN_START has 16 symbols); longer runs are cut by the tokenizer.
constexpr size_t MAX_TOKEN_BYTES = 32767;

// ---------------------------------------------------------------- vocabulary and router
constexpr int EXPERT_COUNT = 32;
// The expert given to every word the vocabulary cannot restore.
constexpr int FALLBACK_EXPERT = 31;
// Local indexes are coded as numbers of at most 15 bits (LOCAL_INDEX_START
// has 16 symbols), so an expert holds at most 2^15 words.
constexpr int MAX_EXPERT_SIZE = 32768;
// The expert pair the router's context starts from.
constexpr int ROUTER_START_PREV = 0;
// A router row is scaled (every count to max(1, count * ROW_SCALE)) once its
// total passes ROW_LIMIT.
constexpr int ROW_LIMIT = 1024;
constexpr double ROW_SCALE = 0.9;

// ---------------------------------------------------------------- records
enum Tag : int { TAG_HIT = 0, TAG_MISS = 1, TAG_RAW = 2, TAG_COPY = 3 };
enum SpacingTag : int { SPACING_ONE_SPACE = 0, SPACING_NONE = 1, SPACING_EXPLICIT = 2 };

// Start frequencies of the adaptive models (models of uniform start list
// only their size).
inline constexpr std::array<int, 4> TAG_START = {8, 1, 1, 1};
inline constexpr std::array<int, 4> CASING_START = {8, 1, 1, 1};
inline constexpr std::array<int, 3> SPACING_START = {8, 2, 1};
inline constexpr std::array<int, 16> LOCAL_INDEX_START = {1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1};
inline constexpr std::array<int, 16> CHAR_LEN_START = {1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1};
constexpr int EXPERT_MODEL_SIZE = EXPERT_COUNT;
constexpr int CHAR_MODEL_SIZE = 256;
constexpr int DIST_BITS_MODEL_SIZE = 32;
constexpr int LEN_BITS_MODEL_SIZE = 32;

// An adaptive model halves its counts once its total passes this.
constexpr int MODEL_HALVING_LIMIT = 16382;

// ---------------------------------------------------------------- repeats
// A copy starts at one of the LZ_MAX_CHAIN newest coding steps that began
// with the same word, at most LZ_MAX_WINDOW tokens back; the search stops at
// the first run of LZ_GOOD_ENOUGH tokens or more.
constexpr int LZ_MAX_WINDOW = 2000000;
constexpr int LZ_MAX_CHAIN = 128;
constexpr int LZ_GOOD_ENOUGH = 32;

// ---------------------------------------------------------------- rANS
// Encoder states stay below ANS_X_MAX; the decoder pulls a 32-bit word
// whenever its state is below ANS_L and bytes remain.
constexpr uint64_t ANS_X_MAX = 1ull << 63;
constexpr uint64_t ANS_L = 1ull << 31;

// The start states the compressor may use, tried in this order: 1, then
// k * 2^40 for k = 1..63. They lie far apart because states that differ only
// in their low bits lose the difference to the first words emitted and then
// share every fault further back. The decompressor accepts a stream only if
// it ends in one of them.
constexpr int ANS_START_STATE_COUNT = 64;
constexpr uint64_t ANS_START_STATE_STRIDE = 1ull << 40;

constexpr uint64_t ans_start_state(int k) { return k == 0 ? 1 : static_cast<uint64_t>(k) * ANS_START_STATE_STRIDE; }

constexpr bool is_ans_start_state(uint64_t x) {
    return x == 1 || (x % ANS_START_STATE_STRIDE == 0 && x / ANS_START_STATE_STRIDE >= 1 &&
                      x / ANS_START_STATE_STRIDE < static_cast<uint64_t>(ANS_START_STATE_COUNT));
}

}  // namespace tessik
