// Codec: the compressor and the decompressor, two loops over the records of
// records.h (the format is described in format.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ans.h"
#include "lz.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

// The compressor's coding pass: the text tokenized and every record written
// into a stream of recorded actions, not yet run through the rANS encoder.
struct CodedText {
    ANSStream stream;
    size_t token_count = 0;
    std::string_view leading_ws;  // a view into the text
    long long hits = 0, misses = 0, raw = 0;
    long long copies = 0, copied_tokens = 0;
};

// A text with no tokens and no leading whitespace gives an empty stream.
// `level` 1 is the greedy parse; 2 to 9 choose copies and words by their
// cost (parse.h). Throws std::invalid_argument for another level.
CodedText code_text(std::string_view text, const VocabIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                    int expert_count, int expert_size, int level = 1);
// Fields 1 to 3 of the format: both varints and the leading whitespace.
std::vector<uint8_t> coded_header(const CodedText& coded);

std::vector<uint8_t> compress_adaptive_moe(std::string_view text, const VocabIndex& vocab_to_idx,
                                           const TransitionMatrix& initial_matrix, int expert_count,
                                           int expert_size, bool verbose, int level = 1);

// Throws std::invalid_argument for data this vocabulary and matrix cannot
// have produced (indexes, distances or lengths out of range, bytes left over,
// or a coder state that no compressor run ends in).
std::string decompress_adaptive_moe(std::string_view packed_bytes, const std::vector<std::string>& vocab,
                                    const VocabIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                                    int expert_count, int expert_size);
