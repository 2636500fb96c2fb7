// Codec: the compressor and the decompressor, two loops over the records of
// records.h (the format is described in format.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ans.h"
#include "lz.h"
#include "records.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

namespace tessik {

// Everything the codec derives from one set of assets, built once and then
// shared read-only by any number of calls (also from several threads at
// once): the router checked and flattened with its row summaries, and what
// the decompressor needs to know about each vocabulary entry. A call then
// costs nothing that grows with the router or the vocabulary.
struct CodecEngine {
    std::shared_ptr<const VocabData> owned;  // keeps `vocab` and `vocab_to_idx` alive; empty when borrowed
    const std::vector<std::string>* vocab = nullptr;
    const VocabIndex* vocab_to_idx = nullptr;
    int expert_size = 0;
    Router router;
    // The vocabulary as the decoder reads it (make_entry_slots): each
    // entry's ENTRY_HAS_CASING and ENTRY_PADDING_SPELLED bits, and its bytes
    // when short. Every engine that decompresses has them.
    std::vector<EntrySlot> entry_slots;
};

// Throws std::invalid_argument when the vocabulary's experts are not 32 of 1
// to MAX_EXPERT_SIZE entries or the matrix is not a valid router state.
CodecEngine make_codec_engine(std::shared_ptr<const VocabData> vocab, const TransitionMatrix& matrix);

// `level` 1 is the greedy parse (the bytes of every release so far); 2 to 9
// choose copies and words by their cost (parse.h). Every level decompresses
// with decompress_text. Throws std::invalid_argument for another level.
std::vector<uint8_t> compress_text(std::string_view text, const CodecEngine& engine, int level = 1);
// The bytes of compress_text of the parts joined, without holding the
// whole text at once (tokenizer.h).
std::vector<uint8_t> compress_parts(TextParts& parts, const CodecEngine& engine, int level = 1);
// Throws std::invalid_argument for data these assets cannot have produced,
// and std::length_error once the output would pass max_length bytes (see
// decompress_adaptive_moe).
std::string decompress_text(std::string_view packed_bytes, const CodecEngine& engine, size_t max_length = SIZE_MAX);

// The compressor's coding pass: the text tokenized and every record written
// into the stream, not yet run through the rANS encoder.
struct CodedText {
    CodecStream stream;
    size_t token_count = 0;
    std::string_view leading_ws;  // a view into the text
    long long hits = 0, misses = 0, raw = 0;
    long long copies = 0, copied_tokens = 0;
};

// A text with no tokens and no leading whitespace gives an empty stream.
CodedText code_text(std::string_view text, const CodecEngine& engine, int level = 1);
CodedText code_text(std::string_view text, const VocabIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                    int expert_count, int expert_size, int level = 1);
// Fields 1 to 3 of the format: both varints and the leading whitespace.
std::vector<uint8_t> coded_header(const CodedText& coded);

// The calls with the assets as loose parts. Each builds an engine for the
// call (the router, and for decompressing the vocabulary's slots) and runs
// compress_text or decompress_text with it, so they give the same bytes and
// refuse the same data; a caller with many calls keeps one CodecEngine.
std::vector<uint8_t> compress_adaptive_moe(std::string_view text, const VocabIndex& vocab_to_idx,
                                           const TransitionMatrix& initial_matrix, int expert_count,
                                           int expert_size, int level = 1);

// Throws std::invalid_argument for data this vocabulary and matrix cannot
// have produced (indexes, distances or lengths out of range, bytes left over,
// or a coder state that no compressor run ends in), and std::length_error as
// soon as the output would grow beyond max_length bytes. Memory follows what
// has been decoded, never the counts the header announces.
std::string decompress_adaptive_moe(std::string_view packed_bytes, const std::vector<std::string>& vocab,
                                    const VocabIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                                    int expert_count, int expert_size, size_t max_length = SIZE_MAX);

}  // namespace tessik
