// The "mix" method's stream in one place: every constant that the compressor
// and the decompressor must agree on. Changing any value here changes the
// bytes of the method (FORMAT.md describes the stream).
//
// Layout of a compressed text (an empty text compresses to zero bytes):
//   varint length of the text (1 ... MIX_MAX_LENGTH)
//   one flags byte (MIX_FLAGS_UNPRIMED, MIX_FLAGS_PRIMED or MIX_FLAGS_BUILT_IN)
//   the binary arithmetic coder's bytes: every bit of the text, high bit
//   first, coded with the probability the model gives it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessik {

constexpr uint64_t MIX_MAX_LENGTH = 1ull << 40;
constexpr uint8_t MIX_FLAGS_UNPRIMED = 0;
// The model starts from the statistics of the codec's primer text.
constexpr uint8_t MIX_FLAGS_PRIMED = 1;
// The model starts from the statistics of the built-in primer
// (assets/mix_primer.txt.xz); texts of at most MIX_PRIME_LIMIT bytes coded
// without a codec primer use it.
constexpr uint8_t MIX_FLAGS_BUILT_IN = 2;
constexpr uint64_t MIX_PRIME_LIMIT = 64 * 1024;
// A primer keeps at most its last MIX_MAX_PRIMER bytes.
constexpr uint64_t MIX_MAX_PRIMER = 8ull << 20;

// ---------------------------------------------------------------- state size
// The hashed context table holds MIX_TABLE_BYTES_PER_BYTE bytes of state per
// byte of text, in 64-byte lines, between these bounds: small texts do not
// pay for large tables and a forged length cannot make the decoder reserve
// more than the upper bound.
constexpr uint64_t MIX_TABLE_BYTES_PER_BYTE = 10;
constexpr uint64_t MIX_MIN_TABLE_LINES = 256;
constexpr uint64_t MIX_MAX_TABLE_LINES = 1ull << 22;
// The match model's table of earlier positions: one entry per
// MIX_MATCH_BYTES_PER_ENTRY bytes of text, a power of two in these bounds.
constexpr uint64_t MIX_MATCH_BYTES_PER_ENTRY = 8;
constexpr int MIX_MATCH_MIN_BITS = 10;
constexpr int MIX_MATCH_MAX_BITS = 22;
// A match is looked up from the hash of this many bytes before the cursor
// and used once that many bytes agree.
constexpr int MIX_MATCH_MIN = 5;
static_assert(MIX_MATCH_MIN >= 1 && MIX_MATCH_MIN < 8, "the match hash reads at most 7 bytes");
// The second order-1 SSE stage keys on the byte before, cut to fewer high
// bits until its table is at most this many bytes per byte of text.
constexpr uint64_t MIX_APM_INPUT_BYTES_PER_BYTE = 4;

// ---------------------------------------------------------------- learning
// Bit-history probabilities adapt with rate 1/(n + 1.5) for the first
// MIX_STATE_MAP_LIMIT observations of a state, then at that rate.
constexpr int MIX_STATE_MAP_LIMIT = 1023;
// Mixer weights move by input * error * MIX_MIXER_RATE / 2^14 (inputs in
// 1/256 of a logit, errors in 1/4096, weights in 1/65536).
constexpr int MIX_MIXER_RATE = 4;
constexpr int MIX_MIXER_START_WEIGHT = 1 << 13;
// SSE stages move an interpolation point by 1/2^MIX_APM_RATE of its error.
constexpr int MIX_APM_RATE = 7;

}  // namespace tessik
