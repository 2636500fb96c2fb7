// Range coder for the context method: a 32-bit range with byte-wise
// normalisation and carry propagation through a pending byte.
//
// Why not rANS: its state interval is exact only when the model total
// divides the lower bound, which adaptive word models with arbitrary totals
// cannot promise. The range coder has no such invariant: any frequency table
// with 1 <= freq, cum + freq <= total <= MAX_TOTAL codes correctly, so no
// start state can fail and the encoder runs once, forwards.
//
// Invariants: after normalisation range >= 2^24, so range / total >= 2^8 and
// every symbol of non-zero frequency keeps a non-empty sub-range. The coded
// value always lies in [low, low + range). Its first byte is always 0 and is
// not stored; trailing zero bytes are not stored either (at most
// RANGE_MAX_STRIPPED of them), since the decoder reads missing bytes as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "errors.h"
#include <string_view>
#include <vector>

namespace tessik {

constexpr uint32_t RANGE_TOP = 1u << 24;
constexpr uint32_t RANGE_MAX_TOTAL = 1u << 16;
// Bytes the decoder may read past the end of a well-formed stream: the
// stripped zero bytes of the final flush.
constexpr size_t RANGE_MAX_STRIPPED = 5;

struct RangeEncoder {
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFFu;
    uint8_t cache = 0;
    uint64_t cache_size = 1;
    std::vector<uint8_t> out;

    void encode(uint32_t cum, uint32_t freq, uint32_t total) {
        const uint32_t r = range / total;
        low += static_cast<uint64_t>(r) * cum;
        range = r * freq;
        while (range < RANGE_TOP) {
            range <<= 8;
            shift_low();
        }
    }

    // `bits` raw bits (0..16), all values equally likely.
    void encode_bits(uint32_t value, int bits) {
        if (bits > 0) encode(value, 1, 1u << bits);
    }

    void shift_low() {
        if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
            const uint8_t carry = static_cast<uint8_t>(low >> 32);
            uint8_t pending = cache;
            do {
                out.push_back(static_cast<uint8_t>(pending + carry));
                pending = 0xFF;
            } while (--cache_size != 0);
            cache = static_cast<uint8_t>(low >> 24);
        }
        ++cache_size;
        low = (low & 0x00FFFFFFu) << 8;
    }

    // Picks the value in [low, low + range) with the most trailing zero
    // bytes, writes it out and drops the leading zero byte and the trailing
    // zero bytes of the flush.
    std::vector<uint8_t> finish() {
        for (int keep = 1; keep <= 4; ++keep) {
            const uint64_t mask = (uint64_t{1} << (32 - 8 * keep)) - 1;
            const uint64_t v = (low + mask) & ~mask;
            if (v < low + range) {
                low = v;
                break;
            }
        }
        for (int k = 0; k < 5; ++k) shift_low();
        size_t end = out.size();
        size_t stripped = 0;
        while (end > 1 && out[end - 1] == 0 && stripped < RANGE_MAX_STRIPPED) {
            --end;
            ++stripped;
        }
        std::vector<uint8_t> bytes(out.begin() + 1, out.begin() + static_cast<std::ptrdiff_t>(end));
        return bytes;
    }
};

// Thrown for any stream no encoder writes; the caller words the message.
struct RangeDataError : CorruptDataError {
    using CorruptDataError::CorruptDataError;
};

// Out of line, so that the decoder's per-symbol functions are small enough
// to be inlined where they are called.
[[noreturn, gnu::noinline, gnu::cold]] inline void range_data_error(const char* what) { throw RangeDataError(what); }

struct RangeDecoder {
    std::string_view data;
    size_t ptr = 0;
    uint32_t code = 0;
    uint32_t range = 0xFFFFFFFFu;
    uint32_t r = 0;  // range / total of the symbol being decoded

    explicit RangeDecoder(std::string_view bytes) : data(bytes) {
        for (int k = 0; k < 4; ++k) code = (code << 8) | next_byte();
    }

    uint32_t next_byte() {
        if (ptr < data.size()) return static_cast<uint8_t>(data[ptr++]);
        if (++ptr > data.size() + RANGE_MAX_STRIPPED) range_data_error("data ends early");
        return 0;
    }

    // The slot of the next symbol in [0, total); then call consume().
    uint32_t decode_slot(uint32_t total) {
        if (total == 0 || total > RANGE_TOP) range_data_error("model total out of range");
        r = range / total;
        const uint32_t slot = code / r;
        if (slot >= total) range_data_error("coder value out of range");
        return slot;
    }

    [[gnu::always_inline]] void consume(uint32_t cum, uint32_t freq) {
        code -= r * cum;
        range = r * freq;
        while (range < RANGE_TOP) {
            code = (code << 8) | next_byte();
            range <<= 8;
        }
    }

    uint32_t decode_bits(int bits) {
        if (bits <= 0) return 0;
        const uint32_t v = decode_slot(1u << bits);
        consume(v, 1);
        return v;
    }

    // A well-formed stream is read exactly to its end plus the zero bytes
    // the encoder stripped: it strips them while the last byte is zero, up
    // to RANGE_MAX_STRIPPED, so fewer stripped bytes mean a non-zero last
    // byte (next_byte refuses reading further).
    bool ended_cleanly() const {
        if (ptr < data.size()) return false;
        const size_t stripped = ptr - data.size();
        return stripped == RANGE_MAX_STRIPPED || data.empty() || data.back() != 0;
    }
};

}  // namespace tessik
