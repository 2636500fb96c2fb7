/*
 * Writes and reads numbers through a bit-length model that both directions update alike, and
 * throws the errors for corrupt or overlong data.
 */
#include "context_coder.h"
#include "errors.h"

#include <stdexcept>

namespace tessik::ctx {

void corrupt_context(const std::string& what) {
    throw CorruptDataError("corrupt tessik data, or data compressed with other assets (context method): " + what);
}

void too_long(size_t max_length) {
    throw LimitError("decompressed data is longer than max_length (" + std::to_string(max_length) + " bytes)");
}

uint32_t decode_raw_bits(RangeDecoder& d, int bits) {
    uint32_t v = 0;
    // High 16-bit chunks come first, in the order code_raw_bits emits them.
    while (bits > 16) {
        bits -= 16;
        v = (v << 16) | d.decode_bits(16);
    }
    return (v << bits) | d.decode_bits(bits);
}

void write_number(RangeEncoder& e, NumberModel& bits_model, uint32_t v) {
    code_number(e, bits_model, v);
    // Learnt only after coding, as in read_number, so both sides' counts stay equal.
    bits_model.update(static_cast<size_t>(std::bit_width(v)));
}

uint32_t read_number(RangeDecoder& d, NumberModel& bits_model) {
    const size_t b = decode_small(d, bits_model);
    bits_model.update(b);
    if (b == 0) return 0;
    // The top bit is implied: length 4 with raw bits 101 gives 8 + 5 = 13.
    return (1u << (b - 1)) | decode_raw_bits(d, static_cast<int>(b - 1));
}

}  // namespace tessik::ctx
