// The compressed formats in one place: every constant and limit the bytes
// of both methods depend on (what the compressor and the decompressor must
// agree on, and the settings of each method's default repeat search, which
// decide which valid stream the compressor writes) and the layout of the
// context method's tables. Changing any value here changes the bytes
// (tests/test_stable_output.py pins them). Choices made elsewhere that
// also decide what a compressor writes stay with the code that makes them:
// the classic levels' parse settings (parse.cpp) and how a corpus is
// counted into context tables (context_tables.cpp). FORMAT.md describes
// every byte in words; records.h writes and reads the classic method's
// records, context_records.h the context method's.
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

// ---------------------------------------------------------------- varints
// An unsigned integer in groups of 7 bits, low group first, one byte each;
// the high bit of a byte says that another follows. The classic header and
// the context tables use them.

template <class Bytes>
void put_varint(Bytes& out, uint64_t v) {
    using Byte = typename Bytes::value_type;
    while (v > 127) {
        out.push_back(static_cast<Byte>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<Byte>(v));
}

// A varint read: its value, and how it ended. Reading stops at a byte
// below 0x80 or at the end of the data (`truncated`); groups past the tenth
// (64 bits) are dropped, and a tenth byte that says another follows makes
// it `too_long`.
struct VarintRead {
    uint64_t value = 0;
    bool truncated = true;
    bool too_long = false;
};

inline VarintRead read_varint(std::string_view data, size_t& pos) {
    VarintRead r;
    for (int shift = 0; pos < data.size(); shift += 7) {
        const uint8_t b = static_cast<uint8_t>(data[pos++]);
        if (shift < 64) r.value |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) {
            r.truncated = false;
            break;
        }
        if (shift >= 63) r.too_long = true;
    }
    return r;
}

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

// ================================================================ the context method
// Its stream and tables (FORMAT.md, "Method 1"). The names live in ctx::,
// beside the method's own code.
namespace ctx {

// ---------------------------------------------------------------- stream start
// The first symbol: PRIMED_SHARE of PRIMING_TOTAL when the priming tables
// are used, the rest when the text was coded unprimed.
constexpr uint32_t PRIMING_TOTAL = 16;
constexpr uint32_t PRIMED_SHARE = 15;

// ---------------------------------------------------------------- classes
// The tables hold counts for each class below.
// The spacing class of a key, by its last byte (none: WORD_ENDS_OTHER).
enum WordClass : int8_t { WORD_ENDS_WORD = 0, WORD_ENDS_SENTENCE = 1, WORD_ENDS_CLAUSE = 2, WORD_ENDS_OTHER = 3 };
constexpr int CONTEXT_WORD_CLASSES = WORD_ENDS_OTHER + 1;
// The casing class of a word, by the token before it.
enum CaseClass : int { CASE_AT_START = 0, CASE_AFTER_SENTENCE = 1, CASE_AFTER_NEWLINE = 2, CASE_INSIDE = 3 };
constexpr int CONTEXT_CASE_CLASSES = CASE_INSIDE + 1;
// The class of the byte before a spelled-out byte: none (the word's first),
// lower case, upper case, digit, any other.
constexpr int CONTEXT_BYTE_CLASSES = 5;
// Buckets of vocabulary indexes, a quarter octave each (vocab_bucket).
constexpr int CONTEXT_INDEX_BUCKETS = 80;

// The whitespace bytes, as the tokenizer defines them, in the order spelled
// spacings code them.
inline constexpr std::array<char, 6> SPACE_BYTES = {' ', '\t', '\n', '\v', '\f', '\r'};

// ---------------------------------------------------------------- copies
// Runs of fewer tokens are never copied (the stream codes length - COPY_MIN).
constexpr int COPY_MIN = 4;
// The compressor copies longer runs without comparing costs, and looks for
// them among the CONTEXT_LZ_CHAIN newest steps that began with the same
// COPY_MIN tokens, at most CONTEXT_LZ_WINDOW tokens back, stopping at a run
// of CONTEXT_LZ_GOOD_ENOUGH.
constexpr int COPY_ALWAYS = 24;
constexpr int CONTEXT_LZ_WINDOW = 1 << 22;
constexpr int CONTEXT_LZ_CHAIN = 16;
constexpr int CONTEXT_LZ_GOOD_ENOUGH = 64;

// ---------------------------------------------------------------- word contexts
// What one occurrence adds to a word context of this text, against primed
// counts of at most 63.
constexpr uint32_t WORD_INCREMENT = 2;
// A context's counts plus escape stay at or below this (halved beyond).
constexpr uint32_t CONTEXT_LIMIT = 60000;
// Added to the escape count of the text's own unigram context: in a short
// text most words are new.
constexpr uint32_t ORDER0_EXTRA_ESCAPE = 8;
// A context keeps its entries largest count first until it holds more than
// SMALL_CONTEXT and has learnt PROMOTE_AFTER tokens since; then their order
// is frozen (a new successor goes last).
constexpr size_t SMALL_CONTEXT = 24;
constexpr uint32_t PROMOTE_AFTER = 8;

// ---------------------------------------------------------------- casing and spacing
// A word's frequencies: its class's counts scaled to CLASS_SCALE * 4 (plus
// one each), plus OWN_WEIGHT times its own counts. Own counts are halved
// past OWN_LIMIT, class counts past CLASS_LIMIT.
constexpr uint32_t OWN_WEIGHT = 4;
constexpr uint32_t CLASS_SCALE = 64;
constexpr uint32_t OWN_LIMIT = 250;
constexpr uint32_t CLASS_LIMIT = 8000;
// Spacings met in a text join the alphabet up to this size; past it they
// are spelled out every time.
constexpr size_t MAX_SPACING_ALPHABET = 4096;
// A class's scaled spacing counts are refreshed after this many tokens of
// the class (and whenever the alphabet grows).
constexpr uint32_t SPACING_REFRESH = 8;
// The spacing class of the last token, as END_SPACING codes it.
enum EndSpacing : int { END_NO_SPACING = 0, END_NEWLINE = 1, END_OTHER_SPACING = 2 };

// ---------------------------------------------------------------- start values of the models
// Numbers are coded as their bit length (a model of NUMBER_BITS symbols,
// so values below 2^31) and the bits below the top one; the priors list
// the first bit lengths' counts, the rest start at 1.
constexpr int NUMBER_BITS = 32;
constexpr uint32_t NUMBER_INCREMENT = 24;
constexpr uint32_t NUMBER_LIMIT = 1u << 13;
inline constexpr std::array<uint32_t, 0> COPY_DIST_PRIOR = {};
inline constexpr std::array<uint32_t, 7> COPY_LEN_PRIOR = {8, 6, 4, 3, 2, 2, 1};
inline constexpr std::array<uint32_t, 12> EXTRA_RANK_PRIOR = {1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1};
inline constexpr std::array<uint32_t, 7> RAW_LENGTH_PRIOR = {1, 4, 8, 8, 6, 3, 1};
inline constexpr std::array<uint32_t, 5> SPACING_LENGTH_PRIOR = {2, 8, 4, 2, 1};
// The leading whitespace's length, by a fixed model (it never learns).
inline constexpr std::array<uint32_t, 5> LEADING_LENGTH_PRIOR = {64, 4, 2, 2, 1};

// Small models: start counts, increment and the total past which they halve.
constexpr uint32_t FLAG_INCREMENT = 16;
constexpr uint32_t FLAG_LIMIT = 1u << 12;
inline constexpr std::array<uint32_t, 2> COPY_FLAG_START = {30, 1};  // no copy, copy
inline constexpr std::array<uint32_t, 2> END_AFTER_COPY_START = {1, 16};  // end, more
inline constexpr std::array<uint32_t, 2> HAS_TOKENS_START = {1, 8};  // none, some
// A new key: a vocabulary entry, an extra key or spelled out.
enum NewKind : int { NEW_VOCABULARY = 0, NEW_EXTRA = 1, NEW_SPELLED = 2 };
inline constexpr std::array<uint32_t, 3> NEW_KIND_START = {8, 3, 2};
inline constexpr std::array<uint32_t, 3> END_SPACING_START = {24, 4, 2};
// Does the text end after this token (symbol 0), by word class.
constexpr uint32_t END_FLAG_LIMIT = 1u << 15;
inline constexpr std::array<std::array<uint32_t, 2>, CONTEXT_WORD_CLASSES> END_FLAG_START = {
    {{1, 256}, {4, 24}, {1, 64}, {1, 32}}};
// Spelled spacing bytes, in the order of SPACE_BYTES.
constexpr uint32_t SPACING_BYTE_INCREMENT = 24;
constexpr uint32_t SPACING_BYTE_LIMIT = 1u << 12;
inline constexpr std::array<uint32_t, 6> SPACING_BYTE_START = {8, 1, 8, 1, 1, 2};
// Vocabulary index buckets: primed from the tables (at least 1); unprimed,
// UNPRIMED_NEAR_BUCKET for the first UNPRIMED_NEAR_BUCKETS and 1 beyond;
// buckets past the vocabulary's size 0.
constexpr uint32_t INDEX_INCREMENT = 16;
constexpr uint32_t INDEX_LIMIT = 1u << 14;
constexpr int UNPRIMED_NEAR_BUCKETS = 48;
constexpr uint32_t UNPRIMED_NEAR_BUCKET = 13;
// Spelled word bytes, by the class of the byte before: primed from the
// tables; unprimed, UNPRIMED_WORD_BYTE for word bytes and 1 for the others.
constexpr uint32_t RAW_BYTE_INCREMENT = 32;
constexpr uint32_t RAW_BYTE_LIMIT = 1u << 16;
constexpr uint32_t UNPRIMED_WORD_BYTE = 4;
// Casing counts by class when unprimed (lower, capitalized, upper, title):
// after a sentence end or at the text start capitals lead.
inline constexpr std::array<uint32_t, 4> UNPRIMED_CASING = {8, 4, 1, 1};
inline constexpr std::array<uint32_t, 4> UNPRIMED_CASING_SENTENCE_START = {2, 8, 1, 1};
// The spacing alphabet of unprimed tables. Every spacing of an unprimed
// alphabet, and every spacing that joins the alphabet in a text, starts at
// NEW_SPACING_COUNT in every class.
constexpr uint32_t NEW_SPACING_COUNT = 1;
inline constexpr std::array<uint32_t, CONTEXT_WORD_CLASSES> NEW_SPACING_ROW = {
    NEW_SPACING_COUNT, NEW_SPACING_COUNT, NEW_SPACING_COUNT, NEW_SPACING_COUNT};
inline constexpr std::array<std::string_view, 4> UNPRIMED_SPACINGS = {" ", "", "\n", "\n\n"};

// ---------------------------------------------------------------- tables
// The first line names the layout; tables of another layout (older or newer
// builds) are not used, like tables of another vocabulary.
constexpr std::string_view TABLES_MAGIC_PREFIX = "tessik context tables ";
constexpr std::string_view TABLES_MAGIC = "tessik context tables 2\n";
// Bounds a reader checks.
constexpr uint64_t TABLES_MAX_SPACINGS = 255;       // a spacing is one byte in a word's list
constexpr uint64_t TABLES_MAX_EXTRA_KEYS = uint64_t{1} << 20;
constexpr uint64_t TABLES_MAX_CLASS_COUNT = 4096;   // casing, spacing and byte class counts
constexpr uint64_t TABLES_MAX_CONTEXTS = uint64_t{1} << 28;  // of each order
constexpr uint64_t TABLES_MAX_ESCAPE = 4096;
constexpr uint64_t TABLES_MAX_SUCCESSORS = 4096;
constexpr uint8_t TABLES_MAX_SUCCESSOR_COUNT = 63;
constexpr uint64_t TABLES_MAX_BUCKET_COUNT = 16384;

}  // namespace ctx

}  // namespace tessik
