// Entropy coder: adaptive frequency models, a 64-bit rANS coder with 32-bit
// renormalisation, number coding over bit lengths and plain varints.
//
// Invariants, stated once:
//  - AdaptiveModel: total == sum(freqs); bit[] is a Fenwick tree over freqs,
//    indexed from 1. Right after an update total <= 16382 unless that very
//    update halved and the halved sum still exceeds it (> 8190 symbols).
//  - Encoder states stay below X_MAX = 2^63. The decoder pulls a 32-bit word
//    whenever its state is below L = 2^31 and bytes remain.
//  - The encoder codes the recorded actions from last to first; the decoder
//    reads them first to last, so after the last value of a well-formed
//    stream its state equals the encoder's start state and every byte has
//    been consumed.
#pragma once

#include <cstddef>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errors.h"
#include "format.h"

namespace tessik {

struct AdaptiveModel {
    std::vector<int> freqs;
    std::vector<int> bit;
    int n = 0;
    int total = 0;

    explicit AdaptiveModel(int size);
    explicit AdaptiveModel(std::vector<int> init_freqs);

    void _bit_add(int idx, int val);
    int _bit_sum(int idx) const;

    void get_stats(int sym, int& out_cum, int& out_freq, int& out_total) const;
    void update(int sym);
    // Throws InternalError("ANS find_symbol: slot out of bounds") when
    // slot is not below the sum of all frequencies.
    int find_symbol(int slot, int& out_cum, int& out_freq) const;
};

// Adaptive model of N symbols (N <= 64) kept as cumulative counts, for the
// codec's small alphabets: a symbol's statistics are two reads, an update
// adds 1 to the counts above the symbol (a short loop the compiler
// vectorises), and finding a symbol counts the bounds at or below the slot.
// (An adaptive model's total can pass 2^15 only with start values far above
// the codec's.)
// Gives the statistics of an AdaptiveModel with the same start frequencies
// after the same updates, halving included.
template <int N>
struct CumulativeModel {
    static_assert(N >= 1 && N <= 64);
    // Room for whole 8-lane vectors.
    static constexpr int LANES = (N + 1 + 7) / 8 * 8;
    // cum[i]: sum of the frequencies below symbol i; cum[N] is the total, and
    // so is every entry past it. Totals stay below 2^15 (halving at
    // MODEL_HALVING_LIMIT), so signed 16-bit lanes hold them and compare
    // without widening.
    alignas(16) std::array<int16_t, LANES> cum{};

    constexpr CumulativeModel() {
        for (int i = 0; i < LANES; ++i) cum[i] = static_cast<int16_t>(i < N ? i : N);
    }
    constexpr explicit CumulativeModel(const std::array<int, N>& start) {
        cum[0] = 0;
        for (int i = 0; i < N; ++i) cum[i + 1] = static_cast<int16_t>(cum[i] + start[i]);
        for (int i = N + 1; i < LANES; ++i) cum[i] = cum[N];
    }

    int size() const { return N; }
    int total() const { return cum[N]; }
    int freq(int sym) const { return cum[sym + 1] - cum[sym]; }

    void update(int sym) {
        step_bounds_above<1>(sym);
        if (cum[N] > MODEL_HALVING_LIMIT) halve();
    }

    // update(sym) for a model whose total is below MODEL_HALVING_LIMIT,
    // which then cannot halve: the caller has tested that already.
    void update_below_limit(int sym) { step_bounds_above<1>(sym); }

    // Undoes an update of `sym` that did not halve.
    void revert(int sym) { step_bounds_above<-1>(sym); }

    // The highest symbol whose lower bound is <= slot; slot < total(). The
    // entries from cum[N] on are above the slot; cum[0] is not.
    int find_symbol(int slot) const {
#if defined(__SSE2__)
        const __m128i v_slot = _mm_set1_epi16(static_cast<int16_t>(slot));
        if constexpr (N < 64) {
            // The bounds never decrease, so the lanes above the slot are the
            // top ones, from the symbol's upper bound on: one bit per lane,
            // and the lowest set bit is one past the symbol. This is the
            // decoder's critical path, and a bit scan answers in fewer steps
            // than adding the lanes up. Lane N (the total) is always above,
            // so the mask is never empty.
            constexpr int VECTORS = LANES / 8;
            uint64_t above = 0;
            for (int i = 0; i < VECTORS; i += 2) {
                const __m128i low = _mm_cmpgt_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(&cum[8 * i])), v_slot);
                const __m128i high =
                    i + 1 < VECTORS
                        ? _mm_cmpgt_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(&cum[8 * i + 8])), v_slot)
                        : _mm_setzero_si128();
                above |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high))))
                         << (8 * i);
            }
            return std::countr_zero(above) - 1;
        }
        __m128i above = _mm_setzero_si128();  // minus the count of bounds above the slot, per lane
        for (int i = 0; i < LANES; i += 8)
            above = _mm_add_epi16(above, _mm_cmpgt_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(&cum[i])), v_slot));
        __m128i sum = _mm_madd_epi16(above, _mm_set1_epi16(1));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
        return LANES + _mm_cvtsi128_si32(sum) - 1;
#else
        const int16_t s = static_cast<int16_t>(slot);
        int at_or_below = 0;
        for (int i = 0; i < LANES; ++i) at_or_below += cum[i] <= s;
        return at_or_below - 1;
#endif
    }

    // The decoder's step: find_symbol(slot), the symbol's lower bound and
    // frequency as they stood, then update(symbol). The lanes above the slot
    // are the bounds above the symbol, so the search's comparisons serve the
    // update too.
    [[gnu::always_inline]] int take_symbol(int slot, int& cum_low, int& freq) {
        if constexpr (N <= 4) {
            // A few bounds compare faster one by one than through a vector:
            // the comparisons run side by side, the symbol is their sum and
            // its bounds are picked alongside, where the vector path would
            // broadcast the slot, compare, gather the mask, scan it and then
            // load the bounds at the symbol found, one step after another.
            int sym = 0, low = 0, high = cum[1];
            for (int i = 1; i < N; ++i) {
                const bool at_or_below = cum[i] <= slot;
                sym += at_or_below;
                low = at_or_below ? cum[i] : low;
                high = at_or_below ? cum[i + 1] : high;
            }
            cum_low = low;
            freq = high - low;
            update(sym);
            return sym;
        }
#if defined(__SSE2__)
        if constexpr (N < 64) {
            constexpr int VECTORS = LANES / 8;
            // Lanes N and up hold the total, which is above every slot, so
            // only the vectors holding lanes below N are compared (for 16 or
            // 32 symbols that leaves out a whole vector); a lane past them
            // stands for the first bound above when none of theirs is.
            constexpr int SEARCHED = (N + 7) / 8;
            const __m128i v_slot = _mm_set1_epi16(static_cast<int16_t>(slot));
            __m128i above[VECTORS];  // -1 in the lanes above the slot
            for (int i = 0; i < VECTORS; ++i)
                above[i] = i < SEARCHED
                               ? _mm_cmpgt_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(&cum[8 * i])), v_slot)
                               : _mm_set1_epi16(-1);
            uint64_t mask = 8 * SEARCHED < 64 ? uint64_t{1} << (8 * SEARCHED % 64) : 0;
            for (int i = 0; i < SEARCHED; i += 2) {
                const __m128i high = i + 1 < SEARCHED ? above[i + 1] : _mm_setzero_si128();
                mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(above[i], high))))
                        << (8 * i);
            }
            const int sym = std::countr_zero(mask) - 1;
            cum_low = cum[sym];
            freq = cum[sym + 1] - cum_low;
            for (int i = 0; i < VECTORS; ++i) {
                __m128i* p = reinterpret_cast<__m128i*>(&cum[8 * i]);
                _mm_store_si128(p, _mm_sub_epi16(_mm_load_si128(p), above[i]));
            }
            if (cum[N] > MODEL_HALVING_LIMIT) halve();
            return sym;
        }
#endif
        const int sym = find_symbol(slot);
        cum_low = cum[sym];
        freq = cum[sym + 1] - cum_low;
        update(sym);
        return sym;
    }

private:
    // Adds Step (+1 or -1) to every bound above `sym`: a whole-vector pass of
    // fixed length, branch-free (SSE2 where the compiler targets it: it is
    // part of every x86-64).
    template <int Step>
    void step_bounds_above(int sym) {
        static_assert(Step == 1 || Step == -1);
#if defined(__SSE2__)
        const __m128i v_sym = _mm_set1_epi16(static_cast<int16_t>(sym));
        for (int i = 0; i < LANES; i += 8) {
            const __m128i index = _mm_add_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<int16_t>(i)));
            __m128i* p = reinterpret_cast<__m128i*>(&cum[i]);
            const __m128i above = _mm_cmpgt_epi16(index, v_sym);  // -1 in the lanes above sym
            _mm_store_si128(p, Step > 0 ? _mm_sub_epi16(_mm_load_si128(p), above) : _mm_add_epi16(_mm_load_si128(p), above));
        }
#else
        for (int i = 0; i < LANES; ++i) cum[i] = static_cast<int16_t>(cum[i] + Step * (i > sym));
#endif
    }

    void halve() {
        int16_t below = 0;
        for (int i = 0; i < N; ++i) {
            const int16_t f = static_cast<int16_t>(((cum[i + 1] - cum[i]) >> 1) | 1);
            cum[i] = below;
            below = static_cast<int16_t>(below + f);
        }
        for (int i = N; i < LANES; ++i) cum[i] = below;
    }
};

// Adaptive model of the 256 byte values: a Fenwick tree in fixed storage.
// Gives the statistics of AdaptiveModel(256) after the same updates.
struct ByteModel {
    static constexpr int N = 256;
    std::array<uint16_t, N> freqs{};
    std::array<uint16_t, N + 1> tree{};  // Fenwick tree over freqs, indexed from 1
    int sum = N;

    constexpr ByteModel() {
        for (uint16_t& f : freqs) f = 1;
        build();
    }

    int size() const { return N; }
    int total() const { return sum; }
    int freq(int sym) const { return freqs[sym]; }
    int cum_below(int sym) const {
        int res = 0;
        for (int i = sym; i > 0; i &= i - 1) res += tree[i];
        return res;
    }

    void update(int sym) {
        ++freqs[sym];
        ++sum;
        for (int i = sym + 1; i <= N; i += i & -i) ++tree[i];
        if (sum > MODEL_HALVING_LIMIT) {
            sum = 0;
            for (int i = 0; i < N; ++i) {
                freqs[i] = static_cast<uint16_t>((freqs[i] >> 1) | 1);
                sum += freqs[i];
            }
            build();
        }
    }

    // Undoes an update of `sym` that did not halve.
    void revert(int sym) {
        --freqs[sym];
        --sum;
        for (int i = sym + 1; i <= N; i += i & -i) --tree[i];
    }
    // Sets every frequency (each >= 1, summing to at most 65535).
    void assign(const std::array<uint16_t, N>& values) {
        freqs = values;
        sum = 0;
        for (uint16_t f : freqs) sum += f;
        build();
    }

    // The highest symbol whose lower bound is <= slot, and that bound; slot < total().
    int find_symbol(int slot, int& cum_low) const {
        int idx = 0, below = 0;
        for (int step = N; step > 0; step >>= 1) {
            const int next = idx + step;
            if (next <= N && below + tree[next] <= slot) {
                idx = next;
                below += tree[next];
            }
        }
        cum_low = below;
        return idx;
    }

private:
    constexpr void build() {
        tree[0] = 0;
        for (int i = 1; i <= N; ++i) tree[i] = freqs[i - 1];
        for (int i = 1; i <= N; ++i) {
            const int parent = i + (i & -i);
            if (parent <= N) tree[parent] = static_cast<uint16_t>(tree[parent] + tree[i]);
        }
    }
};

// One recorded value, 8 bytes. Model statistics are stored in 16 bits, so
// models coded through a stream must keep their total at or below 65535
// (every model of the codec stays below 16383; write_adaptive refuses larger
// totals).
struct ANSAction {
    enum Type : uint8_t { ADAPTIVE = 0, UNIFORM = 1 };
    union {
        struct {
            uint16_t cum_low;  // ADAPTIVE: sum of the frequencies below the symbol
            uint16_t freq;     // ADAPTIVE: frequency of the symbol
        };
        uint32_t val = 0;  // UNIFORM: value of the bit group
    };
    uint16_t total_val = 0;  // ADAPTIVE: the model's total
    uint8_t bits = 0;        // UNIFORM: width of the bit group
    Type type = ADAPTIVE;

    static ANSAction adaptive(uint32_t cum_low, uint32_t freq, uint32_t total) {
        ANSAction a;
        a.type = ADAPTIVE;
        a.cum_low = static_cast<uint16_t>(cum_low);
        a.freq = static_cast<uint16_t>(freq);
        a.total_val = static_cast<uint16_t>(total);
        return a;
    }
    static ANSAction uniform(uint32_t val, int bits) {
        ANSAction a;
        a.type = UNIFORM;
        a.bits = static_cast<uint8_t>(bits);
        a.val = val;
        return a;
    }
};
static_assert(sizeof(ANSAction) == 8);

// The rANS encoder, given the values last to first. Words go out little-endian
// in reverse order; finish() turns the bytes around, so that the decoder reads
// the state, then the last word produced first.
class RansEncoder {
public:
    explicit RansEncoder(uint64_t start_state, size_t expected_bytes = 0) : x(start_state) {
        out.reserve(expected_bytes + 16);
    }

    void put_adaptive(uint32_t cum_low, uint32_t freq, uint32_t total) {
        const bool emitted = emit_above((ANS_X_MAX / total) * freq);
        x = (x / freq) * total + (x % freq) + cum_low;
        note_step(emitted);
    }
    void put_uniform(uint32_t val, int bits) {
        const bool emitted = emit_above(ANS_X_MAX >> bits);
        x = (x << bits) | val;
        note_step(emitted);
    }

    // The encoder's state for a loop that codes values inline, kept in the
    // loop's registers rather than in this object, with the words written
    // straight into the buffer (one store per step whether or not it emits,
    // so a step does not branch on the emission, which goes either way at
    // random). Taken by begin_run, given back by end_run; in between only
    // grow_run may be called. See shift_step and model_step.
    struct Run {
        uint64_t x;
        uint8_t* at;   // where the next word goes
        uint8_t* end;  // of the buffer's room
        bool ok;
        bool pending;
    };
    // Bytes a value may take: two steps of one word each.
    static constexpr size_t RUN_VALUE_ROOM = 8;
    Run begin_run();
    void end_run(const Run& run);
    // Makes room for RUN_VALUE_ROOM more bytes, growing the buffer as a
    // vector grows: by doubling.
    void grow_run(Run& run);

    // The bytes. `decodable` (if given) is false when a step that emitted a
    // word left the state below L (the first value's step aside, whose
    // state is where the decoder starts and pulls no word): the decoder
    // would pull that word one value early, so the bytes would not decode.
    // Another start state gives another trajectory and usually avoids it.
    std::vector<uint8_t> finish(bool* decodable);

private:
    bool emit_above(uint64_t x_max) {
        if (fault_pending) ok = false;  // the step before this one was not the first value's
        if (x < x_max) return false;
        do {
            const uint32_t w = static_cast<uint32_t>(x);
            const uint8_t b[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                                  static_cast<uint8_t>(w >> 24)};
            out.insert(out.end(), b, b + 4);
            x >>= 32;
        } while (x >= x_max);
        return true;
    }
    void note_step(bool emitted) { fault_pending = emitted && x < ANS_L; }

    std::vector<uint8_t> out;
    uint64_t x;
    bool ok = true;
    bool fault_pending = false;
};

// Values recorded one by one as 8-byte actions, coded at the end (rANS codes
// them backwards): the coder for any models, AdaptiveModel included. The
// codec itself records into the more compact CodecStream (records.h).
struct ANSStream {
    std::vector<ANSAction> actions;

    void write_adaptive(AdaptiveModel& model, int sym);

    template <int N>
    void write_adaptive(CumulativeModel<N>& model, int sym) {
        if (sym < 0 || sym >= N) throw InternalError("ANS write_adaptive: symbol outside the model");
        push_adaptive(model.cum[sym], model.freq(sym), model.total());
        model.update(sym);
    }
    void write_adaptive(ByteModel& model, int sym) {
        push_adaptive(model.cum_below(sym), model.freq(sym), model.total());
        model.update(sym);
    }

    void write_uniform(uint32_t val, int bits) {
        if (bits <= 0) return;
        actions.push_back(ANSAction::uniform(val, bits));
    }

    // Runs the rANS encoder backwards over the recorded actions from
    // start_state; `decodable` as RansEncoder::finish.
    std::vector<uint8_t> finalize(uint64_t start_state = 1, bool* decodable = nullptr) const;

private:
    void push_adaptive(int cum_low, int freq, int total) {
        actions.push_back(ANSAction::adaptive(static_cast<uint32_t>(cum_low), static_cast<uint32_t>(freq),
                                              static_cast<uint32_t>(total)));
    }
};

// Division of a decoder state by a model total without a divide instruction
// (the divide is most of the latency of a decoder step, and every step waits
// for the one before). For a divisor d, s = bit_width(d - 1) and
// TOTAL_RECIPROCALS[d] = ceil(2^(64+s) / d) - 2^64 (the reciprocal less its
// top bit, which the "+ x" puts back). For x < 2^63 the quotient is then
// exact: the reciprocal is at most 1 above 2^(64+s) / d, so the product
// overshoots x / d by less than x / 2^(64+s) < 2^-(s+1) < 1 / d, too little
// to reach the next integer. States at or above 2^63 (only a damaged
// stream's first state can be one) and totals past the table divide.
inline constexpr uint32_t RECIPROCAL_TOTALS = 1u << 14;  // every codec model's total is below
static_assert(MODEL_HALVING_LIMIT < RECIPROCAL_TOTALS);
extern const std::array<uint64_t, RECIPROCAL_TOTALS> TOTAL_RECIPROCALS;
// bit_width(d - 1) for each d of the table: the shift of d's reciprocal.
extern const std::array<uint8_t, RECIPROCAL_TOTALS> RECIPROCAL_SHIFTS;

inline uint64_t divide_by_total(uint64_t x, uint32_t total) {
#if defined(__SIZEOF_INT128__)
    if (total < RECIPROCAL_TOTALS && x < (uint64_t{1} << 63)) [[likely]] {
        __extension__ using u128 = unsigned __int128;
        const uint64_t high = static_cast<uint64_t>((static_cast<u128>(x) * TOTAL_RECIPROCALS[total]) >> 64);
        return (high + x) >> std::bit_width(total - 1);
    }
#endif
    return x / total;
}

// The 4 bytes of a word as the encoder writes it (little-endian) at p.
inline void store_word(uint8_t* p, uint32_t w) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &w, 4);
    } else {
        p[0] = static_cast<uint8_t>(w);
        p[1] = static_cast<uint8_t>(w >> 8);
        p[2] = static_cast<uint8_t>(w >> 16);
        p[3] = static_cast<uint8_t>(w >> 24);
    }
}

// ANS_X_MAX / total for 1 <= total < RECIPROCAL_TOTALS, from the total's
// reciprocal without a multiply. With s = bit_width(total - 1) the
// reciprocal plus 2^64 is ceil(2^(64+s) / total), and divided by 2^(s+1)
// and rounded down it is 2^63 / total rounded down: rounding up first
// could only reach the next integer if 2^63 / total lay within 2^-(s+1)
// below it, but it lies at least 1 / total > 2^-(s+1) below any integer it
// is not equal to.
inline uint64_t x_max_unit(uint32_t total) {
#if defined(__SIZEOF_INT128__)
    const int s = RECIPROCAL_SHIFTS[total];
    return (TOTAL_RECIPROCALS[total] >> (s + 1)) + (ANS_X_MAX >> s);
#else
    return ANS_X_MAX / total;
#endif
}

// A run's steps. A value's steps are preceded by `ok &= !pending` (the
// fault the step before may have left shows once another step follows it)
// and the last one's result is the new `pending`.
//
// The step for a group of 0 to 31 bits: put_uniform(val, bits), and for 0
// bits no change, so that a value with or without a group before its model
// step is coded by the same steps. It never leaves a fault: a state it
// emits from is at least 2^(63 - bits), and shifted down by 32 and back up
// by `bits` it is still at least 2^31. Needs 4 bytes of room at `at`. The
// steps take the parts of a run that change as the loop's own scalars: a
// struct of them stayed in memory, and the state's chain passed through a
// store and a load at every step.
[[gnu::always_inline]] inline void shift_step(uint64_t& x, uint8_t*& at, uint32_t val, int bits) {
    const bool emitted = x >= (ANS_X_MAX >> bits);
    store_word(at, static_cast<uint32_t>(x));
    // A shift by 0 or 32 bits rather than a select, which compilers turn
    // into a branch.
    const unsigned drop = static_cast<unsigned>(emitted) << 5;
    at += drop >> 3;
    x = ((x >> drop) << bits) | val;
}

// The step for a value with a model's statistics: put_adaptive, for totals
// below RECIPROCAL_TOTALS, with both divides done by reciprocals. (A state
// below 2^63 that emitted once is below 2^31, under every bound, so one
// word is all a step emits.) Needs 4 bytes of room at `at`. True when it
// emitted and left the state below ANS_L.
[[gnu::always_inline]] inline bool model_step(uint64_t& x, uint8_t*& at, uint32_t cum_low, uint32_t freq,
                                              uint32_t total) {
#if defined(__SIZEOF_INT128__)
    __extension__ using u128 = unsigned __int128;
    // x / d for x < 2^63 and d < RECIPROCAL_TOTALS, as divide_by_total
    // without its range check.
    const auto divide = [](uint64_t num, uint32_t d) {
        return (static_cast<uint64_t>((static_cast<u128>(num) * TOTAL_RECIPROCALS[d]) >> 64) + num) >>
               RECIPROCAL_SHIFTS[d];
    };
#else
    const auto divide = [](uint64_t num, uint32_t d) { return num / d; };
#endif
    const bool emitted = x >= x_max_unit(total) * freq;
    store_word(at, static_cast<uint32_t>(x));
    const unsigned drop = static_cast<unsigned>(emitted) << 5;
    at += drop >> 3;
    const uint64_t kept = x >> drop;
    // kept / freq * total + kept % freq = kept + kept / freq * (total - freq)
    x = kept + divide(kept, freq) * (total - freq) + cum_low;
    return emitted & (x < ANS_L);
}

// Reads a stream produced by ANSStream::finalize. The decoder keeps a view of
// the payload; the bytes must outlive it. Bytes missing at the end read as 0.
struct ANSDecoder {
    uint64_t x = 1;
    std::string_view payload_data;
    size_t ptr = 0;

    explicit ANSDecoder(std::string_view payload);

    uint32_t read_word() {
        if (ptr + 4 <= payload_data.size()) {
            const auto* p = reinterpret_cast<const unsigned char*>(payload_data.data() + ptr);
            ptr += 4;
            return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
        }
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            w <<= 8;
            if (ptr < payload_data.size()) w |= static_cast<uint8_t>(payload_data[ptr++]);
        }
        return w;
    }

    int read_adaptive(AdaptiveModel& model);

    // Inlined always, as read_number.
    template <int N>
    [[gnu::always_inline]] int read_adaptive(CumulativeModel<N>& model) {
        const uint64_t total = static_cast<uint64_t>(model.total());
        const uint64_t q = divide_by_total(x, static_cast<uint32_t>(total));
        const int slot = static_cast<int>(x - q * total);
        int cum_low, freq;
        const int sym = model.take_symbol(slot, cum_low, freq);
        x = q * static_cast<uint64_t>(freq) + static_cast<uint64_t>(slot - cum_low);
        refill();
        return sym;
    }

    int read_adaptive(ByteModel& model) {
        const uint64_t total = static_cast<uint64_t>(model.total());
        const uint64_t q = divide_by_total(x, static_cast<uint32_t>(total));
        const int slot = static_cast<int>(x - q * total);
        int cum_low;
        const int sym = model.find_symbol(slot, cum_low);
        x = q * static_cast<uint64_t>(model.freq(sym)) + static_cast<uint64_t>(slot - cum_low);
        model.update(sym);
        refill();
        return sym;
    }

    uint32_t read_uniform(int bits) {
        if (bits <= 0) return 0;
        const uint32_t val = static_cast<uint32_t>(x & ((1ull << bits) - 1));
        x >>= bits;
        refill();
        return val;
    }

    bool at_end() const { return ptr >= payload_data.size(); }

private:
    void refill() {
        while (x < ANS_L && ptr < payload_data.size()) x = (x << 32) | read_word();
    }
};

// A number as its bit length (adaptive) and the bits below its top bit (uniform).
inline void get_number_parts(int val, int& out_bits, int& out_rem_bits, int& out_rem_val) {
    if (val < 0) throw InternalError("number coding: negative value");
    if (val == 0) {
        out_bits = out_rem_bits = out_rem_val = 0;
        return;
    }
    const int bits = std::bit_width(static_cast<unsigned>(val));
    out_bits = bits;
    out_rem_bits = bits - 1;
    out_rem_val = val & ((1 << out_rem_bits) - 1);
}

template <class Model>
void write_number(ANSStream& stream, int val, Model& bits_model) {
    int bits, rem_bits, rem_val;
    get_number_parts(val, bits, rem_bits, rem_val);
    stream.write_adaptive(bits_model, bits);
    stream.write_uniform(static_cast<uint32_t>(rem_val), rem_bits);
}

// Inlined always: the decoder reads several numbers per record, and as a
// call each one would pass the coder's state through memory.
template <class Model>
[[gnu::always_inline]] inline int read_number(ANSDecoder& stream, Model& bits_model) {
    const int bits = stream.read_adaptive(bits_model);
    if (bits == 0) return 0;
    return static_cast<int>((1u << (bits - 1)) | stream.read_uniform(bits - 1));
}

std::vector<uint8_t> encode_varint(uint64_t val);
uint64_t decode_varint(std::string_view data, size_t& ptr);

}  // namespace tessik
