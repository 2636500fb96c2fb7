// The records of the compressed format (layout in format.h), each with its
// writer and its reader side by side, so that the compressor and the
// decompressor are loops over the same definitions. Writers record values
// into a CodecStream; readers take them from an ANSDecoder in the same order
// and throw CorruptDataError (via corrupt()) for values no compressor
// writes. A writer writes its record's tag; the decompressor reads the tag
// with read_tag and then calls the reader of that record's body. The readers
// are defined here, inline, so that the decompressor's loop compiles to one
// function and keeps the coder's state in a register instead of passing it
// through memory at every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ans.h"
#include "format.h"
#include "tokenizer.h"

namespace tessik {

[[noreturn]] void corrupt(const std::string& what);

// The decoder's output: the text so far (`len` bytes) at the front of a
// string that always holds SLACK bytes more than the next append asked room
// for, so that a short copy can move fixed 16-byte blocks and spill into the
// slack instead of calling memmove for a few bytes. The string's size grows
// by at most GROW_STEP beyond what is needed (its capacity, as any string's,
// by doubling), so the cleared bytes ahead of the text stay few.
struct OutputText {
    static constexpr size_t SLACK = 32;
    static constexpr size_t GROW_STEP = 64 * 1024;

    std::string buf;
    size_t len = 0;

    size_t size() const { return len; }
    std::string_view view() const { return {buf.data(), len}; }
    // Room for n more bytes (and the slack past them).
    void make_room(size_t n) {
        if (buf.size() - len < n + SLACK) [[unlikely]] grow(n);
    }
    char* end() { return buf.data() + len; }
    void push_back(char c) {
        make_room(1);
        buf[len++] = c;
    }
    void append(const char* p, size_t n) {
        make_room(n);
        std::memcpy(buf.data() + len, p, n);
        len += n;
    }
    // Appends n <= 16 bytes from p, where 16 bytes may be read.
    void append_short(const char* p, size_t n) {
        make_room(16);
        std::memcpy(buf.data() + len, p, 16);
        len += n;
    }
    // Appends the n bytes at `from`, which end at or before the text's end.
    void append_earlier(size_t from, size_t n) {
        make_room(n);
        char* const base = buf.data();
        if (n <= 2 * 16) {
            // Each block is read whole before it is written. The bytes that
            // matter are read from before the old end, which the writes do
            // not reach; the rest lands in the slack.
            char block[16];
            std::memcpy(block, base + from, 16);
            std::memcpy(base + len, block, 16);
            std::memcpy(block, base + from + 16, 16);
            std::memcpy(base + len + 16, block, 16);
        } else {
            std::memcpy(base + len, base + from, n);
        }
        len += n;
    }
    // Leaves the text alone in the string.
    std::string take() {
        buf.resize(len);
        return std::move(buf);
    }

private:
    // Within the capacity, steps ahead by GROW_STEP, or by the text's length
    // if less, so a short text clears few bytes; never past the capacity by
    // more than the append needs, so the string reallocates no sooner than a
    // plain appending string would.
    void grow(size_t n) {
        const size_t need = len + n + SLACK;
        buf.resize(std::max(need, std::min(buf.capacity(), need + std::min(GROW_STEP, len))));
    }
};

// The adaptive models of one call; compressor and decompressor start from
// the same values (START_MODELS, built at compile time, so a call starts
// with one copy).
struct CodecModels {
    CumulativeModel<TAG_START.size()> tag{TAG_START};
    CumulativeModel<CASING_START.size()> casing{CASING_START};
    CumulativeModel<EXPERT_MODEL_SIZE> expert;
    CumulativeModel<SPACING_START.size()> spacing{SPACING_START};
    ByteModel chars;
    CumulativeModel<LOCAL_INDEX_START.size()> local_index_bits{LOCAL_INDEX_START};
    CumulativeModel<DIST_BITS_MODEL_SIZE> dist_bits;
    CumulativeModel<LEN_BITS_MODEL_SIZE> len_bits;
    CumulativeModel<CHAR_LEN_START.size()> char_len_bits{CHAR_LEN_START};
};
static_assert(CHAR_MODEL_SIZE == ByteModel::N);

inline constexpr CodecModels START_MODELS{};

// Which model of CodecModels a value is coded with.
enum ModelId : uint8_t {
    MODEL_TAG,
    MODEL_CASING,
    MODEL_EXPERT,
    MODEL_SPACING,
    MODEL_LOCAL_INDEX_BITS,  // the four models of numbers (bit lengths)
    MODEL_DIST_BITS,
    MODEL_LEN_BITS,
    MODEL_CHAR_LEN_BITS,
    MODEL_CHARS,
    MODEL_COUNT
};

template <ModelId id, class Models>
constexpr auto& model_of(Models& m) {
    if constexpr (id == MODEL_TAG) return m.tag;
    else if constexpr (id == MODEL_CASING) return m.casing;
    else if constexpr (id == MODEL_EXPERT) return m.expert;
    else if constexpr (id == MODEL_SPACING) return m.spacing;
    else if constexpr (id == MODEL_LOCAL_INDEX_BITS) return m.local_index_bits;
    else if constexpr (id == MODEL_DIST_BITS) return m.dist_bits;
    else if constexpr (id == MODEL_LEN_BITS) return m.len_bits;
    else if constexpr (id == MODEL_CHAR_LEN_BITS) return m.char_len_bits;
    else return m.chars;
}

// The compressor's side of one call: the models, and a log of every value
// coded so far, kept because rANS codes the values last to first. A log
// entry is its payload followed by one code byte, so the log reads
// backwards: a symbol of a small model is the code byte alone, a byte of
// text is the byte and a code (a run of them, the bytes, a count and a
// code), a number is its bits below the leading one
// (whole bytes, little-endian) and a code for its model and bit length.
// That is 1 to 5 bytes per value where the statistics themselves take 8.
// Walking the log backwards from the models' final state and undoing each
// update gives back every value's statistics (an update's statistics are
// the state the undo leaves). An update that halves a model cannot be
// undone, so such an update is followed in the log by the model as it
// stood just before halving; models halve once per ~8000 updates.
class CodecStream {
public:
    CodecModels models = START_MODELS;  // as the values written so far left them

    CodecStream() = default;
    // A moved-from stream is empty: it keeps no pointer into the chunks it gave away.
    CodecStream(CodecStream&& other) noexcept { *this = std::move(other); }
    CodecStream& operator=(CodecStream&& other) noexcept {
        if (this == &other) return *this;
        models = other.models;
        chunks = std::move(other.chunks);
        other.chunks.clear();
        cur = std::exchange(other.cur, nullptr);
        end = std::exchange(other.end, nullptr);
        logged = std::exchange(other.logged, 0);
        other.models = START_MODELS;
        return *this;
    }

    // A symbol of one of the models below MODEL_LOCAL_INDEX_BITS; throws
    // std::invalid_argument for a symbol outside the model.
    template <ModelId id>
    void symbol(int sym) {
        static_assert(id < MODEL_LOCAL_INDEX_BITS);
        auto& model = model_of<id>(models);
        if (sym < 0 || sym >= model.size()) throw std::invalid_argument("ANS write_adaptive: symbol outside the model");
        *room(1) = static_cast<uint8_t>(CODE_BASE[id] + sym);
        ++cur;
        after_value<id>(sym);
    }
    // A number (write_number) with one of the four number models.
    template <ModelId id>
    void number(int val) {
        static_assert(id >= MODEL_LOCAL_INDEX_BITS && id < MODEL_CHARS);
        int bits, rem_bits, rem_val;
        get_number_parts(val, bits, rem_bits, rem_val);
        cur = put_number_entry(room(5), static_cast<uint32_t>(rem_val), rem_bits, CODE_BASE[id] + bits);
        after_value<id>(bits);
    }
    // A COPY record: the tag, then the distance and the length as numbers,
    // logged exactly as symbol() and number() log them. While none of the
    // three models is about to halve (all but one update in thousands) and
    // both numbers are at least 1 (as every copy's are), one room check
    // covers the three entries and the updates skip their halving tests;
    // otherwise the three calls run as they are.
    void copy(int dist, int length) {
        auto& tag = models.tag;
        auto& dist_bits = models.dist_bits;
        auto& len_bits = models.len_bits;
        const bool calm = (tag.total() < MODEL_HALVING_LIMIT) & (dist_bits.total() < MODEL_HALVING_LIMIT) &
                          (len_bits.total() < MODEL_HALVING_LIMIT) & (dist > 0) & (length > 0);
        if (!calm) [[unlikely]] {
            copy_by_parts(dist, length);
            return;
        }
        const int dist_width = std::bit_width(static_cast<unsigned>(dist));
        const int length_width = std::bit_width(static_cast<unsigned>(length));
        // The tag's code byte, then each number's low bits (4 bytes stored,
        // the code byte over the first one past them): 11 bytes at most.
        uint8_t* p = room(11);
        p[0] = static_cast<uint8_t>(CODE_BASE[MODEL_TAG] + TAG_COPY);
        p = put_number_entry(p + 1, static_cast<uint32_t>(dist) & low_mask(dist_width), dist_width - 1,
                             CODE_BASE[MODEL_DIST_BITS] + dist_width);
        cur = put_number_entry(p, static_cast<uint32_t>(length) & low_mask(length_width), length_width - 1,
                               CODE_BASE[MODEL_LEN_BITS] + length_width);
        tag.update_below_limit(TAG_COPY);
        dist_bits.update_below_limit(dist_width);
        len_bits.update_below_limit(length_width);
    }
    // The same by symbol() and number(), out of line.
    void copy_by_parts(int dist, int length);
    // Bytes of text, each with the chars model: up to 255 at a time log as
    // one entry (the bytes, their count and a code).
    void bytes(std::string_view text);
    // A byte of text, with the chars model.
    void byte(unsigned char c) {
        uint8_t* p = room(2);
        p[0] = c;
        p[1] = CODE_CHAR;
        cur = p + 2;
        after_value<MODEL_CHARS>(c);
    }

    // Codes the log from start_state; `decodable` as RansEncoder::finish.
    // Leaves the stream as it is, so it can be coded again.
    std::vector<uint8_t> finalize(uint64_t start_state = 1, bool* decodable = nullptr) const;
    // The same values as ANSStream records them, first to last.
    ANSStream actions() const;
    // Bytes of log written so far.
    size_t log_bytes() const {
        return chunks.empty() ? 0 : logged + static_cast<size_t>(cur - chunks.back().bytes.get());
    }

    static constexpr int MODEL_SIZE[MODEL_COUNT] = {
        TAG_START.size(),         CASING_START.size(), EXPERT_MODEL_SIZE,    SPACING_START.size(),
        LOCAL_INDEX_START.size(), DIST_BITS_MODEL_SIZE, LEN_BITS_MODEL_SIZE, CHAR_LEN_START.size(),
        CHAR_MODEL_SIZE};
    // Code bytes: a (model, symbol) pair of each model below MODEL_CHARS,
    // then one for a byte of text, one for a run of them, then one per model
    // for its state.
    static constexpr std::array<int, MODEL_CHARS + 1> CODE_BASE = [] {
        std::array<int, MODEL_CHARS + 1> base{};
        for (int id = 0; id < MODEL_CHARS; ++id) base[id + 1] = base[id] + MODEL_SIZE[id];
        return base;
    }();
    static constexpr uint8_t CODE_CHAR = static_cast<uint8_t>(CODE_BASE[MODEL_CHARS]);
    static constexpr uint8_t CODE_CHAR_RUN = CODE_CHAR + 1;
    static constexpr uint8_t CODE_STATE = CODE_CHAR + 2;  // + model id
    static_assert(CODE_STATE + MODEL_COUNT <= 256);

private:
    struct Chunk {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size;  // bytes used
    };
    static constexpr size_t FIRST_CHUNK = 1024;
    static constexpr size_t LAST_CHUNK = 256 * 1024;
    static constexpr size_t LARGEST_ENTRY = 2 * CHAR_MODEL_SIZE + 1;
    static constexpr size_t READ_SLACK = 3;

    // Where an entry of n bytes goes; the caller moves `cur` past it.
    uint8_t* room(size_t n) {
        if (static_cast<size_t>(end - cur) < n) next_chunk();
        return cur;
    }
    void next_chunk();

    // A number's entry at p: its `rem_bits` low bits, then its code byte;
    // returns the end of the entry. All four bytes of the low bits are
    // stored at once (little-endian), and the code byte then overwrites the
    // first one past them: writes 4 bytes past p whatever the length.
    static uint8_t* put_number_entry(uint8_t* p, uint32_t rem_val, int rem_bits, int code) {
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(p, &rem_val, 4);
        else
            for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(rem_val >> (8 * i));
        const int rem_bytes = (rem_bits + 7) / 8;
        p[rem_bytes] = static_cast<uint8_t>(code);
        return p + rem_bytes + 1;
    }
    // The bits of a number of `width` bits below its top one.
    static uint32_t low_mask(int width) { return (uint32_t{1} << (width - 1)) - 1; }
    template <ModelId id>
    void after_value(int sym) {
        auto& model = model_of<id>(models);
        if (model.total() >= MODEL_HALVING_LIMIT) log_state<id>(sym);  // this update halves
        model.update(sym);
    }
    // The model as `sym`'s update leaves it before halving.
    template <ModelId id>
    void log_state(int sym);

    std::vector<Chunk> chunks;  // the last one is being filled: its size is cur - its bytes
    uint8_t* cur = nullptr;
    uint8_t* end = nullptr;
    size_t logged = 0;  // bytes in the full chunks
};

// ---------------------------------------------------------------- header
// Token count, leading whitespace; the rest of the data is the rANS payload.
struct Header {
    size_t token_count = 0;
    std::string_view leading_ws;
    std::string_view payload;
};

void write_header(std::vector<uint8_t>& out, size_t token_count, std::string_view leading_ws);
// Checks the counts against the data's size and the payload's state header.
Header read_header(std::string_view data);

// ---------------------------------------------------------------- tag
inline Tag read_tag(ANSDecoder& in, CodecModels& m) { return static_cast<Tag>(in.read_adaptive(m.tag)); }

// ---------------------------------------------------------------- HIT / MISS: a vocabulary word
// What the reader needs to know about each vocabulary entry, as bits.
constexpr uint8_t ENTRY_HAS_CASING = 1;       // the entry holds a letter, so a casing symbol follows it
constexpr uint8_t ENTRY_PADDING_SPELLED = 2;  // starts with "padding": its text may map to another index

// A vocabulary entry as the decoder reads it, in one 16-byte slot: its bits
// above and, for entries of up to INLINE_BYTES bytes (nearly all), the
// bytes themselves. The word of a HIT is usually one the text has not used
// before (a repeat is coded as a copy), so its entry is usually out of the
// cache: a slot is one line to fetch, where the flags and a std::string took
// two or three, and the slots take half the memory of the strings.
struct EntrySlot {
    static constexpr int INLINE_BYTES = 14;
    static constexpr uint8_t LONG = 0xFF;  // `size` of an entry read from the vocabulary instead
    uint8_t size;
    uint8_t flags;  // ENTRY_HAS_CASING, ENTRY_PADDING_SPELLED
    char bytes[INLINE_BYTES];
};
static_assert(sizeof(EntrySlot) == 16);
// One slot per vocabulary entry, and one more, empty, so that 16 bytes can
// be read from any slot's `bytes`.
std::vector<EntrySlot> make_entry_slots(const std::vector<std::string>& vocab);

// Kept per distinct word of a text, so 6 bytes.
struct VocabWordRecord {
    uint8_t expert;      // the entry's expert (< EXPERT_COUNT)
    uint16_t local_idx;  // its index within the expert (< MAX_EXPERT_SIZE)
    int8_t casing;       // its casing class; ignored for words without letters
    bool has_casing;
};
static_assert(EXPERT_COUNT <= 256 && MAX_EXPERT_SIZE <= 65536);

// HIT when the router predicted the expert, else MISS and the expert.
void write_vocab_word(CodecStream& out, int predicted_expert, const VocabWordRecord& r);
// Reads the body of a HIT or MISS, appends the entry with its casing to
// `text` and returns the entry's global index. `entry_slots` (see
// CodecEngine, make_entry_slots) hold the entries' bytes and flags, one
// slot per entry of `vocab` and one more.
// Inlined always: a call would pass the coder's state through memory.
[[gnu::always_inline]] inline size_t read_vocab_word(ANSDecoder& in, CodecModels& m, Tag tag, int predicted_expert,
                                                     const std::vector<std::string>& vocab,
                                                     const std::vector<EntrySlot>& entry_slots, int expert_size,
                                                     OutputText& text) {
    const int expert = tag == TAG_HIT ? predicted_expert : in.read_adaptive(m.expert);
    const int local_idx = read_number(in, m.local_index_bits);
    if (local_idx >= expert_size) [[unlikely]] corrupt("local index out of range");
    const size_t global_idx = static_cast<size_t>(expert) * expert_size + local_idx;
    if (global_idx >= vocab.size()) [[unlikely]] corrupt("vocabulary index out of range");
    const EntrySlot& slot = entry_slots[global_idx];
    size_t n;
    if (slot.size != EntrySlot::LONG) [[likely]] {
        n = slot.size;
        // 16 bytes from the slot: its own and the next slot's first two.
        text.append_short(slot.bytes, n);
    } else {
        const std::string& word = vocab[global_idx];
        n = word.size();
        text.append(word.data(), n);
    }
    const bool casing = (slot.flags & ENTRY_HAS_CASING) != 0;
    if (casing) restore_casing(text.end() - n, n, in.read_adaptive(m.casing));
    return global_idx;
}

// ---------------------------------------------------------------- RAW: a word outside the vocabulary
void write_raw_word(CodecStream& out, std::string_view word);
// Appends the word to `text`.
inline void read_raw_word(ANSDecoder& in, CodecModels& m, OutputText& text) {
    const int n = read_number(in, m.char_len_bits);
    for (int k = 0; k < n; ++k) text.push_back(static_cast<char>(in.read_adaptive(m.chars)));
}

// ---------------------------------------------------------------- spacing (after HIT, MISS and RAW)
void write_spacing(CodecStream& out, std::string_view spacing);
// Appends the spacing to `text`.
inline void read_spacing(ANSDecoder& in, CodecModels& m, OutputText& text) {
    const int tag = in.read_adaptive(m.spacing);
    if (tag == SPACING_ONE_SPACE) {
        text.push_back(' ');
    } else if (tag == SPACING_EXPLICIT) {
        const int length = read_number(in, m.char_len_bits);
        for (int k = 0; k < length; ++k) text.push_back(static_cast<char>(in.read_adaptive(m.chars)));
    }
}

// ---------------------------------------------------------------- COPY: a repeat of earlier tokens
struct CopyRecord {
    int dist;    // how many tokens back the repeated run starts (>= 1)
    int length;  // how many tokens it covers (>= 1)
};

// Inline: the coding loop's copies take the stream's fast path without a call.
inline void write_copy(CodecStream& out, CopyRecord r) { out.copy(r.dist, r.length); }
// The body of a COPY in two steps, so that the decoder can start fetching the
// source run while the length is still being decoded: the distance, checked
// against the tokens decoded so far, then the length, checked against the
// distance and the tokens still due. (Reading the length first would change
// nothing: no check throws before both are read.)
inline int read_copy_distance(ANSDecoder& in, CodecModels& m, size_t tokens_done) {
    const int dist = read_number(in, m.dist_bits);
    if (dist < 1 || static_cast<size_t>(dist) > tokens_done) [[unlikely]]
        corrupt("copy distance out of range");
    return dist;
}
inline int read_copy_length(ANSDecoder& in, CodecModels& m, int dist, size_t tokens_done, size_t token_count) {
    const int length = read_number(in, m.len_bits);
    // A compressor's copy source always ends before the copy starts, so a
    // copy never outgrows its distance; refusing one that does also keeps a
    // single record from multiplying the token count.
    if (length < 1 || length > dist || static_cast<size_t>(length) > token_count - tokens_done) [[unlikely]]
        corrupt("copy length out of range");
    return length;
}

// ---------------------------------------------------------------- end of the payload
// Runs the coder from the first start state that gives a decodable stream.
// Throws std::runtime_error when none does.
std::vector<uint8_t> finish_payload(const CodecStream& out);
// Throws unless every byte was used and the state is a start state.
void check_payload_end(const ANSDecoder& in);

// ---------------------------------------------------------------- decoded tokens

// The rebuilt tokens, 4 bytes each: tokens tile the output after the leading
// whitespace, so where each ends is enough to find any run of them, and a
// copy needs only the run's bytes and each token's expert. A token holds its
// expert in the top bits and the low END_BITS bits of its end below; `wraps`
// lists, for each multiple of 2^END_BITS that the ends pass, the first token
// whose end is past it (empty below 128 MiB of output).
struct DecodedTokens {
    static constexpr int END_BITS = 27;
    static constexpr uint32_t END_MASK = (uint32_t{1} << END_BITS) - 1;
    static_assert(EXPERT_COUNT <= (1 << (32 - END_BITS)), "an expert must fit above the end bits");

    size_t lead = 0;               // where the first token starts
    std::vector<uint32_t> tokens;  // by token: its copy expert << END_BITS | its end's low bits
    std::vector<size_t> wraps;     // ascending token numbers, see above

    size_t size() const { return tokens.size(); }
    size_t end_of(size_t k) const {
        const size_t high = wraps.empty() ? 0 : std::upper_bound(wraps.begin(), wraps.end(), k) - wraps.begin();
        return (high << END_BITS) | (tokens[k] & END_MASK);
    }
    size_t start_of(size_t k) const { return k == 0 ? lead : end_of(k - 1); }
    // The expert the router counts when a copy repeats token k.
    int copy_expert(size_t k) const { return static_cast<int>(tokens[k] >> END_BITS); }
    // Ends never decrease; 0 <= expert < EXPERT_COUNT.
    void push(size_t end, int expert) {
        if ((end >> END_BITS) > wraps.size()) [[unlikely]] note_wraps(end);
        tokens.push_back(static_cast<uint32_t>(expert) << END_BITS | (static_cast<uint32_t>(end) & END_MASK));
    }
    // Lists the next token for every multiple of 2^END_BITS up to `end`.
    void note_wraps(size_t end);
};

}  // namespace tessik
