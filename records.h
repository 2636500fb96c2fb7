// The records of the compressed format (layout in format.h), each with its
// writer and its reader side by side, so that the compressor and the
// decompressor are loops over the same definitions. Writers record values
// into an ANSStream; readers take them from an ANSDecoder in the same order
// and throw std::invalid_argument (via corrupt()) for values no compressor
// writes. A writer writes its record's tag; the decompressor reads the tag
// with read_tag and then calls the reader of that record's body.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ans.h"
#include "format.h"

namespace tessik {

[[noreturn]] void corrupt(const std::string& what);

// Applies a casing class (CASING_CAPITALIZED, CASING_UPPER, CASING_TITLE; any
// other value leaves it) to the lower-case word that ends `text` from `start`.
void restore_casing(std::string& text, size_t start, int casing);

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
Tag read_tag(ANSDecoder& in, CodecModels& m);

// ---------------------------------------------------------------- HIT / MISS: a vocabulary word
// What the reader needs to know about each vocabulary entry, as bits.
constexpr uint8_t ENTRY_HAS_CASING = 1;       // the entry holds a letter, so a casing symbol follows it
constexpr uint8_t ENTRY_PADDING_SPELLED = 2;  // starts with "padding": its text may map to another index

struct VocabWordRecord {
    int expert;     // the entry's expert
    int local_idx;  // its index within the expert
    int casing;     // its casing class; ignored for words without letters
    bool has_casing;
};

// HIT when the router predicted the expert, else MISS and the expert.
void write_vocab_word(ANSStream& out, CodecModels& m, int predicted_expert, const VocabWordRecord& r);
// Reads the body of a HIT or MISS, appends the entry with its casing to
// `text` and returns the entry's global index. `entry_flags` (see
// CodecEngine) says which entries hold a letter; when empty, the entry is
// looked at.
size_t read_vocab_word(ANSDecoder& in, CodecModels& m, Tag tag, int predicted_expert,
                       const std::vector<std::string>& vocab, const std::vector<uint8_t>& entry_flags,
                       int expert_size, std::string& text);

// ---------------------------------------------------------------- RAW: a word outside the vocabulary
void write_raw_word(ANSStream& out, CodecModels& m, std::string_view word);
// Appends the word to `text`.
void read_raw_word(ANSDecoder& in, CodecModels& m, std::string& text);

// ---------------------------------------------------------------- spacing (after HIT, MISS and RAW)
void write_spacing(ANSStream& out, CodecModels& m, std::string_view spacing);
// Appends the spacing to `text`.
void read_spacing(ANSDecoder& in, CodecModels& m, std::string& text);

// ---------------------------------------------------------------- COPY: a repeat of earlier tokens
struct CopyRecord {
    int dist;    // how many tokens back the repeated run starts (>= 1)
    int length;  // how many tokens it covers (>= 1)
};

void write_copy(ANSStream& out, CodecModels& m, CopyRecord r);
// Checks the run against the tokens decoded so far and the tokens still due.
CopyRecord read_copy(ANSDecoder& in, CodecModels& m, size_t tokens_done, size_t token_count);

// ---------------------------------------------------------------- end of the payload
// Runs the coder from the first start state that gives a decodable stream.
// Throws std::runtime_error when none does.
std::vector<uint8_t> finish_payload(const ANSStream& out);
// Throws unless every byte was used and the state is a start state.
void check_payload_end(const ANSDecoder& in);

// ---------------------------------------------------------------- decoded tokens

// The rebuilt tokens, 5 bytes each: tokens tile the output after the leading
// whitespace, so where each ends is enough to find any run of them, and a
// copy needs only the run's bytes and each token's expert. An end is kept as
// its low 32 bits; `wraps` lists, for each multiple of 2^32 that the ends
// pass, the first token whose end is past it (empty below 4 GiB of output).
struct DecodedTokens {
    size_t lead = 0;                   // where the first token starts
    std::vector<uint32_t> end_low;     // by token: where its spacing ends, low 32 bits
    std::vector<size_t> wraps;         // ascending token numbers, see above
    std::vector<uint8_t> copy_expert;  // by token: the expert the router counts when a copy repeats it

    size_t size() const { return end_low.size(); }
    size_t end_of(size_t k) const {
        const size_t high = wraps.empty() ? 0 : std::upper_bound(wraps.begin(), wraps.end(), k) - wraps.begin();
        return (high << 32) | end_low[k];
    }
    size_t start_of(size_t k) const { return k == 0 ? lead : end_of(k - 1); }
    // Ends never decrease.
    void push(size_t end, int expert) {
        if ((end >> 32) > wraps.size()) [[unlikely]] note_wraps(end);
        end_low.push_back(static_cast<uint32_t>(end));
        copy_expert.push_back(static_cast<uint8_t>(expert));
    }
    // Lists the next token for every multiple of 2^32 up to `end`.
    void note_wraps(size_t end);
};

}  // namespace tessik
