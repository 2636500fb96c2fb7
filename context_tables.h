// The context method's priming statistics: the tables every call starts
// from (immutable, shared by any number of calls), how they are read,
// written and counted from a corpus. Layout in FORMAT.md; its constants in
// format.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format.h"
#include "vocab.h"

namespace tessik {

// Open-addressing map from a key to a 32-bit value (linear probing, never
// more than half full). Key and value share a slot, so a probe that finds
// its key touches one cache line. The slot type gives the key: it has
// Key, key(), holds(key), make(key, value) and `value` (value + 1; 0 marks
// an empty slot).
template <class Slot>
struct OpenTable {
    using Key = typename Slot::Key;
    std::vector<Slot> slots;
    size_t count = 0;

    // The value of `key`, or -1.
    int64_t find(Key key) const {
        if (slots.empty()) return -1;
        const size_t mask = slots.size() - 1;
        for (size_t i = mix64(key) & mask;; i = (i + 1) & mask) {
            const Slot& s = slots[i];
            if (s.value == 0) return -1;
            if (s.holds(key)) return s.value - 1;
        }
    }

    // The value of `key`, inserting `value` when absent (then `added` is set).
    uint32_t insert(Key key, uint32_t value, bool& added) {
        if (2 * (count + 1) + 2 > slots.size()) reserve(std::max<size_t>(count + 1, slots.size()));
        const size_t mask = slots.size() - 1;
        size_t i = mix64(key) & mask;
        for (; slots[i].value != 0; i = (i + 1) & mask) {
            if (slots[i].holds(key)) {
                added = false;
                return slots[i].value - 1;
            }
        }
        slots[i] = Slot::make(key, value);
        ++count;
        added = true;
        return value;
    }

    void reserve(size_t n) {
        size_t capacity = 16;
        while (capacity < 2 * n + 2) capacity <<= 1;
        if (capacity <= slots.size()) return;
        std::vector<Slot> old(capacity);
        old.swap(slots);
        const size_t mask = capacity - 1;
        for (const Slot& s : old) {
            if (s.value == 0) continue;
            size_t i = mix64(s.key()) & mask;
            while (slots[i].value != 0) i = (i + 1) & mask;
            slots[i] = s;
        }
    }
};

// A 64-bit key in two halves, so the slot (12 bytes) needs no padding.
struct WideKeySlot {
    using Key = uint64_t;
    uint32_t key_low = 0, key_high = 0;
    uint32_t value = 0;

    Key key() const { return (static_cast<uint64_t>(key_high) << 32) | key_low; }
    bool holds(Key k) const {
        return key_low == static_cast<uint32_t>(k) && key_high == static_cast<uint32_t>(k >> 32);
    }
    static WideKeySlot make(Key k, uint32_t v) {
        return {static_cast<uint32_t>(k), static_cast<uint32_t>(k >> 32), v + 1};
    }
};
using KeyTable = OpenTable<WideKeySlot>;

struct PrimedEntry {
    uint32_t sym;
    uint32_t count;
};

// No primed context.
constexpr uint32_t NONE_CONTEXT = UINT32_MAX;

struct PrimedContext {
    uint32_t first;   // index of its first entry
    uint32_t size;    // entries, largest count first
    uint32_t escape;  // escape count: distinct successors plus the pruned mass
    uint32_t sum;     // of the counts
};

struct ContextTables {
    // Word symbols 0..vocab_size-1 are vocabulary entries; vocab_size is the
    // start of a text (and, while counting, of a line); then come the extra
    // keys (frequent tokens outside the vocabulary: punctuation, numbers,
    // names), most frequent first.
    uint32_t vocab_size = 0;
    uint64_t vocab_hash = 0;
    std::vector<std::string> extra_keys;
    std::unordered_map<std::string, uint32_t> extra_index;  // key -> position in extra_keys
    std::vector<std::string> spacings;  // the primed spacing alphabet, most frequent first
    std::vector<PrimedEntry> entries;
    std::vector<PrimedContext> contexts;
    std::vector<uint32_t> order1_by_symbol;  // previous symbol -> context index, or NONE_CONTEXT
    KeyTable order2;  // (symbol before, previous symbol) -> context index
    // A Bloom filter of the order2 keys (two bits a key, about 14 bits a
    // key): a text's new pairs are mostly absent from the tables, and the
    // filter, unlike the table, stays in the caches.
    std::vector<uint64_t> order2_filter;

    // The hash whose two halves place `key`'s bits in the filter.
    static uint64_t order2_filter_hash(uint64_t key) { return mix64(key ^ GOLDEN_GAMMA); }
    // The two bits of `key` in a filter of mask + 1 bits.
    static std::array<uint64_t, 2> order2_filter_bits(uint64_t key, uint64_t mask) {
        const uint64_t h = order2_filter_hash(key);
        return {h & mask, (h >> 32) & mask};
    }

    bool maybe_order2(uint64_t key) const {
        if (order2_filter.empty()) return false;
        for (uint64_t bit : order2_filter_bits(key, order2_filter.size() * 64 - 1))
            if (!(order2_filter[bit / 64] >> (bit % 64) & 1)) return false;
        return true;
    }
    // Casing counts (lower, capitalized, upper, title) by symbol (vocabulary
    // and extra keys).
    std::vector<std::array<uint8_t, 4>> word_casing;
    // Spacing counts by symbol: pairs (alphabet index, count),
    // those of symbol s at [spacing_first[s], spacing_first[s + 1]).
    std::vector<uint32_t> spacing_first;
    std::vector<std::pair<uint8_t, uint8_t>> spacing_counts;
    std::array<std::array<uint16_t, 4>, ctx::CONTEXT_CASE_CLASSES> casing_by_class{};
    std::array<std::vector<uint16_t>, ctx::CONTEXT_WORD_CLASSES> spacing_by_class;  // by alphabet index
    // Bytes of words outside the vocabulary, by the class of the byte before.
    std::array<std::array<uint16_t, 256>, ctx::CONTEXT_BYTE_CLASSES> raw_bytes{};
    // Vocabulary words met in no context, by index bucket (vocab_bucket).
    std::array<uint16_t, ctx::CONTEXT_INDEX_BUCKETS> index_buckets{};
    std::string serialized;  // the bytes these tables were read from

    // The spacing counts every call starts from, unprimed [0] and primed
    // [1]: counts by class, one row per spacing of the alphabet, their
    // running sums (see the context method's spacing models) and totals.
    // Derived from the fields above once, so a call copies them.
    struct SpacingStart {
        std::vector<std::array<uint32_t, ctx::CONTEXT_WORD_CLASSES>> by_class, cum;
        std::array<uint32_t, ctx::CONTEXT_WORD_CLASSES> totals{};
    };
    std::array<SpacingStart, 2> spacing_start;

    bool primed() const { return !contexts.empty(); }
};

// A hash of the vocabulary entries in index order; tables count symbols of
// one vocabulary and are used only with it.
uint64_t vocabulary_hash(const VocabData& vd);

// Unprimed tables for this vocabulary: the method then adapts from scratch.
ContextTables empty_context_tables(const VocabData& vd);

// The bytes that load_context_tables reads back as `t`: for loaded
// tables, the bytes they were read from.
std::string save_context_tables(const ContextTables& t);

// Reads serialized tables. Tables counted over another vocabulary, tables of
// another layout version, or no bytes at all give empty_context_tables;
// malformed bytes throw AssetError (a std::invalid_argument).
ContextTables load_context_tables(std::string_view bytes, const VocabData& vd);

// How much of the counted statistics the tables keep.
struct ContextPruning {
    uint32_t min_count_order2 = 20;  // successors seen this often in an order-2 context
    uint32_t min_count_order1 = 10;  // ... in an order-1 context
    uint32_t max_successors = 256;   // per context, most frequent first
    uint32_t extra_min_count = 30;   // tokens outside the vocabulary seen this often get a symbol
    uint32_t max_extra_keys = 4000;
    uint32_t word_min_count = 10;    // words seen this often get their own casing and spacing counts
};

// Counts the statistics of `corpus` (every line start counted as a text
// start), prunes them and returns them serialized (save_context_tables).
std::string count_context_tables(std::string_view corpus, const VocabData& vd, const ContextPruning& pruning = {});

// The built-in tables as embedded at build time (may be empty).
std::string embedded_context_tables();
// The word method's built-in tables: the same layout, counted with less
// pruning (assets/word_tables.bin.xz).
std::string embedded_word_tables();

}  // namespace tessik
