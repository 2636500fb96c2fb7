#include "mix.h"
#include "errors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "embedded_assets.h"
#include "mix_format.h"

namespace tessik {
namespace {

// ---------------------------------------------------------------- logistic
// Probabilities are 12-bit (1/4096), logits are in 1/256 and kept within
// +-2047. The logistic curve is sampled at 33 points and interpolated, so the
// tables are the same integers on every platform.
constexpr std::array<int, 33> SQUASH_POINTS = {1,    2,    4,    6,    10,   17,   27,   45,   74,   120,  194,
                                               311,  488,  747,  1102, 1546, 2048, 2550, 2994, 3349, 3608, 3785,
                                               3902, 3976, 4022, 4051, 4069, 4079, 4086, 4090, 4092, 4094, 4095};

constexpr int squash_of(int d) {
    if (d > 2047) return 4095;
    if (d < -2047) return 1;
    const int w = d & 127;
    const int i = (d >> 7) + 16;
    return (SQUASH_POINTS[i] * (128 - w) + SQUASH_POINTS[i + 1] * w + 64) >> 7;
}

constexpr std::array<int16_t, 4096> SQUASH = [] {
    std::array<int16_t, 4096> t{};
    for (int d = -2048; d < 2048; ++d) t[d + 2048] = static_cast<int16_t>(squash_of(d));
    return t;
}();

inline int squash(int d) {
    if (d > 2047) d = 2047;
    if (d < -2047) d = -2047;
    return SQUASH[d + 2048];
}

// stretch(p): the smallest logit whose squash reaches p.
constexpr std::array<int16_t, 4096> STRETCH = [] {
    std::array<int16_t, 4096> t{};
    int p = 0;
    for (int d = -2047; d <= 2047; ++d) {
        const int v = squash_of(d);
        for (; p <= v && p < 4096; ++p) t[p] = static_cast<int16_t>(d);
    }
    for (; p < 4096; ++p) t[p] = 2047;
    return t;
}();

// ---------------------------------------------------------------- bit histories
// A bit history is a pair of counts (zeros, ones), each 0..15, in one byte
// (zeros * 16 + ones). A bit adds one to its count and, past 2, halves the
// other one, so that a context that changes its mind forgets quickly.
constexpr int hist_zeros(int s) { return s >> 4; }
constexpr int hist_ones(int s) { return s & 15; }

constexpr std::array<std::array<uint8_t, 2>, 256> NEXT_STATE = [] {
    std::array<std::array<uint8_t, 2>, 256> t{};
    for (int s = 0; s < 256; ++s) {
        for (int y = 0; y < 2; ++y) {
            int n0 = hist_zeros(s), n1 = hist_ones(s);
            int& mine = y ? n1 : n0;
            int& other = y ? n0 : n1;
            if (mine < 15) ++mine;
            if (other > 5) other = other / 2 + 2;
            t[s][y] = static_cast<uint8_t>(n0 * 16 + n1);
        }
    }
    return t;
}();

// 65536 / (n + 1.5): the adaptation rate of a probability seen n times.
constexpr std::array<int, 1024> RECIPROCAL = [] {
    std::array<int, 1024> t{};
    for (int n = 0; n < 1024; ++n) t[n] = 131072 / (2 * n + 3);
    return t;
}();

// An adaptive probability: 22 bits of probability (of a one) above a 10-bit
// count of observations.
inline int prob12(uint32_t e) { return static_cast<int>(e >> 20); }

inline void adapt(uint32_t& e, int y, int limit) {
    const int n = static_cast<int>(e & 1023);
    const int64_t p = e >> 10;
    const int64_t target = y ? (1 << 22) - 1 : 0;
    const int64_t q = p + (((target - p) * RECIPROCAL[n]) >> 16);
    e = static_cast<uint32_t>(q << 10) | static_cast<uint32_t>(n < limit ? n + 1 : n);
}

constexpr uint32_t start_prob(int ones, int total) {
    return static_cast<uint32_t>(((2 * ones + 1) * (1ull << 22) / (2 * total + 2)) << 10);
}

// ---------------------------------------------------------------- hashing
inline uint64_t hash64(uint64_t x, uint64_t salt) {
    x += (salt + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 32;
    return x;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Zeroed memory from calloc: pages of a large table that a short text never
// touches are never made resident.
template <class T>
std::unique_ptr<T[], FreeDeleter> zeroed(size_t count) {
    void* p = std::calloc(count ? count : 1, sizeof(T));
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(p));
}

// Zeroed flags or indexes, one per weight set or SSE context: small, and
// written only where a text uses them.
template <class T>
struct ZeroedArray {
    std::unique_ptr<T[], FreeDeleter> data;
    size_t size = 0;

    ZeroedArray() = default;
    explicit ZeroedArray(size_t n) : data(zeroed<T>(n)), size(n) {}
    T& operator[](size_t i) { return data[i]; }
    const T& operator[](size_t i) const { return data[i]; }
};

// The hashed context table: 64-byte lines of four 16-byte slots. A slot
// belongs to one context and one half of a byte: a check byte, then the bit
// histories of the 15 nodes of a 4-bit binary tree. A context that finds no
// slot with its check byte in its line takes the slot with the least
// history at its first node.
struct HashTable {
    std::unique_ptr<uint8_t[], FreeDeleter> raw;
    uint8_t* lines = nullptr;
    uint64_t line_count = 0;

    void init(uint64_t count) {
        line_count = count;
        raw = zeroed<uint8_t>(count * 64 + 64);
        const uintptr_t a = reinterpret_cast<uintptr_t>(raw.get());
        lines = raw.get() + ((64 - (a & 63)) & 63);
    }

    uint8_t* line_of(uint64_t h) const { return lines + (((h >> 32) * line_count) >> 32) * 64; }
    void prefetch(uint64_t h) const { __builtin_prefetch(line_of(h)); }

    // The slot of `h`, or null.
    const uint8_t* existing(uint64_t h) const {
        const uint8_t* line = line_of(h);
        const uint8_t check = static_cast<uint8_t>(h);
        for (int s = 0; s < 4; ++s)
            if (line[s * 16] == check) return line + s * 16;
        return nullptr;
    }

    // The slot of `h`, taken anew (and `fresh` set) when absent; a new slot
    // starts as a copy of `h`'s slot in `base` when that has one.
    uint8_t* find(uint64_t h, bool& fresh, const HashTable* base) {
        fresh = false;
        uint8_t* line = line_of(h);
        const uint8_t check = static_cast<uint8_t>(h);
        for (int s = 0; s < 4; ++s)
            if (line[s * 16] == check) return line + s * 16;
        const uint8_t* primed = base ? base->existing(h) : nullptr;
        int best = 0, best_weight = 1 << 30;
        for (int s = 0; s < 4; ++s) {
            const int st = line[s * 16 + 1];
            const int weight = hist_zeros(st) + hist_ones(st);
            if (weight < best_weight) best_weight = weight, best = s;
        }
        uint8_t* slot = line + best * 16;
        if (primed) {
            std::memcpy(slot, primed, 16);
            return slot;
        }
        fresh = true;
        std::memset(slot, 0, 16);
        slot[0] = check;
        return slot;
    }
};

// ---------------------------------------------------------------- mixing
constexpr int CONTEXTS = 11;
constexpr int INPUTS = CONTEXTS + 4;  // + match (2), order 0, bias
// The contexts that keep no second half for a context met the first time:
// the 16 bytes before and the word pair (measured: the other contexts lose
// more than the room gives).
constexpr bool spares_room(int i) { return i == 10 || i == 6; }

// The weight sets of all four mixers, laid out in the order a text first
// chooses them, in memory that is not written before: only the sets a text
// uses become resident, however their indexes scatter, and with one pool
// for the four mixers no partly used page is paid for four times.
struct WeightPool {
    std::unique_ptr<int32_t[]> weights;  // uninitialised: a set is written when first chosen
    uint32_t placed = 0;

    // One weight more than the sets hold: a kernel may read one past the last set.
    void init(size_t sets) { weights = std::make_unique_for_overwrite<int32_t[]>(sets * INPUTS + 1); }
    int32_t* at(uint32_t k) const { return weights.get() + static_cast<size_t>(k - 1) * INPUTS; }
};

// Weight sets start at `start` when first chosen, or as the primed model's
// set when that has one (copied then, so a primed call pays only for the
// sets its text uses).
struct Mixer {
    WeightPool* pool = nullptr;
    ZeroedArray<uint16_t> place;  // per set: 1 + its place in the pool, or 0 before its first use
    const Mixer* base = nullptr;
    int32_t start = 0;
    int out = 0;  // the last dot product, a logit

    void init(WeightPool& weights, int sets, int32_t start_weight, const Mixer* primed) {
        pool = &weights;
        place = ZeroedArray<uint16_t>(static_cast<size_t>(sets));
        start = start_weight;
        base = primed;
    }
    const int32_t* existing(size_t chosen) const {
        const uint16_t k = place[chosen];
        return k ? pool->at(k) : nullptr;
    }
    // The set of `chosen`, placed and started when first chosen.
    int32_t* choose(int chosen) {
        uint16_t& k = place[static_cast<size_t>(chosen)];
        if (k) return pool->at(k);
        k = static_cast<uint16_t>(++pool->placed);
        int32_t* set = pool->at(k);
        set[INPUTS] = 0;  // what a kernel reads past this set, until the next set is placed there
        const int32_t* primed = base ? base->existing(static_cast<size_t>(chosen)) : nullptr;
        if (primed)
            std::memcpy(set, primed, INPUTS * sizeof(int32_t));
        else
            std::fill(set, set + INPUTS, start);
        return set;
    }
    int take(int64_t sum) {
        out = std::clamp(static_cast<int>(sum >> 16), -2047, 2047);
        return out;
    }
    int error(int y) const { return ((y << 12) - squash(out)) * MIX_MIXER_RATE; }
};

// The four mixers' dot products and weight updates over the same inputs, in
// one call each. The inputs are padded to 16 with a zero, so that a kernel
// may read a 16th weight (the next set's first, or the pool's padding) and
// add nothing for it. Every kernel computes the same integers.
constexpr int MIXERS = 4;
constexpr int PADDED_INPUTS = 16;
using Sets = std::array<int32_t*, MIXERS>;

struct MixerKernels {
    void (*dot)(const int* x, const Sets& sets, int64_t* sums);
    void (*train)(const int* x, const Sets& sets, const int* errors);
};

void dot_plain(const int* x, const Sets& sets, int64_t* sums) {
    for (int m = 0; m < MIXERS; ++m) {
        int64_t sum = 0;
        for (int i = 0; i < INPUTS; ++i) sum += static_cast<int64_t>(x[i]) * sets[m][i];
        sums[m] = sum;
    }
}
void train_plain(const int* x, const Sets& sets, const int* errors) {
    for (int m = 0; m < MIXERS; ++m)
        for (int i = 0; i < INPUTS; ++i) sets[m][i] += (x[i] * errors[m]) >> 14;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSIK_MIX_AVX2 1
// AVX2: products of 32-bit lanes into 64 bits (even lanes, then odd lanes
// shifted down), and the updates with 32-bit products as the plain loop
// makes them (input times error fits in 32 bits).
__attribute__((target("avx2"))) void dot_avx2(const int* x, const Sets& sets, int64_t* sums) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8));
    const __m256i x0_odd = _mm256_srli_epi64(x0, 32), x1_odd = _mm256_srli_epi64(x1, 32);
    for (int m = 0; m < MIXERS; ++m) {
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sets[m]));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sets[m] + 8));
        __m256i s = _mm256_add_epi64(_mm256_mul_epi32(x0, w0), _mm256_mul_epi32(x1, w1));
        s = _mm256_add_epi64(s, _mm256_mul_epi32(x0_odd, _mm256_srli_epi64(w0, 32)));
        s = _mm256_add_epi64(s, _mm256_mul_epi32(x1_odd, _mm256_srli_epi64(w1, 32)));
        __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
        t = _mm_add_epi64(t, _mm_unpackhi_epi64(t, t));
        sums[m] = _mm_cvtsi128_si64(t);
    }
}
__attribute__((target("avx2"))) void train_avx2(const int* x, const Sets& sets, const int* errors) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8));
    const __m256i first7 = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0);
    for (int m = 0; m < MIXERS; ++m) {
        const __m256i e = _mm256_set1_epi32(errors[m]);
        __m256i* w0p = reinterpret_cast<__m256i*>(sets[m]);
        int* w1p = reinterpret_cast<int*>(sets[m] + 8);
        const __m256i w0 = _mm256_loadu_si256(w0p);
        const __m256i w1 = _mm256_maskload_epi32(w1p, first7);
        _mm256_storeu_si256(w0p, _mm256_add_epi32(w0, _mm256_srai_epi32(_mm256_mullo_epi32(x0, e), 14)));
        _mm256_maskstore_epi32(w1p, first7, _mm256_add_epi32(w1, _mm256_srai_epi32(_mm256_mullo_epi32(x1, e), 14)));
    }
}
#endif

const MixerKernels& mixer_kernels() {
    static const MixerKernels kernels = [] {
#ifdef TESSIK_MIX_AVX2
        if (__builtin_cpu_supports("avx2") && !std::getenv("TESSIK_MIX_PLAIN"))
            return MixerKernels{dot_avx2, train_avx2};
#endif
        return MixerKernels{dot_plain, train_plain};
    }();
    return kernels;
}

// The final mixer of the four mixers' outputs.
struct Mixer2 {
    int32_t w[5] = {16384, 16384, 16384, 16384, 0};
    int x[5] = {0, 0, 0, 0, 256};
    int out = 0;
    int dot(int a, int b, int c, int d) {
        x[0] = a, x[1] = b, x[2] = c, x[3] = d;
        int64_t sum = 0;
        for (int i = 0; i < 5; ++i) sum += static_cast<int64_t>(x[i]) * w[i];
        out = std::clamp(static_cast<int>(sum >> 16), -2047, 2047);
        return out;
    }
    void train(int y) {
        const int err = ((y << 12) - squash(out)) * 3;
        for (int i = 0; i < 5; ++i) w[i] += (x[i] * err) >> 14;
    }
};

// SSE: a probability refined by a context, on 33 points of its logit. A
// context's points start on the logistic curve when first used, or as the
// primed model's points for it when that has used them (copied then, so a
// primed call pays only for the contexts its text meets). Points are laid
// out in the order a text first meets their contexts, in memory not written
// before, so that contexts a text never meets stay out of memory.
struct Apm {
    std::unique_ptr<uint16_t[]> t;  // uninitialised: a context's points are written when first met
    ZeroedArray<uint32_t> place;    // per context: 1 + its place in `t`, or 0 before its first use
    uint32_t placed = 0;
    const Apm* base = nullptr;
    int index = 0;

    void init(size_t contexts, const Apm* primed = nullptr) {
        t = std::make_unique_for_overwrite<uint16_t[]>(contexts * 33);
        place = ZeroedArray<uint32_t>(contexts);
        base = primed;
    }
    const uint16_t* existing(size_t cx) const {
        const uint32_t k = place[cx];
        return k ? &t[static_cast<size_t>(k - 1) * 33] : nullptr;
    }
    int p(int logit, size_t cx) {
        uint32_t& k = place[cx];
        if (!k) {
            k = ++placed;
            uint16_t* points = &t[static_cast<size_t>(k - 1) * 33];
            const uint16_t* primed = base ? base->existing(cx) : nullptr;
            if (primed)
                std::memcpy(points, primed, 33 * sizeof(uint16_t));
            else
                for (int j = 0; j < 33; ++j) points[j] = static_cast<uint16_t>(squash((j - 16) * 128) * 16);
        }
        const int pos = (logit + 2048) * 32;
        const int w = pos & 4095;
        index = static_cast<int>((k - 1) * 33) + (pos >> 12);
        const int r = (t[index] * (4096 - w) + t[index + 1] * w) >> 16;
        if (w >= 2048) ++index;
        return r;
    }
    void update(int y) {
        const int target = y ? 65535 : 0;
        t[index] = static_cast<uint16_t>(t[index] + ((target - t[index]) >> MIX_APM_RATE));
    }
};

// The match model's table of earlier positions (0: none yet). While every
// position fits in 24 bits, an entry takes three bytes instead of four: the
// same values in three quarters of the memory.
struct MatchTable {
    std::unique_ptr<uint8_t[], FreeDeleter> bytes;
    size_t width = 4;

    static size_t width_for(uint64_t length) { return length < (1u << 24) ? 3 : 4; }
    void init(size_t entries, uint64_t length) {
        width = width_for(length);
        bytes = zeroed<uint8_t>(entries * width);
    }
    uint32_t get(size_t i) const {
        const uint8_t* e = &bytes[i * width];
        uint32_t v = e[0] | static_cast<uint32_t>(e[1]) << 8 | static_cast<uint32_t>(e[2]) << 16;
        if (width == 4) v |= static_cast<uint32_t>(e[3]) << 24;
        return v;
    }
    void put(size_t i, uint32_t v) {
        uint8_t* e = &bytes[i * width];
        e[0] = static_cast<uint8_t>(v), e[1] = static_cast<uint8_t>(v >> 8), e[2] = static_cast<uint8_t>(v >> 16);
        if (width == 4) e[3] = static_cast<uint8_t>(v >> 24);
    }
};

int byte_kind(int c) {
    if ((c | 32) >= 'a' && (c | 32) <= 'z') return 0;
    if (c >= '0' && c <= '9') return 1;
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') return 2;
    if (c >= 0x80) return 3;
    return 4;
}
constexpr int BYTE_KINDS = 5;

bool is_word_byte(int c) { return ((c | 32) >= 'a' && (c | 32) <= 'z') || c >= 0x80; }

uint64_t table_lines(uint64_t length) {
    return std::clamp<uint64_t>(length * MIX_TABLE_BYTES_PER_BYTE / 64, MIX_MIN_TABLE_LINES, MIX_MAX_TABLE_LINES);
}
int match_bits(uint64_t length) {
    int bits = MIX_MATCH_MIN_BITS;
    while (bits < MIX_MATCH_MAX_BITS && (1ull << (bits + 1)) * MIX_MATCH_BYTES_PER_ENTRY <= length) ++bits;
    return bits;
}
// The byte before keeps 8 - apm_shift high bits in the second SSE stage.
int apm_shift(uint64_t length) {
    int shift = 0;
    while (shift < 8 &&
           (256ull * (256 >> shift) * 33 * 2) > std::max<uint64_t>(length / MIX_APM_INPUT_BYTES_PER_BYTE, 1 << 16))
        ++shift;
    return shift;
}

// ---------------------------------------------------------------- the model
struct Model {
    const uint8_t* text = nullptr;  // the bytes coded so far (at least `pos` of them)
    uint64_t pos = 0;
    int c0 = 1;      // the bits of the current byte so far, after a leading one
    int bit = 0;     // how many of them
    int node = 1;    // the node in the current half byte's slot
    uint64_t last = 0;  // the bytes before, the newest in the low byte
    uint64_t word0 = 0, word1 = 0;
    uint64_t line_start = 0, prev_line_start = 0;

    HashTable table;
    const HashTable* base = nullptr;  // the primed model's table, read only
    std::array<uint64_t, CONTEXTS> ctx{};
    std::array<uint8_t*, CONTEXTS> slot{};
    std::array<bool, CONTEXTS> fresh{};
    std::array<std::array<uint64_t, CONTEXTS>, 2> half_ahead{};  // the second half's slot hashes for each next bit
    std::array<std::array<uint8_t, 16>, CONTEXTS> scratch{};
    std::array<std::array<uint32_t, 256>, CONTEXTS> state_map{};
    std::array<uint32_t, 256> order0{};

    MatchTable match_table;
    int match_shift = 0;
    uint64_t match_ptr = 0;
    int match_len = 0;
    int match_byte = 0;
    int match_cx = -1;
    std::array<uint32_t, 64> match_map{};

    std::array<int, PADDED_INPUTS> x{};  // the inputs; the last stays 0
    const MixerKernels& kernels = mixer_kernels();
    Sets sets{};
    WeightPool weights;
    Mixer mixer_bits, mixer_kind, mixer_byte, mixer_hit;
    Mixer2 final_mixer;
    Apm apm1, apm2;
    uint64_t apm2_contexts = 0;
    uint64_t apm2_base = 0;  // the hash of the two bytes before, for the order-2 SSE stage
    int apm_cut = 0;
    int pr = 2048, pr_apm1 = 2048;

    // A model for a text of `length` bytes; with `primed`, one that starts
    // from the statistics of that model (which must outlive this one): its
    // maps copied, its weight sets, SSE contexts and context slots copied
    // into this model's own as the text first meets them.
    Model(uint64_t length, const Model* primed) {
        table.init(table_lines(length));
        const int bits = match_bits(length);
        match_table.init(size_t{1} << bits, length);
        match_shift = 64 - bits;
        if (primed) {
            base = &primed->table;
            state_map = primed->state_map;
            order0 = primed->order0;
            match_map = primed->match_map;
            init_mixers(primed);
            final_mixer = primed->final_mixer;
            apm_cut = primed->apm_cut;
            apm2_contexts = primed->apm2_contexts;
            apm1.init(256 * static_cast<size_t>(256 >> apm_cut), &primed->apm1);
            apm2.init(apm2_contexts, &primed->apm2);
            set_contexts();
            return;
        }
        for (auto& m : state_map)
            for (int s = 0; s < 256; ++s) m[s] = start_prob(hist_ones(s), hist_zeros(s) + hist_ones(s));
        order0.fill(start_prob(0, 0));
        match_map.fill(start_prob(0, 0));
        for (int i = 0; i < 32; ++i) match_map[2 * i + 1] = start_prob(i + 1, i + 1);
        for (int i = 0; i < 32; ++i) match_map[2 * i] = start_prob(0, i + 1);
        init_mixers(nullptr);
        apm_cut = apm_shift(length);
        apm1.init(256 * static_cast<size_t>(256 >> apm_cut));
        apm2_contexts = 256ull * (256 >> apm_cut);
        apm2.init(apm2_contexts);
        set_contexts();
    }

    void init_mixers(const Model* primed) {
        constexpr int bits_sets = 256 * 3, kind_sets = 4 * BYTE_KINDS * BYTE_KINDS * 8, byte_sets = 256 * 8,
                      hit_sets = 128 * 8;
        static_assert(bits_sets + kind_sets + byte_sets + hit_sets < 65536, "a set's place fits in 16 bits");
        weights.init(bits_sets + kind_sets + byte_sets + hit_sets);
        mixer_bits.init(weights, bits_sets, MIX_MIXER_START_WEIGHT, primed ? &primed->mixer_bits : nullptr);
        mixer_kind.init(weights, kind_sets, MIX_MIXER_START_WEIGHT, primed ? &primed->mixer_kind : nullptr);
        mixer_byte.init(weights, byte_sets, MIX_MIXER_START_WEIGHT, primed ? &primed->mixer_byte : nullptr);
        mixer_hit.init(weights, hit_sets, MIX_MIXER_START_WEIGHT, primed ? &primed->mixer_hit : nullptr);
    }

    // The line of a slot about to be looked up, and the primer's line that a
    // miss would copy from.
    void prefetch_slot(uint64_t h) const {
        table.prefetch(h);
        if (base) base->prefetch(h);
    }

    // Lengths up to 15 one by one, then in steps of 16 up to 255.
    int match_bucket() const { return std::min(31, match_len < 16 ? match_len : 15 + (match_len >> 4)); }

    int predict() {
        for (int i = 0; i < CONTEXTS; ++i) x[i] = STRETCH[prob12(state_map[i][slot[i][node]])];
        if (match_len > 0 && ((match_byte | 256) >> (8 - bit)) == c0) {
            const int expected = (match_byte >> (7 - bit)) & 1;
            match_cx = match_bucket() * 2 + expected;
            x[CONTEXTS] = STRETCH[prob12(match_map[match_cx])];
            const int strength = std::min(match_len, 64) * 32;
            x[CONTEXTS + 1] = expected ? strength : -strength;
        } else {
            match_cx = -1;
            x[CONTEXTS] = x[CONTEXTS + 1] = 0;
        }
        x[CONTEXTS + 2] = STRETCH[prob12(order0[c0])];
        x[CONTEXTS + 3] = 256;

        const int len_class = match_len == 0 ? 0 : match_len < 16 ? 1 : match_len < 32 ? 2 : 3;
        const int kinds =
            byte_kind(static_cast<int>(last & 255)) * BYTE_KINDS + byte_kind(static_cast<int>((last >> 8) & 255));
        // Which of the byte and word contexts have seen this bit position.
        int hit = 0;
        for (int i : {1, 2, 3, 4, 10, 5, 6}) hit = hit * 2 + (slot[i][node] != 0);
        sets = {mixer_bits.choose(c0 + 256 * (match_cx < 0 ? 0 : 1 + (match_cx & 1))),
                mixer_kind.choose((len_class * BYTE_KINDS * BYTE_KINDS + kinds) * 8 + bit),
                mixer_byte.choose(static_cast<int>(last & 255) * 8 + bit), mixer_hit.choose(hit * 8 + bit)};
        int64_t sums[MIXERS];
        kernels.dot(x.data(), sets, sums);
        const int logit = final_mixer.dot(mixer_bits.take(sums[0]), mixer_kind.take(sums[1]), mixer_byte.take(sums[2]),
                                          mixer_hit.take(sums[3]));
        pr = squash(logit);
        pr_apm1 = apm1.p(logit, static_cast<size_t>(c0) | (((last & 255) >> apm_cut) << 8));
        const uint64_t h2 = (apm2_base + static_cast<uint64_t>(c0) * 0x9E3779B97F4A7C15ull) >> 32;
        const int pr_apm2 = apm2.p(logit, static_cast<size_t>((h2 * apm2_contexts) >> 32));
        const int p = (pr + pr_apm1 + 2 * pr_apm2 + 2) >> 2;
        return std::clamp(p, 1, 4095);
    }

    void update(int y) {
        for (int i = 0; i < CONTEXTS; ++i) {
            uint8_t& s = slot[i][node];
            adapt(state_map[i][s], y, MIX_STATE_MAP_LIMIT);
            s = NEXT_STATE[s][y];
        }
        if (match_cx >= 0) adapt(match_map[match_cx], y, 1023);
        adapt(order0[c0], y, 255);
        const int errors[MIXERS] = {mixer_bits.error(y), mixer_kind.error(y), mixer_byte.error(y), mixer_hit.error(y)};
        kernels.train(x.data(), sets, errors);
        final_mixer.train(y);
        apm1.update(y);
        apm2.update(y);

        c0 = c0 * 2 + y;
        node = node * 2 + y;
        ++bit;
        if (bit == 3) {
            // The second half's slots: both candidates' lines asked for a bit
            // ahead, so that their cache misses overlap the last bit's work.
            for (int b = 0; b < 2; ++b)
                for (int i = 0; i < CONTEXTS; ++i) {
                    half_ahead[b][i] = hash64(ctx[i] + static_cast<uint64_t>(c0 * 2 + b), 99);
                    if (!fresh[i]) prefetch_slot(half_ahead[b][i]);
                }
        } else if (bit == 4) {
            // A context met for the first time keeps no second half: most
            // never come back, and their room is worth more to the others.
            const std::array<uint64_t, CONTEXTS>& h = half_ahead[c0 & 1];
            for (int i = 0; i < CONTEXTS; ++i) {
                if (fresh[i]) {
                    std::memset(scratch[i].data(), 0, 16);
                    slot[i] = scratch[i].data();
                } else {
                    bool unused;
                    slot[i] = table.find(h[i], unused, base);
                }
            }
            node = 1;
        } else if (bit == 8) {
            byte_done(c0 & 255);
        }
    }

    void byte_done(int c) {
        c0 = 1, bit = 0, node = 1;
        if (match_len > 0) {
            if (text[match_ptr] == c) {
                match_len = std::min(match_len + 1, 65535);
                ++match_ptr;
            } else {
                match_len = 0;
            }
        }
        ++pos;
        last = (last << 8) | static_cast<uint64_t>(c);
        if (c == '\n') prev_line_start = line_start, line_start = pos;
        if (is_word_byte(c)) {
            word0 = (word0 + static_cast<uint64_t>((c | 32) + 1)) * 0x2F0F3A5B1ull;
        } else if (word0 != 0) {
            word1 = word0;
            word0 = 0;
        }
        if (pos >= static_cast<uint64_t>(MIX_MATCH_MIN)) {
            const uint64_t h = ((last & ((1ull << (8 * MIX_MATCH_MIN)) - 1)) * 0x9E3779B97F4A7C15ull) >> match_shift;
            if (match_len == 0) {
                const uint64_t cand = match_table.get(h);
                if (cand > 0) {
                    int k = 0;
                    while (k < 32 && static_cast<uint64_t>(k) < cand && text[cand - 1 - k] == text[pos - 1 - k]) ++k;
                    if (k >= MIX_MATCH_MIN) match_len = k, match_ptr = cand;
                }
            }
            match_table.put(h, static_cast<uint32_t>(pos));
        }
        match_byte = match_len > 0 ? text[match_ptr] : 0;
        set_contexts();
    }

    // The 16 bytes before, or fewer at the start.
    uint64_t long_context() const {
        if (pos < 16) return last ^ (pos << 56);
        return hash64(load_le64(text + pos - 16), 77) ^ load_le64(text + pos - 8);
    }

    // Eight bytes as a little-endian number, so that every machine hashes the
    // same context (the stream depends on it).
    static uint64_t load_le64(const uint8_t* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        return v;
    }

    void set_contexts() {
        const uint64_t col = pos - line_start;
        const uint64_t above_at = prev_line_start + col;
        const uint64_t above = above_at < line_start ? text[above_at] : 0;
        const uint64_t c1 = last & 255;
        apm2_base = hash64(last & 0xFFFF, 5);
        const uint64_t v[CONTEXTS] = {
            c1,
            last & 0xFFFF,
            last & 0xFFFFFF,
            last & 0xFFFFFFFF,
            last & 0xFFFFFFFFFFFF,
            word0 ^ (c1 << 56),
            word0 + word1 * 0x6A09E667F3BCC909ull,
            above | (c1 << 8),
            above | (std::min<uint64_t>(col, 255) << 8),
            (last >> 8) & 0xFFFF,
            long_context(),
        };
        for (int i = 0; i < CONTEXTS; ++i) {
            ctx[i] = hash64(v[i], static_cast<uint64_t>(i));
            table.prefetch(ctx[i]);
        }
        for (int i = 0; i < CONTEXTS; ++i) {
            bool is_new;
            slot[i] = table.find(ctx[i], is_new, base);
            fresh[i] = is_new && spares_room(i);
        }
    }
};

// ---------------------------------------------------------------- the coder
// The shortest value in [low, high] (the decoder reads missing bytes as
// zero): its byte count, 0 to 4, and the value.
struct Tail {
    int bytes;
    uint64_t value;
};

Tail final_value(uint32_t low, uint32_t high) {
    for (int k = 0; k < 4; ++k) {
        const uint64_t unit = 1ull << (32 - 8 * k);
        const uint64_t v = (static_cast<uint64_t>(low) + unit - 1) / unit * unit;
        if (v <= high) return {k, v};
    }
    return {4, low};
}

// A carry-less binary arithmetic coder over 32 bits: the interval [low,
// high] narrows with each bit and its leading bytes leave as soon as they
// agree.
struct Encoder {
    std::vector<uint8_t>& out;
    uint32_t low = 0, high = 0xFFFFFFFF;

    void code(int y, int p) {
        const uint32_t mid =
            low + static_cast<uint32_t>((static_cast<uint64_t>(high - low) * static_cast<uint32_t>(p)) >> 12);
        if (y)
            high = mid;
        else
            low = mid + 1;
        while (((low ^ high) & 0xFF000000) == 0) {
            out.push_back(static_cast<uint8_t>(high >> 24));
            low <<= 8;
            high = (high << 8) | 255;
        }
    }
    void flush() {
        const Tail t = final_value(low, high);
        for (int i = 0; i < t.bytes; ++i) out.push_back(static_cast<uint8_t>(t.value >> (24 - 8 * i)));
    }
};

struct Decoder {
    const uint8_t* in;
    const uint8_t* end;
    uint32_t low = 0, high = 0xFFFFFFFF, x = 0;
    int missing = 0;  // bytes read past the end (as zeros)
    uint64_t shifts = 0;  // bytes the encoder wrote before its last flush

    Decoder(const uint8_t* begin, const uint8_t* stop) : in(begin), end(stop) {
        for (int i = 0; i < 4; ++i) x = (x << 8) | next();
    }
    uint32_t next() {
        if (in < end) return *in++;
        // The encoder's last flush leaves at most four bytes for the decoder
        // to supply; a fifth means the stream was cut short.
        if (++missing > 4) throw TruncatedDataError("mix stream ends early");
        return 0;
    }
    int code(int p) {
        const uint32_t mid =
            low + static_cast<uint32_t>((static_cast<uint64_t>(high - low) * static_cast<uint32_t>(p)) >> 12);
        const int y = x <= mid;
        if (y)
            high = mid;
        else
            low = mid + 1;
        while (((low ^ high) & 0xFF000000) == 0) {
            low <<= 8;
            high = (high << 8) | 255;
            x = (x << 8) | next();
            ++shifts;
        }
        return y;
    }
};

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 128) {
        out.push_back(static_cast<uint8_t>(v | 128));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

uint64_t get_varint(const uint8_t*& p, const uint8_t* end) {
    uint64_t v = 0;
    for (int shift = 0; shift < 63; shift += 7) {
        if (p == end) throw TruncatedDataError("mix stream: truncated length");
        const uint8_t b = *p++;
        if (b == 0 && shift > 0) throw CorruptDataError("mix stream: overlong length");
        v |= static_cast<uint64_t>(b & 127) << shift;
        if (b < 128) return v;
    }
    throw CorruptDataError("mix stream: length too long");
}

}  // namespace

struct MixPriming {
    std::unique_ptr<Model> model;
    uint64_t primer_length = 0;
};

std::shared_ptr<const MixPriming> make_mix_priming(std::string_view primer) {
    if (primer.size() > MIX_MAX_PRIMER) primer = primer.substr(primer.size() - MIX_MAX_PRIMER);
    auto priming = std::make_shared<MixPriming>();
    priming->primer_length = primer.size();
    priming->model = std::make_unique<Model>(std::max<uint64_t>(primer.size(), 1), nullptr);
    Model& m = *priming->model;
    m.text = reinterpret_cast<const uint8_t*>(primer.data());
    for (const char ch : primer) {
        const int c = static_cast<uint8_t>(ch);
        for (int i = 7; i >= 0; --i) {
            m.predict();
            m.update((c >> i) & 1);
        }
    }
    // The primer's own positions mean nothing to the texts that follow.
    m.text = nullptr;
    return priming;
}

std::string embedded_mix_primer() {
    std::string out;
    for (std::string_view chunk : EMBEDDED_MIX_PRIMER_CHUNKS) out += chunk;
    return out;
}

const MixPriming* builtin_mix_priming() {
    // Built once per process, on the first short text; a function-local
    // static is initialised by one thread while the others wait.
    static const std::shared_ptr<const MixPriming> priming =
        EMBEDDED_MIX_PRIMER_CHUNKS.size() == 1 && EMBEDDED_MIX_PRIMER_CHUNKS[0].empty()
            ? nullptr
            : make_mix_priming(embedded_mix_primer());
    return priming.get();
}

size_t mix_state_bytes(uint64_t length) {
    const int cut = apm_shift(length);
    return static_cast<size_t>(table_lines(length) * 64 + (MatchTable::width_for(length) << match_bits(length)) +
                               2 * 256ull * (256 >> cut) * 33 * 2);
}

std::vector<uint8_t> compress_mix(std::string_view text, const MixPriming* priming) {
    std::vector<uint8_t> out;
    if (text.empty()) return out;
    if (text.size() > MIX_MAX_LENGTH) throw LimitError("mix method: text too long");
    uint8_t flags = priming ? MIX_FLAGS_PRIMED : MIX_FLAGS_UNPRIMED;
    if (!priming && text.size() <= MIX_PRIME_LIMIT && (priming = builtin_mix_priming())) flags = MIX_FLAGS_BUILT_IN;
    put_varint(out, text.size());
    out.push_back(flags);
    out.reserve(out.size() + text.size() / 3 + 16);
    auto model = std::make_unique<Model>(text.size(), priming ? priming->model.get() : nullptr);
    model->text = reinterpret_cast<const uint8_t*>(text.data());
    Encoder enc{out};
    for (const char ch : text) {
        const int c = static_cast<uint8_t>(ch);
        for (int i = 7; i >= 0; --i) {
            const int y = (c >> i) & 1;
            enc.code(y, model->predict());
            model->update(y);
        }
    }
    enc.flush();
    return out;
}

std::string decompress_mix(std::string_view packed, size_t max_length, const MixPriming* priming) {
    std::string out;
    if (packed.empty()) return out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(packed.data());
    const uint8_t* end = p + packed.size();
    const uint64_t length = get_varint(p, end);
    if (length == 0 || length > MIX_MAX_LENGTH) throw CorruptDataError("mix stream: bad length");
    if (length > max_length) throw LimitError("mix stream: text longer than max_length");
    if (p == end) throw TruncatedDataError("mix stream: truncated header");
    const uint8_t flags = *p++;
    if (flags != MIX_FLAGS_UNPRIMED && flags != MIX_FLAGS_PRIMED && flags != MIX_FLAGS_BUILT_IN)
        throw CorruptDataError("mix stream: unknown flags");
    if (flags == MIX_FLAGS_PRIMED && !priming)
        throw CorruptDataError("mix stream: primed by a trained codec, which must decode it");
    if (flags == MIX_FLAGS_BUILT_IN) {
        priming = builtin_mix_priming();
        if (!priming) throw CorruptDataError("mix stream: primed by a built-in primer this build lacks");
    }
    // Reserve only what the stream can plausibly hold; the string grows past
    // that when the text really is that redundant.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(length, 64 * packed.size() + 4096)));
    auto model = std::make_unique<Model>(length, flags == MIX_FLAGS_UNPRIMED ? nullptr : priming->model.get());
    const uint8_t* const coded = p;
    Decoder dec(p, end);
    for (uint64_t n = 0; n < length; ++n) {
        for (int i = 0; i < 7; ++i) model->update(dec.code(model->predict()));
        const int y = dec.code(model->predict());
        out.push_back(static_cast<char>(((model->c0 << 1) | y) & 255));
        model->text = reinterpret_cast<const uint8_t*>(out.data());
        model->update(y);
    }
    // The stream must end exactly as the encoder ends it, with the shortest
    // value of the final interval: nothing can be appended or cut unnoticed.
    const Tail t = final_value(dec.low, dec.high);
    bool exact = static_cast<uint64_t>(end - coded) == dec.shifts + static_cast<uint64_t>(t.bytes);
    for (int i = 0; exact && i < t.bytes; ++i)
        exact = end[i - t.bytes] == static_cast<uint8_t>(t.value >> (24 - 8 * i));
    if (!exact) throw CorruptDataError("mix stream: does not end where its coder ends");
    return out;
}

}  // namespace tessik
