// The "mix" method: a bitwise context-mixing model for text of any kind.
//
// Every bit of the text is coded by a binary arithmetic coder with a
// probability mixed from many predictions: hashed contexts of the previous
// 1, 2, 3, 4, 6 and 16 bytes, the current word and the word pair, the byte
// above in the previous line with the byte before and with the column, a
// sparse context, a match model that follows the newest earlier repeat, and
// order-0. Each context keeps a bit history (a small state) per bit
// position of the byte; a per-context map turns states into probabilities.
// Four logistic mixers, with weight sets chosen by the partial byte, by the
// match length and the kinds of the bytes before, by the byte before and by
// which contexts have seen this bit, combine the predictions; a final mixer
// joins them and two SSE stages refine the result.
//
// State is sized by the length of the text (mix_format.h), so a short text
// costs little and memory stays a fixed multiple of the input. Everything
// is integer arithmetic, so every platform writes and reads the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessik {

// The model's statistics after reading a primer text (the last
// MIX_MAX_PRIMER bytes of it): immutable, shared by any number of calls at
// once. A primed call starts from them instead of from nothing; its own
// state stays sized by its text: context slots, mixer weight sets and SSE
// contexts are copied from the primer's as the text first meets them.
struct MixPriming;
std::shared_ptr<const MixPriming> make_mix_priming(std::string_view primer);

// The built-in primer (assets/mix_primer.txt.xz) and its statistics, built
// on first use; null when the build embeds no primer.
std::string embedded_mix_primer();
const MixPriming* builtin_mix_priming();

// An empty text compresses to zero bytes. With `priming`, the stream is
// marked primed and decodes only with the same priming; without, a text of
// at most MIX_PRIME_LIMIT bytes starts from the built-in primer.
std::vector<uint8_t> compress_mix(std::string_view text, const MixPriming* priming = nullptr);

// Throws std::invalid_argument for a stream this method cannot have written
// (a bad header, a stream that ends early or holds bytes after its end, a
// primed stream without `priming`), and std::length_error when the text
// would be longer than max_length bytes (checked before anything is decoded
// or reserved). Other priming than the compressor's gives other text.
std::string decompress_mix(std::string_view packed, size_t max_length = SIZE_MAX, const MixPriming* priming = nullptr);

// The bytes of state a call allocates for a text of `length` bytes (the
// hashed table, the match table and the SSE tables), for tests and benches.
size_t mix_state_bytes(uint64_t length);

}  // namespace tessik
