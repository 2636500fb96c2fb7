// The "context" method: words coded by order-2 -> order-1 -> order-0 context
// models with escapes (counts primed from built-in statistics, adapted per
// text), casing and spacing coded by models conditioned on the word, copies
// of long repeated runs, all through the range coder of range_coder.h.
//
// The stream is the range coder's bytes and nothing else (format in
// FORMAT.md). An empty text compresses to zero bytes.
//
// Its rooms: the priming tables (context_tables.*), what a word is coded as
// (context_keys.*), the coding primitives (context_coder.*), the word
// contexts (context_store.*), the models of one call (context_models.*),
// the records (context_records.h) and the two coding loops (context.cpp);
// the repeat search is lz.h's longest_run.
//
// Priming statistics (ContextTables) are immutable and shared; every call
// keeps its own overlay, built from the contexts it touches, so a short text
// costs in proportion to itself, not to the tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context_tables.h"
#include "vocab.h"

namespace tessik {

std::vector<uint8_t> compress_context(std::string_view text, const VocabData& vd, const ContextTables& tables);

// Throws std::invalid_argument for data these assets cannot have produced
// and std::length_error as soon as the output would exceed max_length bytes.
std::string decompress_context(std::string_view packed, const VocabData& vd, const ContextTables& tables,
                               size_t max_length = SIZE_MAX);

}  // namespace tessik
