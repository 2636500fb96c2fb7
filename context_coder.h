// The context method's coding primitives: small adaptive frequency tables,
// flags, raw bits and numbers, each coded into a range coder (or summed as
// ideal code lengths by CostSink) and read back by a decoder.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "format.h"
#include "range_coder.h"

namespace tessik::ctx {

// Throws std::invalid_argument naming the fault: data these assets cannot
// have produced.
[[noreturn]] void corrupt_context(const std::string& what);
// Throws std::length_error: the output would pass max_length bytes.
[[noreturn]] void too_long(size_t max_length);

// Sums ideal code lengths instead of coding (for the copy decision).
struct CostSink {
    double bits = 0;
    void encode(uint32_t, uint32_t freq, uint32_t total) { bits += std::log2(static_cast<double>(total) / freq); }
    void encode_bits(uint32_t, int n) { bits += n; }
};

// A small adaptive frequency table of at most N symbols, scanned linearly.
// The counts live inside the model, so setting up a call allocates nothing
// for them.
template <size_t N>
struct SmallModel {
    std::array<uint32_t, N> freq;  // the first `size` are set

    uint32_t size = 0;
    uint32_t total = 0;
    uint32_t increment = NUMBER_INCREMENT;
    uint32_t limit = NUMBER_LIMIT;

    SmallModel() = default;
    SmallModel(std::initializer_list<uint32_t> init, uint32_t inc, uint32_t lim) : increment(inc), limit(lim) {
        for (uint32_t f : init) push(f);
    }
    template <size_t K>
    SmallModel(const std::array<uint32_t, K>& init, uint32_t inc, uint32_t lim) : increment(inc), limit(lim) {
        static_assert(K <= N);
        for (uint32_t f : init) push(f);
    }

    void push(uint32_t f) {
        freq[size++] = f;
        total += f;
    }

    void update(size_t s) {
        freq[s] += increment;
        total += increment;
        if (total > limit) {
            total = 0;
            for (uint32_t k = 0; k < size; ++k) total += (freq[k] = (freq[k] + 1) / 2);
        }
    }
};

using NumberModel = SmallModel<32>;

template <class Sink, size_t N>
void code_small(Sink& sink, const SmallModel<N>& m, size_t sym) {
    if constexpr (N == 2) {
        // Flags (two or so a token): no loop, and small enough to inline.
        sink.encode(sym ? m.freq[0] : 0, m.freq[sym], m.total);
        return;
    }
    uint32_t cum = 0;
    for (size_t k = 0; k < sym; ++k) cum += m.freq[k];
    sink.encode(cum, m.freq[sym], m.total);
}

// A flag (a flag model always holds both symbols): no loop, and inlined
// where the decoder reads one for every token.
[[gnu::always_inline]] inline size_t decode_flag(RangeDecoder& d, const SmallModel<2>& m) {
    const uint32_t slot = d.decode_slot(m.total);
    const size_t k = slot >= m.freq[0];
    d.consume(k ? m.freq[0] : 0, m.freq[k]);
    return k;
}

template <size_t N>
size_t decode_small(RangeDecoder& d, const SmallModel<N>& m) {
    if constexpr (N == 2) return decode_flag(d, m);
    const uint32_t slot = d.decode_slot(m.total);
    uint32_t cum = 0;
    for (size_t k = 0; k < m.size; ++k) {
        if (slot < cum + m.freq[k]) {
            d.consume(cum, m.freq[k]);
            return k;
        }
        cum += m.freq[k];
    }
    corrupt_context("symbol slot out of range");
}

// A symbol of a small model coded, and learnt.
template <size_t N>
[[gnu::always_inline]] inline void write_symbol(RangeEncoder& e, SmallModel<N>& m, size_t sym) {
    if constexpr (N == 2)
        e.encode(sym ? m.freq[0] : 0, m.freq[sym], m.total);
    else
        code_small(e, m, sym);
    m.update(sym);
}

// A symbol of a small model read, and learnt (a flag by decode_flag, inlined).
template <size_t N>
[[gnu::always_inline]] inline size_t read_symbol(RangeDecoder& d, SmallModel<N>& m) {
    size_t sym;
    if constexpr (N == 2)
        sym = decode_flag(d, m);
    else
        sym = decode_small(d, m);
    m.update(sym);
    return sym;
}

template <class Sink>
void code_raw_bits(Sink& sink, uint32_t value, int bits) {
    while (bits > 16) {
        bits -= 16;
        sink.encode_bits((value >> bits) & 0xFFFF, 16);
    }
    sink.encode_bits(value & ((1u << bits) - 1), bits);
}

uint32_t decode_raw_bits(RangeDecoder& d, int bits);

// A number as its bit length (adaptive) and the bits below the top one.
template <class Sink>
void code_number(Sink& sink, const NumberModel& bits_model, uint32_t v) {
    const int b = std::bit_width(v);
    code_small(sink, bits_model, static_cast<size_t>(b));
    if (b > 1) code_raw_bits(sink, v & ((1u << (b - 1)) - 1), b - 1);
}

// Codes v and learns its bit length.
void write_number(RangeEncoder& e, NumberModel& bits_model, uint32_t v);

uint32_t read_number(RangeDecoder& d, NumberModel& bits_model);

// A number model whose first bit lengths start at `prior`, the rest at 1.
template <size_t K>
NumberModel number_model(const std::array<uint32_t, K>& prior) {
    NumberModel m({}, NUMBER_INCREMENT, NUMBER_LIMIT);
    for (uint32_t f : prior) m.push(f);
    while (m.size < NUMBER_BITS) m.push(1);
    return m;
}

}  // namespace tessik::ctx
