#include "vocab.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "embedded_assets.h"
#include "errors.h"
#include "format.h"

namespace tessik {

// partition_wordlist adds the phrases a list lacks and puts them all first, so a phrase's place
// here is its vocabulary index. Reordering, adding or removing one shifts the indexes of other
// entries, and with them the expert that index / expert_size gives. Entries must be in lower case,
// since list lines are lowered before they are compared with these.
const std::array<const char*, 37> COMMON_PHRASES = {
    "of the",    "in the",   "to the",   "on the",     "and the",   "for the",      "to be",
    "it is",     "that the", "with the", "at the",     "by the",    "from the",     "this is",
    "will be",   "he is",    "she is",   "robert audley", "john saltram", "guy darrell", "new york",
    "united states", "one of", "out of", "as a",       "in a",      "for a",        "to a",
    "with a",    "of his",   "in his",   "to his",     "and his",   "for his",      "he has",
    "has been",  "have been",
};

// Unlike the phrases and affixes, these are never added to a list: they only move forward when the
// list already holds them.
const std::array<const char*, 40> COMMON_WORDS = {
    "the",  "be",   "to",  "of",   "and",  "a",    "in",  "that",  "have",  "i",
    "it",   "for",  "not", "on",   "with", "he",   "as",  "you",   "do",    "at",
    "this", "but",  "his", "by",   "from", "they", "we",  "say",   "her",   "she",
    "or",   "an",   "will", "my",  "one",  "all",  "would", "there", "their", "what",
};

// Added when the list lacks them, and placed behind the common words.
const std::array<const char*, 20> COMMON_AFFIXES = {
    "ing", "ed",  "ly",  "tion", "ment", "ness", "able", "ible", "ous", "ist",
    "ism", "ity", "ers", "est",  "pre",  "pro",  "dis",  "mis",  "un",  "re",
};


namespace {

using key_hash::load32;
using key_hash::load64;
using key_hash::mix;

// Equality of two byte strings; short ones (most words) compared with a few
// overlapping loads instead of a call to memcmp.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n > 16) return a == b;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 4) {
        // Four 4-byte reads from each: the first and last 8 bytes when there
        // are 8 or more, else the first and last 4 twice; no branch between
        // the two (word lengths are too mixed for it to be predicted).
        const size_t step = n >= 8 ? 4 : 0;
        const size_t last = n - 4;
        return ((load32(p) ^ load32(q)) | (load32(p + step) ^ load32(q + step)) | (load32(p + last) ^ load32(q + last)) |
                (load32(p + last - step) ^ load32(q + last - step))) == 0;
    }
    return n == 0 || (p[0] == q[0] && p[n >> 1] == q[n >> 1] && p[n - 1] == q[n - 1]);
}

}  // namespace

uint64_t hash_bytes(std::string_view s) {
    using key_hash::K0, key_hash::K1, key_hash::K2;
    const char* p = s.data();
    const size_t n = s.size();
    uint64_t a, b;
    // Short strings (most words) are read with a few overlapping loads
    // instead of a byte loop.
    if (n <= 16) {
        if (std::endian::native != std::endian::little && n >= 8) {
            a = load64(p);
            b = load64(p + n - 8);
        } else if (n >= 4) {
            // 8 bytes or more: the first and the last 8 bytes; 4 to 7: the
            // first and the last 4. Both cases as two 4-byte halves (so on a
            // little-endian machine only), picked by selects rather than a
            // branch on the length (word lengths are too mixed for the branch
            // to be predicted). Every load stays within the string.
            const bool long8 = n >= 8;
            const size_t back = long8 ? 4 : 0;
            const uint64_t high_mask = long8 ? ~uint64_t{0} : 0;
            const char* last4 = p + n - 4;
            a = load32(p) | ((load32(p + back) << 32) & high_mask);
            b = load32(last4 - back) | ((load32(last4) << 32) & high_mask);
        } else if (n > 0) {
            a = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
                (static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8) | static_cast<uint8_t>(p[n - 1]);
            b = 0;
        } else {
            a = b = 0;
        }
        return mix(a ^ K1 ^ n, b ^ K0) ^ K2;
    }
    uint64_t h = K0 ^ n;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) h = mix(load64(p + i) ^ K1, load64(p + i + 8) ^ h);
    a = load64(p + n - 16);
    b = load64(p + n - 8);
    return mix(a ^ K1 ^ n, b ^ h) ^ K2;
}

namespace {

// Linear probing from the hash's home slot: the slot holding `key` (found
// set) or the empty slot where it would go. key_at(i) is the key of item i.
template <class Slots, class KeyAt>
size_t probe(const Slots& slots, uint64_t h, std::string_view key, KeyAt key_at, bool& found) {
    // The mask works only for a power-of-two table that is not empty, so callers check for an
    // empty table or grow it first. The loop ends only at a match or an empty slot, which the
    // half-full limit guarantees to exist.
    const size_t mask = slots.size() - 1;
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    size_t i = h & mask;
    for (; slots[i].index_plus_one; i = (i + 1) & mask) {
        // The tag comes from hash bits other than the low ones that choose the slot in tables of
        // up to 2^32 slots, so most different keys that share a run of slots are rejected without
        // touching their bytes.
        if (slots[i].tag == tag && same_bytes(key_at(slots[i].index_plus_one - 1), key)) {
            found = true;
            return i;
        }
    }
    found = false;
    return i;
}

// Refills `slots` with `cap` empty slots (a power of two) and places the
// first `count` items.
template <class Slots, class KeyAt>
void rebuild(Slots& slots, size_t cap, size_t count, KeyAt key_at) {
    slots.assign(cap, HashSlot{});
    for (size_t item = 0; item < count; ++item) {
        const uint64_t h = hash_bytes(key_at(item));
        // The items are known to be distinct, so the first empty slot will do and no keys are
        // compared.
        size_t i = h & (cap - 1);
        while (slots[i].index_plus_one) i = (i + 1) & (cap - 1);
        slots[i] = {static_cast<uint32_t>(item + 1), static_cast<uint32_t>(h >> 32)};
    }
}

}  // namespace

uint32_t intern(ViewInterner& table, std::string_view s, bool& added) { return intern(table, s, hash_bytes(s), added); }

namespace {

// Doubles the interner's table. Kept out of line, so that intern (a call per
// word of the text) stays a small function that saves few registers.
[[gnu::noinline]] void grow_interner(ViewInterner& table) {
    rebuild(table.slots, std::max<size_t>(64, table.slots.size() * 2), table.items.size(),
            [&table](size_t i) { return table.items[i]; });
}

}  // namespace

uint32_t intern(ViewInterner& table, std::string_view s, uint64_t h, bool& added) {
    auto key_at = [&table](size_t i) { return table.items[i]; };
    // Keep the table at most half full.
    if (2 * (table.items.size() + 1) > table.slots.size()) [[unlikely]]
        grow_interner(table);
    bool found;
    const size_t i = probe(table.slots, h, s, key_at, found);
    added = !found;
    if (found) return table.slots[i].index_plus_one - 1;
    table.items.push_back(s);
    table.slots[i] = {static_cast<uint32_t>(table.items.size()), static_cast<uint32_t>(h >> 32)};
    return static_cast<uint32_t>(table.items.size() - 1);
}

// Makes room for n items in total without a later rebuild: n = 100 needs 202 slots and gets 256.
// It never shrinks the table.
void reserve_interned(ViewInterner& table, size_t n) {
    size_t cap = 64;
    while (cap < 2 * (n + 1)) cap <<= 1;
    if (cap <= table.slots.size()) return;
    table.items.reserve(n);
    rebuild(table.slots, cap, table.items.size(), [&table](size_t i) { return table.items[i]; });
}

// The signed 64-bit result leaves room for -1 (absent) beside every 32-bit item number.
int64_t find_interned(const ViewInterner& table, std::string_view s) {
    if (table.slots.empty()) return -1;
    bool found;
    const size_t i = probe(table.slots, hash_bytes(s), s, [&table](size_t k) { return table.items[k]; }, found);
    return found ? static_cast<int64_t>(table.slots[i].index_plus_one) - 1 : -1;
}

namespace {

constexpr size_t FILTER_BITS = size_t{1} << 16;

// One hash bit per key, and bits are never cleared. Bit 70, for instance, is bit 6 of word 1.
void filter_set(std::vector<uint64_t>& filter, std::string_view key) {
    if (filter.empty()) filter.assign(FILTER_BITS / 64, 0);
    const uint64_t bit = hash_bytes(key) & (FILTER_BITS - 1);
    filter[bit >> 6] |= uint64_t{1} << (bit & 63);
}

bool filter_test_hashed(const std::vector<uint64_t>& filter, uint64_t hash) {
    if (filter.empty()) return false;
    const uint64_t bit = hash & (FILTER_BITS - 1);
    return (filter[bit >> 6] >> (bit & 63)) & 1;
}

bool filter_test(const std::vector<uint64_t>& filter, std::string_view key) {
    return filter_test_hashed(filter, hash_bytes(key));
}

}  // namespace

VocabIndex::VocabIndex(std::initializer_list<value_type> init) {
    reserve(init.size());
    for (const value_type& kv : init) insert_or_assign(kv.first, kv.second);
}

// The pointer leads into `entries`, so an insertion that makes them reallocate invalidates it.
const VocabIndex::value_type* VocabIndex::find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    bool found;
    const size_t i = probe(slots, hash_bytes(key), key, [this](size_t e) -> std::string_view { return entries[e].first; },
                           found);
    return found ? &entries[slots[i].index_plus_one - 1] : nullptr;
}

// The caller passes the hash so that it can be computed once and reused; it must equal
// hash_bytes(key), or the probe starts at the wrong slot. It gives the same answer as find, but
// reads the compact records first.
const int32_t* VocabIndex::find_value(std::string_view key, uint64_t h) const {
    if (slots.empty()) return nullptr;
    const size_t mask = slots.size() - 1;
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    const size_t head_size = std::min(key.size(), KeyRecord::KEY_HEAD_BYTES);
    // Capped exactly as entry_for caps it, so all keys of 255 bytes or more share the size 255.
    const uint8_t size = static_cast<uint8_t>(std::min<size_t>(key.size(), 255));
    for (size_t i = h & mask; slots[i].index_plus_one; i = (i + 1) & mask) {
        if (slots[i].tag != tag) continue;
        const size_t e = slots[i].index_plus_one - 1;
        const KeyRecord& r = records[e];
        // A key that fits in the head is settled by size and head alone. A longer one must also
        // match its full text in `entries`.
        if (r.size == size && same_bytes(std::string_view(r.head, head_size), key.substr(0, head_size)) &&
            (key.size() <= KeyRecord::KEY_HEAD_BYTES || entries[e].first == key))
            return &r.value;
    }
    return nullptr;
}

void VocabIndex::reserve(size_t n) {
    entries.reserve(n);
    records.reserve(n);
    // Keep the table at most half full.
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    if (cap <= slots.size()) return;
    // Only slots are rebuilt; entries keep their numbers.
    rebuild(slots, cap, entries.size(), [this](size_t e) -> std::string_view { return entries[e].first; });
}

// Returns the number of the key's entry, creating it with value 0 if it is new; insert_or_assign
// then sets the value. An existing key leaves the filters alone, as its first insertion has
// already marked them.
size_t VocabIndex::entry_for(std::string_view key) {
    // Starts at 16 slots. With 8 entries 2 * 9 > 16 holds, so the ninth insertion reserves for 16
    // entries and gets 32 slots.
    if (2 * (entries.size() + 1) > slots.size()) reserve(std::max<size_t>(2 * entries.size(), 8));
    const uint64_t h = hash_bytes(key);
    bool found;
    const size_t i = probe(slots, h, key, [this](size_t e) -> std::string_view { return entries[e].first; }, found);
    if (found) return slots[i].index_plus_one - 1;
    entries.emplace_back(std::string(key), 0);
    KeyRecord record{static_cast<uint8_t>(std::min<size_t>(key.size(), 255)), {}, 0};
    std::memcpy(record.head, key.data(), std::min(key.size(), KeyRecord::KEY_HEAD_BYTES));
    // `records` and `entries` must stay parallel, since one slot number indexes both.
    records.push_back(record);
    slots[i] = {static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(h >> 32)};
    if (key.size() >= 3) filter_set(piece_filter, key.substr(0, 3));
    if (key.size() > static_cast<size_t>(MIN_PIECE_BYTES)) {
        if (piece_prefix_filter.empty()) piece_prefix_filter.assign((size_t{1} << PIECE_PREFIX_FILTER_LOG2) / 64, 0);
        uint64_t prefix = piece_hash(key.substr(0, MIN_PIECE_BYTES));
        // Marks every prefix from MIN_PIECE_BYTES + 1 bytes up to the key's length or
        // MAX_PIECE_BYTES, extending one hash by a byte each time. Whoever tests this filter must
        // build the hash in the same steps and take the same top bits.
        for (size_t len = MIN_PIECE_BYTES + 1; len <= std::min(key.size(), static_cast<size_t>(MAX_PIECE_BYTES)); ++len) {
            prefix = piece_hash_step(prefix, static_cast<unsigned char>(key[len - 1]));
            const uint64_t bit = prefix >> (64 - PIECE_PREFIX_FILTER_LOG2);
            piece_prefix_filter[bit >> 6] |= uint64_t{1} << (bit & 63);
        }
    }
    if (key.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(key[0]);
        // An exact bitmap by byte value, not a hashed filter: 'a' (97) is bit 33 of word 1.
        one_byte_entries[c >> 6] |= uint64_t{1} << (c & 63);
    }
    const size_t space = key.find(' ');
    if (space != std::string_view::npos) {
        filter_set(phrase_head_filter, key.substr(0, space));
        const size_t second_space = key.find(' ', space + 1);
        // Without a second space the position is npos and substr takes the whole key. So "one of"
        // marks "one" as a head and "one of" as a pair, while "as well as" marks "as", then "as
        // well" both as a pair and as the start of a triple.
        filter_set(phrase_pair_filter, key.substr(0, second_space));
        if (second_space != std::string_view::npos) filter_set(phrase_triple_filter, key.substr(0, second_space));
    }
    return entries.size() - 1;
}

// Both copies of the value are written, because find reads it from `entries` and find_value from
// `records`.
void VocabIndex::insert_or_assign(std::string_view key, int value) {
    const size_t e = entry_for(key);
    entries[e].second = value;
    records[e].value = value;
}

// Expects exactly the first three bytes, as entry_for hashed them; a longer or shorter view would
// test an unrelated bit.
bool VocabIndex::may_start_piece(std::string_view three) const { return filter_test(piece_filter, three); }

bool VocabIndex::may_start_phrase_hashed(uint64_t hash) const { return filter_test_hashed(phrase_head_filter, hash); }

bool VocabIndex::may_start_phrase_pair(std::string_view two_words) const {
    return filter_test(phrase_pair_filter, two_words);
}

// Tells whether an entry may go on past these two words. A plain two-word phrase sets the pair
// filter but not this one.
bool VocabIndex::may_start_phrase_triple(std::string_view two_words) const {
    return filter_test(phrase_triple_filter, two_words);
}

namespace {

// Views into `raw_words` stay valid because its room is reserved up front
// for every line and table row, so it never reallocates.
struct WordListReader {
    std::vector<std::string> raw_words;
    ViewInterner seen;
};

bool seen_insert(ViewInterner& seen, std::string_view entry) {
    bool added;
    intern(seen, entry, added);
    return added;
}

bool seen_contains(const ViewInterner& seen, std::string_view entry) { return find_interned(seen, entry) >= 0; }

// Normalises one line and, if it is new, records it.
void accept_line(std::string_view line, WordListReader& r) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) return;
    // Lowering comes before the duplicate check, so "New York" and "new york" count as one entry
    // and the first line decides its place.
    std::string entry = to_lower(line);
    bool added;
    const uint32_t id = intern(r.seen, entry, added);
    if (!added) return;
    r.raw_words.push_back(std::move(entry));
    // The move may change the address of the characters, as short strings are often stored inside
    // the string object, so the view taken from `entry` must not stay in the table.
    r.seen.items[id] = r.raw_words.back();  // same bytes, now in their lasting home
}

// Splits at line feeds; a last line without a line feed counts too.
void read_lines(std::string_view text, WordListReader& r) {
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    // Each line yields at most one entry, and partition_wordlist later appends at most all affixes
    // and phrases, so this bound holds for both.
    r.raw_words.reserve(lines + COMMON_AFFIXES.size() + COMMON_PHRASES.size());
    reserve_interned(r.seen, lines + COMMON_AFFIXES.size() + COMMON_PHRASES.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        accept_line(text.substr(start, end - start), r);
        // When no line feed was left this steps past the end and stops the loop. A text that ends
        // in a line feed stops at start == size, without an extra empty line.
        start = end + 1;
    }
}

}  // namespace

std::string embedded_wordlist_text() {
    std::string text;
    // The chunks are joined before any splitting, so a line may run across a chunk boundary.
    for (const char* chunk : EMBEDDED_VOCAB_CHUNKS) text += chunk;
    return text;
}

VocabData partition_wordlist(std::string_view list_text, std::vector<std::string>* messages) {
    WordListReader r;
    read_lines(list_text, r);

    // Appending here only completes the set; the final order is made below. The table keeps views
    // of these literals, which live as long as the program.
    for (const char* affix : COMMON_AFFIXES)
        if (seen_insert(r.seen, affix)) r.raw_words.emplace_back(affix);
    for (const char* phrase : COMMON_PHRASES)
        if (seen_insert(r.seen, phrase)) r.raw_words.emplace_back(phrase);

    const int total_words = static_cast<int>(r.raw_words.size());
    if (messages) messages->push_back("Loaded " + std::to_string(total_words) + " unique tokens (including N-Grams).");

    // Front: phrases, then the common words the list holds, then affixes;
    // then the rest of the list in list order, each entry once.
    std::vector<std::string_view> sorted_vocab;
    sorted_vocab.reserve(r.raw_words.size());
    ViewInterner already;
    reserve_interned(already, r.raw_words.size());
    // The first placement wins, so the later sweep over the whole list skips what already stands
    // at the front. With 37 phrases ahead of it, "the" gets index 37 if the list holds it.
    auto place = [&](std::string_view entry) {
        if (seen_insert(already, entry)) sorted_vocab.push_back(entry);
    };
    for (const char* p : COMMON_PHRASES)
        if (seen_contains(r.seen, p)) place(p);
    for (const char* w : COMMON_WORDS)
        if (seen_contains(r.seen, w)) place(w);
    for (const char* a : COMMON_AFFIXES)
        if (seen_contains(r.seen, a)) place(a);
    for (const std::string& w : r.raw_words) place(w);

    // Rounds up so that every expert has the same capacity. With 32 experts, 1000 words give 1031
    // / 32 = 32 entries each, 1024 in all, and padding1000 to padding1023 fill the rest.
    const int expert_size = (total_words + EXPERT_COUNT - 1) / EXPERT_COUNT;
    if (messages)
        messages->push_back("Experts: 32 | Capacity/Exp: " + std::to_string(expert_size));

    const int padded_size = expert_size * EXPERT_COUNT;
    std::vector<std::string> entries;
    entries.reserve(static_cast<size_t>(padded_size));
    // Copies the text, because the views point into `r`, which ends with this function.
    for (std::string_view w : sorted_vocab) entries.emplace_back(w);
    for (int i = total_words; i < padded_size; ++i) entries.push_back("padding" + std::to_string(i));
    return vocab_from_entries(std::move(entries));
}

VocabData vocab_from_entries(std::vector<std::string> entries) {
    if (entries.size() % EXPERT_COUNT != 0)
        throw AssetError("a vocabulary must hold a multiple of 32 entries");
    VocabData vd;
    vd.expert_count = EXPERT_COUNT;
    vd.expert_size = static_cast<int>(entries.size() / EXPERT_COUNT);
    vd.vocab = std::move(entries);
    // A later index overwrites an earlier one with the same text; only a list
    // entry spelled like a padding entry can collide.
    vd.vocab_to_idx.reserve(vd.vocab.size());
    for (size_t i = 0; i < vd.vocab.size(); ++i) vd.vocab_to_idx.insert_or_assign(vd.vocab[i], static_cast<int>(i));
    return vd;
}

std::optional<std::string> read_file(const std::string& filepath) {
    if (filepath.empty()) return std::nullopt;
    std::FILE* f = std::fopen(filepath.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string content;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    // A directory opens on some systems and fails at the first read.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return content;
}

VocabData load_and_partition_wordlist(const std::string& filepath, std::vector<std::string>* messages) {
    const std::optional<std::string> content = read_file(filepath);
    if (!content) {
        if (messages)
            messages->push_back("'" + filepath + "' not found on disk. Loading embedded vocabulary chunks from binary...");
        return partition_wordlist(embedded_wordlist_text(), messages);
    }
    return partition_wordlist(*content, messages);
}

}  // namespace tessik
