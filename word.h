// The "word" method: the context method's design (word contexts of orders
// 2, 1 and 0 with escapes, casing and spacing by the word, copies of long
// repeated runs, the same priming tables) with the word coded more closely:
// a context that escapes excludes its symbols from the lower contexts'
// coding. Its rooms are the context method's, called rather than copied;
// what it adds is in word_models.h and word_records.h, its stream in
// FORMAT.md ("Method 3"). An empty text compresses to zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context_tables.h"
#include "vocab.h"

namespace tessik {

namespace wd {
struct SeeTally;
}

// `tally`, when given, sums the escape estimates' decisions (for
// tools/word_see.cpp).
std::vector<uint8_t> compress_word(std::string_view text, const VocabData& vd, const ContextTables& tables,
                                   wd::SeeTally* tally = nullptr);

// Throws std::invalid_argument for data these assets cannot have produced
// and std::length_error as soon as the output would exceed max_length bytes.
std::string decompress_word(std::string_view packed, const VocabData& vd, const ContextTables& tables,
                            size_t max_length = SIZE_MAX);

}  // namespace tessik
