// Vocabulary: the word list (a file or the built-in list), merged with three
// small built-in tables, ordered, padded and cut into 32 equal experts.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages.h"

namespace tessik {

// Fast hash for short byte strings (words), mixing eight bytes at a time.
uint64_t hash_bytes(std::string_view s);

// What hash_bytes is made of, for callers that know more about the bytes.
namespace key_hash {
inline constexpr uint64_t K0 = 0xA0761D6478BD642Full, K1 = 0xE7037ED1A0B428DBull, K2 = 0x8EBC6AF09C88C6E3ull;
inline uint64_t mix(uint64_t a, uint64_t b) {
    const __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// hash_bytes(std::string_view(p, n)) for n <= 16 when the 16 bytes from p
// may all be read (the key and whatever follows it): every length's reads
// are made and the right ones picked, with fewer branches on n than
// hash_bytes takes (word lengths are too mixed for them to be predicted).
inline uint64_t short_in_window(const char* p, size_t n) {
    const bool at_least_8 = n >= 8, at_least_4 = n >= 4;
    const uint64_t first8 = load64(p), last8 = load64(p + (at_least_8 ? n - 8 : 0));
    const uint64_t first4 = load32(p), last4 = load32(p + (at_least_4 ? n - 4 : 0));
    const uint64_t three = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
                           (static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8) |
                           static_cast<uint8_t>(p[n ? n - 1 : 0]);
    const uint64_t a = at_least_8 ? first8 : at_least_4 ? first4 : n ? three : 0;
    const uint64_t b = at_least_8 ? last8 : at_least_4 ? last4 : 0;
    return mix(a ^ K1 ^ n, b ^ K0) ^ K2;
}
}  // namespace key_hash

// 2^64 divided by the golden ratio, odd: multiplying by it spreads keys that
// differ in a few bits over the whole word, and adding or xoring it tells
// apart two hashes of the same key.
constexpr uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ull;

// Mixes the bits of a 64-bit key (the finaliser of MurmurHash3), so that keys
// differing in a few bits land in unrelated hash buckets.
inline uint64_t mix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    return k ^ (k >> 33);
}

// Dense ids for distinct byte strings, kept as views into text the caller
// owns: an open-addressing table with linear probing.
// One slot of the open-addressing tables below: the stored item's index plus
// one (0 = empty) beside the upper bits of its hash, so a probe touches one
// cache line before it compares any bytes.
struct HashSlot {
    uint32_t index_plus_one = 0;
    uint32_t tag = 0;
};

struct ViewInterner {
    std::vector<std::string_view> items;  // by id
    PagedVector<HashSlot> slots;          // grown by doubling: the old tables go back to the system
};

// The id of `s`, or -1 when absent.
int64_t find_interned(const ViewInterner& table, std::string_view s);
// Sizes the table for n items, so that filling it never rehashes.
void reserve_interned(ViewInterner& table, size_t n);

// The id of `s`, adding it when new (then `added` is set).
uint32_t intern(ViewInterner& table, std::string_view s, bool& added);
// The same with hash_bytes(s) worked out beforehand, so that a caller that
// needs the hash again (the tokenizer: a word without capitals is its own
// lower-case form, which the vocabulary hashes the same way) hashes once.
uint32_t intern(ViewInterner& table, std::string_view s, uint64_t hash, bool& added);

// Map from vocabulary entry to global index: an open-addressing table with
// linear probing over entries kept in insertion order. Besides lookups it
// keeps small bit filters that let the tokenizer skip most lookups that
// cannot succeed: the first three bytes of every entry of three bytes or
// more, the first word and the first two words of every entry that holds a
// space, and the first two words of every entry of three words or more. The
// filters may say yes for absent keys, never no for present ones.
struct VocabIndex {
    using value_type = std::pair<std::string, int>;

    std::vector<value_type> entries;
    std::vector<HashSlot> slots;
    // By entry: its value, its length and its first bytes in 16 bytes, so
    // that find_value decides a key of up to KEY_HEAD_BYTES bytes (nearly
    // every word) from its slot and this record, without the entry's
    // string: the records take 16 bytes an entry where the entries take 40
    // and more, so more of them stay in the cache.
    struct KeyRecord {
        static constexpr size_t KEY_HEAD_BYTES = 11;
        uint8_t size;                // the key's length, 255 for 255 or more
        char head[KEY_HEAD_BYTES];   // its first bytes
        int32_t value;
    };
    std::vector<KeyRecord> records;
    std::vector<uint64_t> piece_filter;
    std::vector<uint64_t> phrase_head_filter;
    std::vector<uint64_t> phrase_pair_filter;
    std::vector<uint64_t> phrase_triple_filter;
    // Prefixes of 4 to 20 bytes of every entry, by piece_hash (bits), so
    // that a word split can stop growing a piece once nothing starts with it.
    std::vector<uint64_t> piece_prefix_filter;
    // Which single bytes are entries, by bit.
    std::array<uint64_t, 4> one_byte_entries{};

    VocabIndex() = default;
    VocabIndex(std::initializer_list<value_type> init);

    // nullptr when absent, so `find(k) != end()` and `find(k)->second` read
    // as with a standard map.
    const value_type* find(std::string_view key) const;
    const value_type* end() const { return nullptr; }
    // The value of `key`, or nullptr when absent: find(key)->second
    // without reading the entry's string for a short key.
    const int32_t* find_value(std::string_view key) const { return find_value(key, hash_of(key)); }
    // The same with hash_of(key) worked out beforehand, so that a caller
    // can fetch the key's slot and record (below) ahead of the lookup.
    const int32_t* find_value(std::string_view key, uint64_t hash) const;
    static uint64_t hash_of(std::string_view key) { return hash_bytes(key); }
    // Starts fetching the slot where the lookup of a key of this hash begins.
    void prefetch(uint64_t hash) const {
        if (!slots.empty()) __builtin_prefetch(&slots[hash & (slots.size() - 1)]);
    }
    // Once that slot is at hand: starts fetching the record it points to.
    void prefetch_record(uint64_t hash) const {
        if (slots.empty()) return;
        const HashSlot& slot = slots[hash & (slots.size() - 1)];
        if (slot.index_plus_one) __builtin_prefetch(&records[slot.index_plus_one - 1]);
    }
    size_t count(std::string_view key) const { return find(key) ? 1 : 0; }
    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    void reserve(size_t n);
    void insert_or_assign(std::string_view key, int value);

    // May an entry of 3+ bytes start with these three (lower-case) bytes?
    bool may_start_piece(std::string_view three) const;
    // A hash of a byte string grown one byte at a time: piece_hash(s + c)
    // == piece_hash_step(piece_hash(s), c).
    static uint64_t piece_hash_step(uint64_t h, unsigned char c) { return (h ^ c) * GOLDEN_GAMMA; }
    static uint64_t piece_hash(std::string_view s) {
        uint64_t h = 0xCBF29CE484222325ull;
        for (char c : s) h = piece_hash_step(h, static_cast<unsigned char>(c));
        return h;
    }
    // May an entry start with the 4 to 20 bytes whose piece_hash is h? Never
    // false for a prefix of an entry.
    bool may_start_with(uint64_t h) const {
        const uint64_t bit = h >> (64 - PIECE_PREFIX_FILTER_LOG2);
        return !piece_prefix_filter.empty() && ((piece_prefix_filter[bit >> 6] >> (bit & 63)) & 1);
    }
    // Is this single byte an entry?
    bool is_one_byte_entry(unsigned char c) const { return (one_byte_entries[c >> 6] >> (c & 63)) & 1; }
    static constexpr int PIECE_PREFIX_FILTER_LOG2 = 20;

    // May an entry with a space start with this (lower-case) word and a space?
    bool may_start_phrase(std::string_view word) const { return may_start_phrase_hashed(hash_of(word)); }
    // The same for the word whose hash_of is `hash`.
    bool may_start_phrase_hashed(uint64_t hash) const;
    // May an entry with a space start with these two (lower-case) words,
    // joined by one space, followed by a space or nothing?
    bool may_start_phrase_pair(std::string_view two_words) const;
    // May an entry start with these two (lower-case) words, joined by one
    // space, followed by a space?
    bool may_start_phrase_triple(std::string_view two_words) const;

private:
    // The index of the entry of `key`, added (with value 0) when absent.
    size_t entry_for(std::string_view key);
};

struct VocabData {
    std::vector<std::string> vocab;  // entries by global index
    VocabIndex vocab_to_idx;         // entry -> global index
    int expert_count = 0;            // always 32 once loaded
    int expert_size = 0;             // entries per expert
};

extern const std::array<const char*, 37> COMMON_PHRASES;
extern const std::array<const char*, 40> COMMON_WORDS;
extern const std::array<const char*, 20> COMMON_AFFIXES;

// The built-in word list as one text (the embedded chunks joined).
std::string embedded_wordlist_text();

// Merges the word list text (one entry per line, most frequent first) with
// the tables, orders and partitions the result. Never fails on its input.
// When `messages` is given, the two count lines are appended to it.
VocabData partition_wordlist(std::string_view list_text, std::vector<std::string>* messages = nullptr);

// The whole content of the file at `filepath`; nothing when the path is
// empty or the file cannot be opened or read (missing, no permission, a
// directory, an I/O error), which the asset loaders treat alike.
std::optional<std::string> read_file(const std::string& filepath);

// The same for the word list at `filepath`, or the built-in list if it cannot
// be opened or read (then a warning line comes first in `messages`).
VocabData load_and_partition_wordlist(const std::string& filepath, std::vector<std::string>* messages = nullptr);

// A vocabulary from entries already in index order, padding included (a
// multiple of 32 of them), as `vocab` of another VocabData holds them.
VocabData vocab_from_entries(std::vector<std::string> entries);

}  // namespace tessik
