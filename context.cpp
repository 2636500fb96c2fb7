#include "context.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#include "codec.h"
#include "embedded_assets.h"
#include "range_coder.h"
#include "tokenizer.h"

namespace tessik {

namespace {

// ------------------------------------------------------------ settings

// Runs of fewer tokens are never copied.
constexpr int COPY_MIN = 4;
// Longer runs are copied without comparing costs.
constexpr int COPY_ALWAYS = 24;
constexpr int CONTEXT_LZ_WINDOW = 1 << 22;
constexpr int CONTEXT_LZ_CHAIN = 16;
constexpr int CONTEXT_LZ_GOOD_ENOUGH = 64;

// What one occurrence adds to a word context of this text, against primed
// counts of at most 63.
constexpr uint32_t WORD_INCREMENT = 2;
// A context's counts plus escape stay at or below this (halved beyond).
constexpr uint32_t CONTEXT_LIMIT = 60000;
// Weights of the word's own casing/spacing counts and of its class counts.
constexpr uint32_t OWN_WEIGHT = 4;
constexpr uint32_t CLASS_SCALE = 64;
constexpr uint32_t OWN_LIMIT = 250;
constexpr uint32_t CLASS_LIMIT = 8000;
constexpr size_t MAX_SPACING_ALPHABET = 4096;
constexpr uint32_t SPACING_REFRESH = 8;

constexpr int NUMBER_BITS = 32;
constexpr uint32_t NO_SPACING = UINT32_MAX;
// Added to the escape count of the text's own unigram context: in a short
// text most words are new.
constexpr uint32_t ORDER0_EXTRA_ESCAPE = 8;  // number models cover values below 2^31

enum CaseClass { CASE_AT_START = 0, CASE_AFTER_SENTENCE = 1, CASE_AFTER_NEWLINE = 2, CASE_INSIDE = 3 };

// Whitespace bytes, as the tokenizer defines them.
constexpr char SPACE_BYTES[6] = {' ', '\t', '\n', '\v', '\f', '\r'};

int space_byte_index(char c) {
    for (int k = 0; k < 6; ++k)
        if (SPACE_BYTES[k] == c) return k;
    return -1;
}

[[noreturn]] void corrupt_context(const std::string& what) {
    throw std::invalid_argument("corrupt tessik data, or data compressed with other assets (context method): " + what);
}

[[noreturn]] void too_long(size_t max_length) {
    throw std::length_error("decompressed data is longer than max_length (" + std::to_string(max_length) + " bytes)");
}

int word_class_of(std::string_view key) {
    if (key.empty()) return 3;
    const char c = key.back();
    if (is_word_byte(static_cast<unsigned char>(c))) return 0;
    if (c == '.' || c == '!' || c == '?') return 1;
    if (c == ',' || c == ';' || c == ':') return 2;
    return 3;
}

// A key is lower-case text whose casing is coded after it, or exact text
// (holding an upper-case letter) with no casing symbol.
bool key_takes_casing(std::string_view key) {
    bool lower = false;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') return false;
        lower |= (c >= 'a' && c <= 'z');
    }
    return lower;
}

// The key of a word and the casing that restores it (-1: exact key).
std::pair<std::string, int> key_of(std::string_view w) {
    std::string key(w);
    const int casing = get_casing(w);
    if (casing < 0) return {key, -1};
    // Most words: no capital, so the key is the word and restores it.
    if (casing == CASING_LOWER) return {key, key_takes_casing(key) ? CASING_LOWER : -1};
    for (char& c : key) c = lower_byte(c);
    if (!key_takes_casing(key)) return {key, -1};
    std::string check = key;
    restore_casing(check, 0, casing);
    if (check != w) return {std::string(w), -1};
    return {key, casing};
}

// Class of the byte before a byte of a spelled-out word.
int byte_class_of(int prev) {
    if (prev < 0) return 0;
    if (prev >= 'a' && prev <= 'z') return 1;
    if (prev >= 'A' && prev <= 'Z') return 2;
    if (prev >= '0' && prev <= '9') return 3;
    return 4;
}

// Vocabulary indexes in buckets of a quarter octave: q = index + 1 is coded
// as its bucket (the bit length and the two bits after the top one), then
// the bits below. bucket_low_bits tells how many.
struct IndexBucket {
    int bucket;
    int low_bits;
    uint32_t low;
};

IndexBucket vocab_bucket(uint32_t index) {
    const uint32_t q = index + 1;
    const int b = std::bit_width(q);
    if (b <= 2) return {static_cast<int>(q) - 1, 0, 0};
    const int low_bits = b - 3;
    return {3 + 4 * (b - 3) + static_cast<int>((q >> low_bits) & 3), low_bits, q & ((1u << low_bits) - 1)};
}

// The smallest index of a bucket and its number of low bits; false past the last.
bool bucket_start(int bucket, uint32_t& first_q, int& low_bits) {
    if (bucket < 3) {
        first_q = static_cast<uint32_t>(bucket) + 1;
        low_bits = 0;
        return true;
    }
    const int b = (bucket - 3) / 4 + 3;
    if (b > 31) return false;
    low_bits = b - 3;
    first_q = (1u << (b - 1)) | (static_cast<uint32_t>((bucket - 3) % 4) << low_bits);
    return true;
}

// ------------------------------------------------------------ coding primitives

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
    uint32_t increment = 24;
    uint32_t limit = 1u << 13;

    SmallModel() = default;
    SmallModel(std::initializer_list<uint32_t> init, uint32_t inc, uint32_t lim) : increment(inc), limit(lim) {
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

template <class Sink>
void code_raw_bits(Sink& sink, uint32_t value, int bits) {
    while (bits > 16) {
        bits -= 16;
        sink.encode_bits((value >> bits) & 0xFFFF, 16);
    }
    sink.encode_bits(value & ((1u << bits) - 1), bits);
}

uint32_t decode_raw_bits(RangeDecoder& d, int bits) {
    uint32_t v = 0;
    while (bits > 16) {
        bits -= 16;
        v = (v << 16) | d.decode_bits(16);
    }
    return (v << bits) | d.decode_bits(bits);
}

// A number as its bit length (adaptive) and the bits below the top one.
template <class Sink>
void code_number(Sink& sink, const NumberModel& bits_model, uint32_t v) {
    const int b = std::bit_width(v);
    code_small(sink, bits_model, static_cast<size_t>(b));
    if (b > 1) code_raw_bits(sink, v & ((1u << (b - 1)) - 1), b - 1);
}

void write_number(RangeEncoder& e, NumberModel& bits_model, uint32_t v) {
    code_number(e, bits_model, v);
    bits_model.update(static_cast<size_t>(std::bit_width(v)));
}

uint32_t read_number(RangeDecoder& d, NumberModel& bits_model) {
    const size_t b = decode_small(d, bits_model);
    bits_model.update(b);
    if (b == 0) return 0;
    return (1u << (b - 1)) | decode_raw_bits(d, static_cast<int>(b - 1));
}

NumberModel number_model(std::initializer_list<uint32_t> prior) {
    NumberModel m({}, 24, 1u << 13);
    for (uint32_t f : prior) m.push(f);
    while (m.size < NUMBER_BITS) m.push(1);
    return m;
}

// ------------------------------------------------------------ the models of one call

constexpr uint32_t NONE = UINT32_MAX;

// The (symbol, count) lists of one call, every context's and every word's
// spacing counts: blocks of 2^k entries carved from one buffer and reused
// through free lists by size, so a call allocates a handful of times however
// many contexts it touches. Blocks are named by their first index (the
// buffer may move); new blocks are not cleared, their owners fill them. A
// free block keeps the next free block of its size in its first item.
inline uint32_t& next_free_block(PrimedEntry& e) { return e.sym; }
inline uint32_t& next_free_block(uint32_t& v) { return v; }

template <class T>
struct BlockPool {
    std::unique_ptr<T[]> slots;
    size_t used = 0, capacity = 0;
    std::array<uint32_t, 33> free_head;  // by log2 of the block size; NONE when empty

    BlockPool() { free_head.fill(NONE); }

    T* data() { return slots.get(); }
    const T* data() const { return slots.get(); }

    void reserve(size_t n) {
        if (n <= capacity) return;
        std::unique_ptr<T[]> bigger = std::make_unique_for_overwrite<T[]>(n);
        std::copy_n(slots.get(), used, bigger.get());
        slots = std::move(bigger);
        capacity = n;
    }

    uint32_t allocate(int log) {
        const uint32_t head = free_head[log];
        if (head != NONE) {
            free_head[log] = next_free_block(slots[head]);
            return head;
        }
        const size_t first = used, size = size_t{1} << log;
        if (first + size >= NONE) throw std::length_error("text too large for the context method");
        if (first + size > capacity) reserve(std::max(first + size, 2 * capacity));
        used = first + size;
        return static_cast<uint32_t>(first);
    }

    void release(uint32_t first, int log) {
        next_free_block(slots[first]) = free_head[log];
        free_head[log] = first;
    }
};
using EntryPool = BlockPool<PrimedEntry>;

// Items that keep their address while more are added, in chunks of a fixed
// size, so indexing is a shift and a mask (std::deque divides for items of
// other sizes). Items start on a cache line in each chunk, so that an item
// of 32 bytes never straddles two; the chunk is aligned by hand (the aligned
// operator new costs several times a plain allocation, which short texts
// would feel).
template <class T>
struct ChunkedStore {
    static_assert(std::is_trivially_destructible_v<T>);
    static constexpr size_t CHUNK = 256;
    static constexpr size_t LINE = 64;
    struct Chunk {
        T* items;
        void* block;  // as allocated
    };
    std::vector<Chunk> chunks;
    size_t count = 0;

    ChunkedStore() = default;
    ChunkedStore(const ChunkedStore&) = delete;
    ChunkedStore& operator=(const ChunkedStore&) = delete;
    ~ChunkedStore() {
        for (const Chunk& chunk : chunks) ::operator delete(chunk.block);
    }

    T& operator[](size_t i) { return chunks[i / CHUNK].items[i % CHUNK]; }
    const T& operator[](size_t i) const { return chunks[i / CHUNK].items[i % CHUNK]; }
    size_t size() const { return count; }
    T& back() { return (*this)[count - 1]; }

    T& emplace_back() {
        if (count % CHUNK == 0) {
            // Room first, so that push_back cannot throw with the block
            // allocated; grown by doubling (reserve gives exactly what it
            // is asked for, and one more each time copied the list of
            // chunks at every chunk).
            if (chunks.size() == chunks.capacity()) chunks.reserve(std::max<size_t>(16, 2 * chunks.size()));
            void* block = ::operator new(CHUNK * sizeof(T) + LINE - 1);
            const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + LINE - 1) & ~uintptr_t{LINE - 1};
            chunks.push_back({reinterpret_cast<T*>(start), block});
        }
        T* item = &chunks[count / CHUNK].items[count % CHUNK];
        ++count;
        return *new (item) T();
    }
};

// A growing list of items in a pool.
template <class T>
struct BlockList {
    uint32_t first = 0;
    uint32_t size = 0;
    int8_t log = -1;  // log2 of the block size; -1 before the first item

    T* data(BlockPool<T>& pool) { return pool.data() + first; }
    const T* data(const BlockPool<T>& pool) const { return pool.data() + first; }

    void reserve(BlockPool<T>& pool, size_t n) {
        if (log >= 0 && n <= (size_t{1} << log)) return;
        int new_log = log < 0 ? 0 : log;
        while ((size_t{1} << new_log) < n) ++new_log;
        const uint32_t block = pool.allocate(new_log);
        std::copy_n(pool.data() + first, size, pool.data() + block);
        if (log >= 0) pool.release(first, log);
        first = block;
        log = static_cast<int8_t>(new_log);
    }

    void push(BlockPool<T>& pool, T e) {
        if (log < 0 || size == (uint32_t{1} << log)) reserve(pool, size + 1);
        pool.data()[first + size++] = e;
    }

    void release(BlockPool<T>& pool) {
        if (log >= 0) pool.release(first, log);
        *this = {};
    }
};
using PooledList = BlockList<PrimedEntry>;

// The counts of one word context in this call. A small context is a list
// kept in decreasing count order and scanned; past SMALL_CONTEXT entries, once
// it has learnt PROMOTE_AFTER tokens (a primed context touched once or twice
// stays a list: most are), the order is frozen and a symbol index and a
// Fenwick tree of the counts by position take over, so coding and learning
// cost O(log n).
constexpr size_t SMALL_CONTEXT = 24;
constexpr uint32_t PROMOTE_AFTER = 8;

// Four contexts to a cache line (their chunks start on one): a long text
// opens one for nearly every token, most of them written once, so the
// record's size is memory written and pages touched per token. Most
// contexts of a long text learn one successor only: that one is kept in the
// record (`only`, while log < 0), so it costs no block of the pool, and
// reading it no other cache line. A context with a block keeps where the
// block starts and how many entries it holds in `list` instead; a large one
// keeps there the index of its LargeIndex, which holds the block's start
// (large contexts are few, and their LargeIndex is read before their
// entries anyway). The counts plus escape stay at or below CONTEXT_LIMIT + 3
// (< 2^16) between halvings, and a list is promoted after PROMOTE_AFTER
// tokens: escape fits 16 bits and learnt 8.
constexpr uint8_t LARGE_CONTEXT = UINT8_MAX;  // `learnt` of a large context
struct alignas(16) Context {
    uint32_t sum = 0;
    uint16_t escape = 0;
    uint8_t learnt = 0;  // tokens learnt while a long list; LARGE_CONTEXT once large
    int8_t log = -1;     // log2 of its block's size; -1 before it has one
    struct Listed {
        uint32_t at;    // the block's first index in the pool (large: its LargeIndex)
        uint32_t size;  // entries
    };
    union {
        PrimedEntry only{NONE, 0};  // the one entry (sym NONE: none yet), while log < 0
        Listed list;                // once log >= 0
    };

    bool large() const { return learnt == LARGE_CONTEXT; }
    uint32_t size() const { return log < 0 ? uint32_t{only.sym != NONE} : list.size; }
};
static_assert(sizeof(Context) == 16);
static_assert(CONTEXT_LIMIT + 3 <= UINT16_MAX && PROMOTE_AFTER < LARGE_CONTEXT);

// Symbol -> position in a large context: 32-bit keys, slots of 8 bytes.
struct SymbolSlot {
    using Key = uint32_t;
    uint32_t sym = 0;
    uint32_t value = 0;

    Key key() const { return sym; }
    bool holds(Key k) const { return sym == k; }
    static SymbolSlot make(Key k, uint32_t v) { return {k, v + 1}; }
};
using SymbolIndex = OpenTable<SymbolSlot>;

struct LargeIndex {
    uint32_t first = 0;  // of the context's block in the pool
    // Past HEAVY_FROM entries: its list in ContextStore::heavy (see there);
    // NONE before. (It fills what was padding: the record stays 88 bytes.)
    uint32_t heavy = NONE;
    // Symbol -> position, built only once scans have read SCAN_BUDGET times
    // the context's entries: the decoder mostly knows the positions already
    // (the symbol was decoded there, or the context escaped), the text's
    // order-0 context never looks up (the word states keep the positions),
    // and most promoted contexts are looked up a few times only, where a
    // scan (frequent symbols first) costs less than building the index.
    SymbolIndex index;
    bool indexed = false;
    uint64_t scanned = 0;  // entries read by scans so far
    // The counts of the first LARGE_HEAD positions (the order was frozen
    // largest count first, so most symbols coded are there) are summed by
    // scanning the entries, which costs a frequent symbol less than a walk
    // of the tree; the rest are in a Fenwick tree.
    uint32_t head_sum = 0;
    std::vector<uint32_t> tree;  // Fenwick tree over positions from LARGE_HEAD on (1-based)

    uint32_t tail_prefix(size_t n) const {  // sum of the first n counts of the tail
        const uint32_t* t = tree.data();
        uint32_t total = 0;
        for (size_t i = n; i > 0; i &= i - 1) total += t[i];
        return total;
    }

    void tail_add(size_t tail_pos, uint32_t delta) {
        uint32_t* t = tree.data();
        const size_t n = tree.size();
        for (size_t i = tail_pos + 1; i < n; i += i & (~i + 1)) t[i] += delta;
    }
};

// Positions of a large context summed by a scan rather than in its tree.
constexpr size_t LARGE_HEAD = 64;

// A large context builds its symbol index once scans have read this many
// times its entries (a scan reads an entry in about a tenth of the time an
// index takes to add one).
constexpr uint64_t SCAN_BUDGET = 8;

// Halving leaves counts of 0 and 1 as they are. The context of the text's
// own words can hold more entries than CONTEXT_LIMIT, nearly all counted
// once, and is then halved after every token: were each halving a pass over
// every entry, a long text would cost the square of its length. So a large
// context of more than HEAVY_FROM entries lists the positions of its tail
// (past LARGE_HEAD) counted 2 or more, and halving visits those and the
// head only. The list is kept where a count goes to the tree, so counting
// in the head costs nothing more. Of the head, halving visits the entries
// it left at 2 or more and those counted since when every count since came
// through add_to_context_any (as all do once the context's counts alone
// pass the limit), else all of them. Smaller contexts are halved by a pass
// over every entry, at least (CONTEXT_LIMIT - HEAVY_FROM) / 6 tokens apart
// (a token adds at most 3 to counts plus escape).
constexpr uint32_t HEAVY_FROM = 8192;
static_assert(HEAVY_FROM >= LARGE_HEAD && HEAVY_FROM < CONTEXT_LIMIT);

// Every context of one call and the storage of their entries.
struct ContextStore {
    EntryPool pool;
    // The order-2 context that follows each entry of an order-1 context (see
    // CallModels::update), in lists kept parallel to those contexts' entries.
    BlockPool<uint32_t> links;
    ChunkedStore<Context> contexts;
    std::vector<LargeIndex> large;
    // What a large context past HEAVY_FROM entries keeps for halving.
    struct Heavy {
        std::vector<uint32_t> tail;  // the positions from LARGE_HEAD on counted 2 or more
        uint64_t head = 0;           // head positions halving left at 2 or more (a bit each)
        uint64_t head_counted = 0;   // head positions counted by add_to_context_any since
        uint32_t sum = 0;            // the context's sum when last halved
        uint32_t counted = 0;        // counts by add_to_context_any since
    };
    std::vector<Heavy> heavy;

    LargeIndex& large_of(const Context& c) { return large[c.list.at]; }
    const LargeIndex& large_of(const Context& c) const { return large[c.list.at]; }

    // The first index of c's block (log >= 0).
    uint32_t block_first(const Context& c) const { return c.large() ? large[c.list.at].first : c.list.at; }

    PrimedEntry* entries(Context& c) { return c.log < 0 ? &c.only : pool.data() + block_first(c); }
    const PrimedEntry* entries(const Context& c) const { return c.log < 0 ? &c.only : pool.data() + block_first(c); }

    // Gives c a block of at least n entries (its entries moved there).
    void reserve(Context& c, size_t n) {
        if (c.log >= 0 && n <= (size_t{1} << c.log)) return;
        int new_log = c.log < 0 ? 0 : c.log;
        while ((size_t{1} << new_log) < n) ++new_log;
        const uint32_t block = pool.allocate(new_log);
        if (c.log < 0) {
            const PrimedEntry only = c.only;
            const uint32_t size = only.sym != NONE;
            if (size) pool.data()[block] = only;
            c.list = {block, size};
        } else {
            const uint32_t first = block_first(c);
            std::copy_n(pool.data() + first, c.list.size, pool.data() + block);
            pool.release(first, c.log);
            (c.large() ? large[c.list.at].first : c.list.at) = block;
        }
        c.log = static_cast<int8_t>(new_log);
    }

    // Appends e to the entries of c: the first in the record, the second
    // moves both to a block of two.
    void push(Context& c, PrimedEntry e) {
        if (c.log < 0 && c.only.sym == NONE) {
            c.only = e;
            return;
        }
        if (c.log < 0 || c.list.size == (uint32_t{1} << c.log)) reserve(c, c.size() + 1);
        pool.data()[block_first(c) + c.list.size++] = e;
    }

    // Freezes the order of c and (re)builds its head sum and Fenwick tree.
    void rebuild(Context& c) {
        if (!c.large()) {
            reserve(c, c.size());  // a context of one entry has no block yet
            const uint32_t index = static_cast<uint32_t>(large.size());
            large.emplace_back().first = c.list.at;
            c.list.at = index;
            c.learnt = LARGE_CONTEXT;
        }
        LargeIndex& li = large_of(c);
        const size_t head = std::min<size_t>(c.list.size, LARGE_HEAD);
        const PrimedEntry* e = entries(c);
        li.head_sum = 0;
        for (size_t k = 0; k < head; ++k) li.head_sum += e[k].count;
        li.tree.assign(c.list.size - head + 1, 0);
        e += head;
        for (size_t i = 1; i < li.tree.size(); ++i) {
            li.tree[i] += e[i - 1].count;
            const size_t parent = i + (i & (~i + 1));
            if (parent < li.tree.size()) li.tree[parent] += li.tree[i];
        }
    }

    // Position of sym in the large context c, or -1.
    int64_t find_large(const Context& c, uint32_t sym) {
        LargeIndex& li = large_of(c);
        const PrimedEntry* e = pool.data() + li.first;
        if (!li.indexed && li.scanned < SCAN_BUDGET * c.list.size) {
            for (uint32_t k = 0; k < c.list.size; ++k)
                if (e[k].sym == sym) {
                    li.scanned += k + 1;
                    return k;
                }
            li.scanned += c.list.size;
            return -1;
        }
        if (!li.indexed) {
            li.index.reserve(c.list.size);
            bool added;
            for (uint32_t k = 0; k < c.list.size; ++k) li.index.insert(e[k].sym, k, added);
            li.indexed = true;
        }
        return li.index.find(sym);
    }

    // Position of sym, or -1.
    int64_t find(const Context& c, uint32_t sym) {
        if (c.large()) return find_large(c, sym);
        const PrimedEntry* e = entries(c);
        const uint32_t n = c.size();
        for (uint32_t k = 0; k < n; ++k)
            if (e[k].sym == sym) return k;
        return -1;
    }

    uint32_t cum_before(const Context& c, size_t pos) const {
        if (c.large() && pos > LARGE_HEAD) {
            const LargeIndex& li = large_of(c);
            return li.head_sum + li.tail_prefix(pos - LARGE_HEAD);
        }
        const PrimedEntry* e = entries(c);
        uint32_t cum = 0;
        for (size_t k = 0; k < pos; ++k) cum += e[k].count;
        return cum;
    }

    // The position whose counts cover `target` (< sum), and its lower bound.
    size_t position_of(const Context& c, uint32_t target, uint32_t& cum) const {
        cum = 0;
        // A list, or the head of a large context (its counts exceed target).
        if (!c.large() || target < large_of(c).head_sum) {
            const PrimedEntry* e = entries(c);
            for (size_t k = 0;; ++k) {
                if (target < cum + e[k].count) return k;
                cum += e[k].count;
            }
        }
        const LargeIndex& li = large_of(c);
        const uint32_t* tree = li.tree.data();
        const size_t n = li.tree.size();
        cum = li.head_sum;
        size_t pos = 0;
        for (size_t step = std::bit_floor(n - 1); step > 0; step >>= 1) {
            if (pos + step < n && cum + tree[pos + step] <= target) {
                pos += step;
                cum += tree[pos];
            }
        }
        return LARGE_HEAD + pos;
    }

    void halve(Context& c) {
        if (c.large() && c.list.size > HEAVY_FROM) return halve_heavy(c);
        c.sum = 0;
        PrimedEntry* e = entries(c);
        const uint32_t n = c.size();
        for (uint32_t k = 0; k < n; ++k) c.sum += (e[k].count = (e[k].count + 1) / 2);
        c.escape = static_cast<uint16_t>(std::max(1, (c.escape + 1) / 2));
        if (c.large()) rebuild(c);
    }

    // The large context c has just grown past HEAVY_FROM entries.
    void start_heavy(const Context& c) {
        LargeIndex& li = large_of(c);
        li.heavy = static_cast<uint32_t>(heavy.size());
        Heavy& h = heavy.emplace_back();
        const PrimedEntry* e = pool.data() + li.first;
        for (uint32_t k = LARGE_HEAD; k < c.list.size; ++k)
            if (e[k].count >= 2) h.tail.push_back(k);
        h.sum = c.sum + 1;  // odd against counts of 2: the first halving visits the whole head
    }

    // add_to_context_any has counted position pos of c (past HEAVY_FROM entries).
    void note_count(const Context& c, size_t pos) {
        Heavy& h = heavy[large_of(c).heavy];
        ++h.counted;
        if (pos < LARGE_HEAD) h.head_counted |= uint64_t{1} << pos;
    }

    // Position pos (LARGE_HEAD or more) of c (past HEAVY_FROM entries) has
    // just been counted from below 2 to 2 or more. Returns pos, so that
    // the caller's common path ends in a jump here and keeps no register.
    [[gnu::noinline]] size_t note_heavy(const Context& c, size_t pos) {
        heavy[large_of(c).heavy].tail.push_back(static_cast<uint32_t>(pos));
        return pos;
    }

    // halve for a large context past HEAVY_FROM entries: the counts, sum,
    // head sum and tree that a pass over every entry and rebuild give, in
    // work proportional to the entries counted 2 or more.
    void halve_heavy(Context& c) {
        LargeIndex& li = large_of(c);
        PrimedEntry* e = pool.data() + li.first;
        Heavy& h = heavy[li.heavy];
        // Every count since the last halving is known when they add up to
        // the sum's growth (each adds WORD_INCREMENT).
        const bool all_noted = c.sum - h.sum == WORD_INCREMENT * h.counted;
        static_assert(LARGE_HEAD <= 64);
        uint64_t visit = all_noted ? h.head | h.head_counted : UINT64_MAX;
        h.head = 0;
        for (; visit; visit &= visit - 1) {
            const int k = std::countr_zero(visit);
            const uint32_t halved = (e[k].count + 1) / 2;
            li.head_sum -= e[k].count - halved;
            e[k].count = halved;
            if (halved >= 2) h.head |= uint64_t{1} << k;
        }
        size_t kept = 0;
        for (const uint32_t k : h.tail) {
            const uint32_t halved = (e[k].count + 1) / 2;
            li.tail_add(k - LARGE_HEAD, halved - e[k].count);  // a decrease, modulo 2^32
            e[k].count = halved;
            if (halved >= 2) h.tail[kept++] = k;
        }
        h.tail.resize(kept);
        c.sum = li.head_sum + li.tail_prefix(c.list.size - LARGE_HEAD);
        h.sum = c.sum;
        h.counted = 0;
        h.head_counted = 0;
        c.escape = static_cast<uint16_t>(std::max(1, (c.escape + 1) / 2));
    }
};

// Where a symbol stands in a context, as coding found it, so that learning
// it need not look again: UNKNOWN_POSITION, ABSENT or its position.
constexpr int64_t UNKNOWN_POSITION = -2;
constexpr int64_t ABSENT = -1;

struct WordPositions {
    int64_t order2 = UNKNOWN_POSITION, order1 = UNKNOWN_POSITION, order0 = UNKNOWN_POSITION;
};

template <class Sink>
[[gnu::always_inline]] inline bool code_in_context(Sink& sink, ContextStore& store, const Context& c, uint32_t sym, int64_t& pos) {
    pos = ABSENT;
    const uint32_t total = c.escape + c.sum;
    if (c.log < 0) {
        if (c.only.sym == NONE) return false;  // the escape is certain and costs nothing
        if (c.only.sym != sym) {
            sink.encode(0, c.escape, total);
            return false;
        }
        pos = 0;
        sink.encode(c.escape, c.only.count, total);
        return true;
    }
    if (c.list.size == 0) return false;
    uint32_t cum = 0;
    if (c.large()) {
        pos = store.find_large(c, sym);
        if (pos >= 0) cum = store.cum_before(c, static_cast<size_t>(pos));
    } else {
        // One pass finds the symbol and sums the counts before it.
        const PrimedEntry* e = store.pool.data() + c.list.at;
        const uint32_t n = c.list.size;
        for (uint32_t k = 0; k < n; ++k) {
            if (e[k].sym == sym) {
                pos = k;
                break;
            }
            cum += e[k].count;
        }
    }
    if (pos < 0) {
        sink.encode(0, c.escape, total);
        return false;
    }
    sink.encode(c.escape + cum, store.entries(c)[pos].count, total);
    return true;
}

// Codes the symbol at position `pos` of c, or the escape when pos < 0.
template <class Sink>
bool code_at_position(Sink& sink, const ContextStore& store, const Context& c, int64_t pos) {
    if (c.size() == 0) return false;
    const uint32_t total = c.escape + c.sum;
    if (pos < 0) {
        sink.encode(0, c.escape, total);
        return false;
    }
    sink.encode(c.escape + store.cum_before(c, static_cast<size_t>(pos)), store.entries(c)[pos].count, total);
    return true;
}

// The symbol, or -1 for the escape; `where` is its position or ABSENT.
int64_t decode_in_context(RangeDecoder& d, const ContextStore& store, const Context& c, int64_t& where) {
    where = ABSENT;
    if (c.log < 0 && c.only.sym == NONE) return -1;
    const uint32_t slot = d.decode_slot(c.escape + c.sum);
    if (slot < c.escape) {
        d.consume(0, c.escape);
        return -1;
    }
    if (c.log < 0) {
        // The one entry in the record: its count is the sum, so the slot
        // (below escape + sum) is in its range.
        d.consume(c.escape, c.only.count);
        where = 0;
        return c.only.sym;
    }
    uint32_t cum;
    const size_t pos = store.position_of(c, slot - c.escape, cum);
    if (pos >= c.size()) corrupt_context("symbol slot out of range");
    const PrimedEntry e = store.entries(c)[pos];
    d.consume(c.escape + cum, e.count);
    where = static_cast<int64_t>(pos);
    return e.sym;
}

// Counts one more of the entry at position j of c and moves it ahead of the
// entries it now outnumbers (a short list is kept largest count first);
// returns its position afterwards.
[[gnu::always_inline]] inline size_t count_entry(ContextStore& store, Context& c, size_t j) {
    c.sum += WORD_INCREMENT;
    if (c.log < 0) {
        c.only.count += WORD_INCREMENT;
        return 0;
    }
    PrimedEntry* e = store.pool.data() + store.block_first(c);
    e[j].count += WORD_INCREMENT;
    if (c.large()) {
        // The head's sum, or the tree (see HEAVY_FROM for the list).
        LargeIndex& li = store.large_of(c);
        if (j < LARGE_HEAD) {
            li.head_sum += WORD_INCREMENT;
        } else {
            li.tail_add(j - LARGE_HEAD, WORD_INCREMENT);
            if (c.list.size > HEAVY_FROM && e[j].count < 2 + WORD_INCREMENT) [[unlikely]]
                return store.note_heavy(c, j);
        }
    } else {
        while (j > 0 && e[j - 1].count < e[j].count) {
            std::swap(e[j - 1], e[j]);
            --j;
        }
    }
    return j;
}

// Learns sym in c and returns its position afterwards (every case).
[[gnu::noinline]] size_t add_to_context_any(ContextStore& store, Context& c, uint32_t sym, int64_t known) {
    const int64_t found = known == UNKNOWN_POSITION ? store.find(c, sym) : known;
    size_t j;
    if (found < 0) {
        j = c.size();
        store.push(c, {sym, 0});
        ++c.escape;
        if (c.large()) {
            LargeIndex& li = store.large_of(c);
            bool added;
            if (li.indexed) li.index.insert(sym, static_cast<uint32_t>(j), added);
            if (j >= LARGE_HEAD) {
                // The node of the new tail position covers positions before
                // it: their sum, the new count being 0.
                li.tree.push_back(0);
                const size_t i = j - LARGE_HEAD + 1;
                li.tree[i] = li.tail_prefix(i - 1) - li.tail_prefix(i - (i & (~i + 1)));
            }
            if (c.list.size == HEAVY_FROM + 1) store.start_heavy(c);
        }
    } else {
        j = static_cast<size_t>(found);
    }
    if (!c.large() && c.size() > SMALL_CONTEXT && ++c.learnt >= PROMOTE_AFTER) store.rebuild(c);
    j = count_entry(store, c, j);
    if (c.large() && c.list.size > HEAVY_FROM) store.note_count(c, j);
    if (c.sum + c.escape > CONTEXT_LIMIT) store.halve(c);
    return j;
}

// Learns sym in c and returns its position afterwards. The common cases,
// a symbol c holds at a known position of a large context or of a short
// list, are done here, inlined; the rest (a new symbol, a long list that
// may be promoted, halving) by add_to_context_any.
inline size_t add_to_context(ContextStore& store, Context& c, uint32_t sym, int64_t known = UNKNOWN_POSITION) {
    if (known < 0 || (!c.large() && c.size() > SMALL_CONTEXT) ||
        c.sum + c.escape + WORD_INCREMENT > CONTEXT_LIMIT)
        return add_to_context_any(store, c, sym, known);
    return count_entry(store, c, static_cast<size_t>(known));
}

// The links of an order-1 context c (of the word s1) to the order-2
// contexts (s1, sym) opened in this call (see CallModels::update). While c
// is a scanned list its entries move, so the links are pairs (sym,
// context), one for each successor met so far; once c is large (its order
// frozen) they are one item per entry, NONE until that successor is met.
// Neither costs more set-up than the text's own pairs.
//
// Most order-1 contexts of a long text link to one order-2 context only:
// that one pair is kept in the list's own fields while it has no block
// (log < 0), `first` its symbol (NONE: no pair yet) and `size` its context,
// so it costs no block of the links pool, and finding it no cache line
// besides the word's state.
struct Order2Links {
    BlockList<uint32_t> list{NONE, 0, -1};

    bool has_block() const { return list.log >= 0; }
};

void index_links_by_position(ContextStore& store, const Context& c, Order2Links& links) {
    const uint32_t one_pair[2] = {links.list.first, links.list.size};
    const uint32_t n = links.has_block() ? links.list.size : one_pair[0] == NONE ? 0 : 2;
    BlockList<uint32_t> by_position;
    by_position.reserve(store.links, c.size());  // may move the pool: pairs are read after
    const uint32_t* pairs = links.has_block() ? links.list.data(store.links) : one_pair;
    uint32_t* to = by_position.data(store.links);
    std::fill_n(to, c.size(), NONE);
    by_position.size = c.size();
    const PrimedEntry* e = store.entries(c);
    for (uint32_t k = 0; k < c.size(); ++k)
        for (uint32_t q = 0; q < n; q += 2)
            if (pairs[q] == e[k].sym) {
                to[k] = pairs[q + 1];
                break;
            }
    if (links.has_block()) links.list.release(store.links);
    links.list = by_position;
}

// Where the link of sym (at position pos of c) is kept; added as NONE when
// absent. `was_large`: c was large before it learnt sym.
uint32_t& link_of(ContextStore& store, const Context& c, Order2Links& links, uint32_t sym, size_t pos,
                  bool was_large) {
    BlockList<uint32_t>& list = links.list;
    if (c.large()) {
        if (!was_large) index_links_by_position(store, c, links);
        while (list.size < c.size()) list.push(store.links, NONE);  // sym is new
        return list.data(store.links)[pos];
    }
    if (!links.has_block()) {
        if (list.first == sym) return list.size;
        if (list.first == NONE) {
            list.first = sym;
            list.size = NONE;
            return list.size;
        }
        // A second pair: both move to a block.
        const uint32_t one_sym = list.first, one_context = list.size;
        list = {};
        list.reserve(store.links, 4);
        uint32_t* to = list.data(store.links);
        to[0] = one_sym;
        to[1] = one_context;
        to[2] = sym;
        to[3] = NONE;
        list.size = 4;
        return to[3];
    }
    uint32_t* pairs = list.data(store.links);
    for (uint32_t q = 0; q < list.size; q += 2)
        if (pairs[q] == sym) return pairs[q + 1];
    list.reserve(store.links, list.size + 2);
    uint32_t* added = list.data(store.links) + list.size;
    list.size += 2;
    added[0] = sym;
    added[1] = NONE;
    return added[1];
}

// The link of sym in c, or NONE.
uint32_t find_link(ContextStore& store, const Context& c, const Order2Links& links, uint32_t sym) {
    const BlockList<uint32_t>& list = links.list;
    if (!links.has_block()) return list.first == sym ? list.size : NONE;
    if (c.large()) {
        const int64_t pos = store.find(c, sym);
        return pos >= 0 && static_cast<uint64_t>(pos) < list.size ? list.data(store.links)[pos] : NONE;
    }
    const uint32_t* pairs = list.data(store.links);
    for (uint32_t q = 0; q < list.size; q += 2)
        if (pairs[q] == sym) return pairs[q + 1];
    return NONE;
}

// A word's own count of one spacing (alphabet index < MAX_SPACING_ALPHABET;
// counts stay below 2^9: primed counts are bytes, halved past OWN_LIMIT).
struct OwnSpacing {
    uint16_t sp;
    uint16_t count;
};
constexpr size_t INLINE_SPACINGS = 4;
static_assert(MAX_SPACING_ALPHABET <= UINT16_MAX);

// What one call knows about a word symbol, in one cache line (the chunks
// of states start on one): its own spacing counts are a sequence, in
// increasing alphabet index and one item per spacing, whose first
// INLINE_SPACINGS items are kept here and the rest in the pool (only once
// those are full).
struct WordState {
    std::array<uint16_t, 4> casing{};  // own counts: bytes when primed, halved past OWN_LIMIT
    uint32_t spacing_sum = 0;
    uint32_t order1 = NONE;      // the order-1 context this word opens, once touched
    uint32_t order0_pos = NONE;  // its position in the order-0 context once that is large
    Order2Links order2_links;  // of order1
    PooledList spacing_more;  // own spacing counts past the inline ones: (alphabet index, count)
    std::array<OwnSpacing, INLINE_SPACINGS> spacing_inline;  // the first spacing_inline_size are set
    uint8_t spacing_inline_size = 0;
    int8_t word_class = 3;
    bool takes_casing = false;

    // Calls f(alphabet index, count) for each own spacing count, in order,
    // until f returns false.
    template <class F>
    void for_each_spacing(const EntryPool& pool, F f) const {
        for (uint32_t k = 0; k < spacing_inline_size; ++k)
            if (!f(uint32_t{spacing_inline[k].sp}, uint32_t{spacing_inline[k].count})) return;
        const PrimedEntry* more = spacing_more.data(pool);
        for (uint32_t k = 0; k < spacing_more.size; ++k)
            if (!f(more[k].sym, more[k].count)) return;
    }

    // Adds one for spacing sp, inserting it in order if it is new.
    void count_spacing(EntryPool& pool, uint32_t sp) {
        uint32_t j = 0;
        while (j < spacing_inline_size && spacing_inline[j].sp < sp) ++j;
        if (j < spacing_inline_size) {
            if (spacing_inline[j].sp == sp) {
                spacing_inline[j].count += 1;
                return;
            }
            // Inserted here: the last inline item moves to the pool when
            // the inline ones are full.
            if (spacing_inline_size == INLINE_SPACINGS) {
                const OwnSpacing last = spacing_inline[INLINE_SPACINGS - 1];
                insert_more(pool, 0, {last.sp, last.count});
            } else {
                ++spacing_inline_size;
            }
            for (uint32_t k = spacing_inline_size - 1; k > j; --k) spacing_inline[k] = spacing_inline[k - 1];
            spacing_inline[j] = {static_cast<uint16_t>(sp), 1};
            return;
        }
        if (spacing_inline_size < INLINE_SPACINGS) {
            spacing_inline[spacing_inline_size++] = {static_cast<uint16_t>(sp), 1};
            return;
        }
        PrimedEntry* more = spacing_more.data(pool);
        uint32_t k = 0;
        while (k < spacing_more.size && more[k].sym < sp) ++k;
        if (k < spacing_more.size && more[k].sym == sp)
            more[k].count += 1;
        else
            insert_more(pool, k, {sp, 1});
    }

    void insert_more(EntryPool& pool, uint32_t k, PrimedEntry e) {
        spacing_more.push(pool, e);
        PrimedEntry* more = spacing_more.data(pool);
        for (uint32_t q = spacing_more.size - 1; q > k; --q) more[q] = more[q - 1];
        more[k] = e;
    }
};
static_assert(sizeof(WordState) == 64);

// The class counts of the spacings scaled to CLASS_SCALE * 4 (plus one
// each), then 1 for the escape, as running sums from 0 in column c of `cum`
// (one more row than frequencies).
void spacing_running_sums(const std::vector<std::array<uint32_t, CONTEXT_WORD_CLASSES>>& by_class,
                          const std::array<uint32_t, CONTEXT_WORD_CLASSES>& totals,
                          std::vector<std::array<uint32_t, CONTEXT_WORD_CLASSES>>& cum, int c) {
    const uint64_t scale = CLASS_SCALE * 4;
    const size_t n = by_class.size();
    const uint64_t total = totals[c];
    cum[0][c] = 0;
    if (total >= 2 && total < (uint64_t{1} << 24)) {
        // A multiply by 2^64 / total instead of a division per entry (one
        // of these sums is refreshed every few tokens, over the whole
        // alphabet). Exact: for m = floor(2^64 / total) + 1 (UINT64_MAX /
        // total + 1 also when total is a power of two, where it is 2^64 /
        // total itself), x * m / 2^64 exceeds x / total by less than x /
        // 2^64 < 2^-24 <= 1 / total for x < 2^40, so the floor is the same.
        const uint64_t m = UINT64_MAX / total + 1;
        for (size_t s = 0; s < n; ++s) {
            const uint64_t x = scale * by_class[s][c];
            const uint32_t share = static_cast<uint32_t>((static_cast<unsigned __int128>(x) * m) >> 64);
            cum[s + 1][c] = cum[s][c] + 1 + share;
        }
    } else {
        for (size_t s = 0; s < n; ++s) cum[s + 1][c] = cum[s][c] + 1 + static_cast<uint32_t>(scale * by_class[s][c] / total);
    }
    cum[n + 1][c] = cum[n][c] + 1;  // the escape
}

// Symbol -> index of its word state: a table by symbol for long texts (one
// look-up in a few hundred KB), a hash table for short ones (set-up
// proportional to the text).
struct StateIndex {
    std::vector<uint32_t> by_symbol;  // NONE when absent; empty when hashed
    SymbolIndex hashed;

    uint32_t insert(uint32_t sym, uint32_t value, bool& added) {
        if (by_symbol.empty()) return hashed.insert(sym, value, added);
        if (sym >= by_symbol.size()) by_symbol.resize(std::max<size_t>(size_t{sym} + 1, by_symbol.size() * 5 / 4), NONE);
        uint32_t& slot = by_symbol[sym];
        added = slot == NONE;
        if (added) slot = value;
        return slot;
    }
};

// Texts of this many tokens or more (as the caller guesses) get the tables
// by symbol.
constexpr size_t LONG_TEXT_TOKENS = 2048;
// Tables are sized up front for at most this many tokens.
constexpr size_t MAX_TOKENS_GUESS = size_t{1} << 22;

struct CallModels {
    const ContextTables& tables;
    const VocabData& vd;
    const uint32_t start_sym;
    const bool primed;
    const uint32_t new_base;  // first symbol of the keys spelled out in this text

    ContextStore store;
    uint32_t start_order1 = NONE;  // the order-1 context of the text start
    Order2Links start_order2_links;  // of start_order1
    // The order-2 context of the next token, once known.
    uint32_t next_order2 = NONE;
    // (symbol before, previous symbol) -> order-2 context, for the contexts
    // the encoder's cost estimates open before their pair is linked.
    KeyTable unlinked_order2;
    Context order0;
    ChunkedStore<WordState> states;
    StateIndex state_of;

    std::vector<std::string> new_keys;  // keys of symbols from new_base on
    // The alphabet of this call: the primed spacings, then those met in the text.
    std::deque<std::string> new_spacings;
    size_t spacing_count;

    std::array<std::array<uint32_t, 4>, CONTEXT_CASE_CLASSES> casing_by_class{};
    // 1 plus a class's casing counts scaled to CLASS_SCALE * 4: the part of
    // casing_freqs a word does not change, computed when the class learns
    // (in update, where the four divisions overlap other work) rather than
    // after each decoded word, where they would wait on its state and delay
    // the coder.
    std::array<std::array<uint32_t, 4>, CONTEXT_CASE_CLASSES> casing_class_share{};
    // Spacing counts by class, one row per alphabet entry.
    std::vector<std::array<uint32_t, CONTEXT_WORD_CLASSES>> spacing_by_class;
    std::array<uint32_t, CONTEXT_WORD_CLASSES> spacing_class_total{};
    // The class counts scaled to CLASS_SCALE * 4 (plus one each), then 1 for
    // the escape, as running sums from 0 (one more entry than frequencies):
    // refreshed after every SPACING_REFRESH tokens a class learns and when
    // the alphabet grows, rather than divided out for every token.
    std::vector<std::array<uint32_t, CONTEXT_WORD_CLASSES>> spacing_cum;
    std::array<uint32_t, CONTEXT_WORD_CLASSES> spacing_stale{};

    SmallModel<2> copy_flag{{30, 1}, 16, 1u << 12};
    NumberModel copy_dist = number_model({});
    NumberModel copy_len = number_model({8, 6, 4, 3, 2, 2, 1});
    SmallModel<3> new_kind{{8, 3, 2}, 16, 1u << 12};  // vocabulary word, extra key or spelled out
    NumberModel extra_rank = number_model({1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1});
    // Does the text end after this token? By word class; symbol 0 is the end.
    std::array<SmallModel<2>, CONTEXT_WORD_CLASSES> end_flag{SmallModel<2>{{1, 256}, 16, 1u << 15},
                                                             SmallModel<2>{{4, 24}, 16, 1u << 15},
                                                             SmallModel<2>{{1, 64}, 16, 1u << 15},
                                                             SmallModel<2>{{1, 32}, 16, 1u << 15}};
    SmallModel<2> end_after_copy{{1, 16}, 16, 1u << 12};
    // The spacing of the last token: none, a newline, or as any other token.
    SmallModel<3> end_spacing{{24, 4, 2}, 16, 1u << 12};
    SmallModel<2> has_tokens{{1, 8}, 16, 1u << 12};
    SmallModel<CONTEXT_INDEX_BUCKETS> vocab_index;
    NumberModel raw_length = number_model({1, 4, 8, 8, 6, 3, 1});
    std::array<SmallModel<256>, CONTEXT_BYTE_CLASSES> raw_byte;
    NumberModel spacing_length = number_model({2, 8, 4, 2, 1});
    SmallModel<6> spacing_byte{{8, 1, 8, 1, 1, 2}, 24, 1u << 12};

    // The context of the next token.
    uint32_t s1, s2;
    WordState* s1_state = nullptr;  // the state of s1 (none at the text start)
    int case_class = CASE_AT_START;

    // `tokens`: about how many tokens the text holds (sizes tables only).
    CallModels(const ContextTables& t, const VocabData& v, bool use_priming, size_t tokens)
        : tables(t),
          vd(v),
          start_sym(t.vocab_size),
          primed(use_priming && t.primed()),
          new_base(start_sym + 1 + (primed ? static_cast<uint32_t>(t.extra_keys.size()) : 0)),
          spacing_count(t.spacings.size()),
          s1(start_sym),
          s2(start_sym) {
        order0.escape = ORDER0_EXTRA_ESCAPE;
        // A short text copies in the primed contexts it touches (up to 256
        // entries each, two contexts a token), a long one mostly adds its
        // own: room for both from the start, rather than growing the pool
        // (and copying it) a dozen times. Pages never written cost nothing;
        // the guess is capped (the tables grow past it) so that a huge
        // text does not reserve more address space than it may get.
        const size_t guess = std::min(tokens, MAX_TOKENS_GUESS);
        store.pool.reserve(guess >= LONG_TEXT_TOKENS ? guess * 4 : guess * 512 + 1024);
        store.links.reserve(guess >= LONG_TEXT_TOKENS ? guess * 2 : guess * 8 + 64);
        if (guess >= LONG_TEXT_TOKENS)
            state_of.by_symbol.assign(new_base, NONE);
        else
            state_of.hashed.reserve(tokens);
        if (primed) {
            for (int c = 0; c < CONTEXT_CASE_CLASSES; ++c)
                for (int k = 0; k < 4; ++k) casing_by_class[c][k] = std::max<uint32_t>(1, t.casing_by_class[c][k]);
        } else {
            for (auto& row : casing_by_class) row = {8, 4, 1, 1};
            casing_by_class[CASE_AT_START] = {2, 8, 1, 1};
            casing_by_class[CASE_AFTER_SENTENCE] = {2, 8, 1, 1};
        }
        for (int c = 0; c < CONTEXT_CASE_CLASSES; ++c) share_casing(c);
        const ContextTables::SpacingStart& start = t.spacing_start[primed];
        spacing_by_class = start.by_class;
        spacing_cum = start.cum;
        spacing_class_total = start.totals;
    }

    std::string_view spacing(size_t k) const {
        return k < tables.spacings.size() ? std::string_view(tables.spacings[k]) : std::string_view(new_spacings[k - tables.spacings.size()]);
    }

    // The alphabet index of `sp`, or NO_SPACING.
    uint32_t find_spacing(std::string_view sp) const {
        for (size_t k = 0; k < spacing_count; ++k)
            if (spacing(k) == sp) return static_cast<uint32_t>(k);
        return NO_SPACING;
    }

    // The models of words coded below order 0 are set up when first needed:
    // most short texts never use some of them.
    SmallModel<CONTEXT_INDEX_BUCKETS>& vocab_index_model() {
        if (vocab_index.size == 0) {
            vocab_index = SmallModel<CONTEXT_INDEX_BUCKETS>({}, 16, 1u << 14);
            for (int k = 0; k < CONTEXT_INDEX_BUCKETS; ++k) {
                uint32_t first_q;
                int low_bits;
                const bool used = bucket_start(k, first_q, low_bits) && first_q <= tables.vocab_size;
                vocab_index.push(!used ? 0 : primed ? std::max<uint32_t>(1, tables.index_buckets[k]) : 1 + 12 * (k < 48));
            }
        }
        return vocab_index;
    }

    SmallModel<256>& raw_byte_model(int byte_class) {
        SmallModel<256>& m = raw_byte[byte_class];
        if (m.size == 0) {
            m = SmallModel<256>({}, 32, 1u << 16);
            for (int b = 0; b < 256; ++b)
                m.push(primed ? tables.raw_bytes[byte_class][b] : (is_word_byte(static_cast<unsigned char>(b)) ? 4 : 1));
        }
        return m;
    }

    std::string_view key_of_symbol(uint32_t sym) const {
        if (sym < start_sym) return vd.vocab[sym];
        if (sym < new_base) return tables.extra_keys[sym - start_sym - 1];
        return new_keys[sym - new_base];
    }

    // A new context of this call, primed from the tables' context p (or empty).
    uint32_t open_context(int64_t p) {
        const uint32_t index = static_cast<uint32_t>(store.contexts.size());
        Context& c = store.contexts.emplace_back();
        if (p >= 0) {
            const PrimedContext& pc = tables.contexts[static_cast<size_t>(p)];
            // Room for one successor more: the context learns the token
            // that follows at once, often one it does not hold, and a full
            // block (many primed contexts hold 2^k successors) would be
            // copied again.
            store.reserve(c, pc.size + 1);
            std::copy_n(tables.entries.begin() + pc.first, pc.size, store.entries(c));
            c.list.size = pc.size;
            c.sum = pc.sum;
            c.escape = static_cast<uint16_t>(std::max<uint32_t>(1, pc.escape));
            while (c.sum + c.escape > CONTEXT_LIMIT) store.halve(c);
        }
        return index;
    }

    // The order-2 context (before, previous) of this call, which is not
    // linked yet: one the cost estimates opened, or a new one.
    uint32_t open_order2(uint32_t before, uint32_t previous) {
        const uint64_t key = (static_cast<uint64_t>(before) << 32) | previous;
        if (unlinked_order2.count > 0) {
            const int64_t index = unlinked_order2.find(key);
            if (index >= 0) return static_cast<uint32_t>(index);
        }
        return open_context(primed && tables.maybe_order2(key) ? tables.order2.find(key) : -1);
    }

    // The order-2 context of the next token: update() found it through the
    // order-1 context of the token before (only the first token opens it).
    Context& context2() {
        if (next_order2 == NONE) next_order2 = open_order2(s2, s1);
        return store.contexts[next_order2];
    }

    // The order-2 context (before, previous) for a cost estimate, which
    // moves s1 and s2 without update(): through the link when there is one,
    // else kept in unlinked_order2 until update() links it.
    Context& order2_for_cost(uint32_t before, uint32_t previous) {
        const WordState* ws = before == start_sym ? nullptr : &state(before);
        const uint32_t order1 = ws ? ws->order1 : start_order1;
        if (order1 != NONE) {
            const uint32_t link =
                find_link(store, store.contexts[order1], ws ? ws->order2_links : start_order2_links, previous);
            if (link != NONE) return store.contexts[link];
        }
        const uint64_t key = (static_cast<uint64_t>(before) << 32) | previous;
        bool added;
        const uint32_t index = unlinked_order2.insert(key, static_cast<uint32_t>(store.contexts.size()), added);
        if (added) open_context(primed && tables.maybe_order2(key) ? tables.order2.find(key) : -1);
        return store.contexts[index];
    }

    Order2Links& order2_links_of_s1() { return s1_state ? s1_state->order2_links : start_order2_links; }

    Context& context1() {
        uint32_t& index = s1_state ? s1_state->order1 : start_order1;
        if (index == NONE) {
            const uint32_t p = primed && s1 < tables.order1_by_symbol.size() ? tables.order1_by_symbol[s1] : NONE;
            index = open_context(p == NONE ? -1 : static_cast<int64_t>(p));
        }
        return store.contexts[index];
    }

    WordState& state(uint32_t sym) {
        bool added;
        const uint32_t index = state_of.insert(sym, static_cast<uint32_t>(states.size()), added);
        if (!added) return states[index];
        // A word met for the first time reads its key and three tables, each
        // most often a miss: the tables' lines are asked for together,
        // before the key's bytes are walked.
        if (primed && sym < new_base) {
            __builtin_prefetch(&tables.word_casing[sym]);
            __builtin_prefetch(&tables.spacing_first[sym]);
        }
        WordState& ws = states.emplace_back();
        const std::string_view key = key_of_symbol(sym);
        ws.word_class = static_cast<int8_t>(word_class_of(key));
        ws.takes_casing = key_takes_casing(key);
        if (primed && sym < new_base) {
            for (int k = 0; k < 4; ++k) ws.casing[k] = tables.word_casing[sym][k];
            const uint32_t first = tables.spacing_first[sym], end = tables.spacing_first[sym + 1];
            const std::pair<uint8_t, uint8_t>* row = tables.spacing_counts.data() + first;
            const uint32_t n = end - first, inline_n = std::min<uint32_t>(n, INLINE_SPACINGS);
            uint32_t sum = 0;
            for (uint32_t j = 0; j < inline_n; ++j) {
                ws.spacing_inline[j] = {row[j].first, row[j].second};
                sum += row[j].second;
            }
            ws.spacing_inline_size = static_cast<uint8_t>(inline_n);
            if (n > inline_n) {
                ws.spacing_more.reserve(store.pool, n - inline_n);
                PrimedEntry* more = ws.spacing_more.data(store.pool);
                for (uint32_t j = inline_n; j < n; ++j) {
                    more[j - inline_n] = {row[j].first, row[j].second};
                    sum += row[j].second;
                }
                ws.spacing_more.size = n - inline_n;
            }
            ws.spacing_sum = sum;
        }
        return ws;
    }

    // Casing frequencies for a word in the current class context.
    std::array<uint32_t, 4> casing_freqs(const WordState& ws) const {
        const auto& share = casing_class_share[case_class];
        std::array<uint32_t, 4> f;
        for (int k = 0; k < 4; ++k) f[k] = share[k] + OWN_WEIGHT * ws.casing[k];
        return f;
    }

    void share_casing(int c) {
        const auto& cls = casing_by_class[c];
        const uint32_t cls_total = cls[0] + cls[1] + cls[2] + cls[3];
        for (int k = 0; k < 4; ++k) casing_class_share[c][k] = 1 + CLASS_SCALE * 4 * cls[k] / cls_total;
    }

    void refresh_spacing(int c) {
        spacing_running_sums(spacing_by_class, spacing_class_total, spacing_cum, c);
        spacing_stale[c] = 0;
    }

    // The spacing frequencies of a word: its class's plus OWN_WEIGHT times
    // its own, one per alphabet entry, then the escape; spacing_range gives
    // one symbol's share, spacing_total their sum.
    uint32_t spacing_total(const WordState& ws) const {
        return spacing_cum.back()[ws.word_class] + OWN_WEIGHT * ws.spacing_sum;
    }

    void spacing_range(const WordState& ws, size_t sp, uint32_t& cum, uint32_t& freq) const {
        const int c = ws.word_class;
        cum = spacing_cum[sp][c];
        freq = spacing_cum[sp + 1][c] - spacing_cum[sp][c];
        ws.for_each_spacing(store.pool, [&](uint32_t own_sp, uint32_t count) {
            if (own_sp >= sp) {
                if (own_sp == sp) freq += OWN_WEIGHT * count;
                return false;
            }
            cum += OWN_WEIGHT * count;
            return true;
        });
    }

    // The spacing symbol whose range holds `slot` (< spacing_total), and
    // that range: frequencies one by one from the first symbol (the
    // frequent spacings come first, so the slot is usually found in a few
    // steps), the word's own counts walked along in the same order.
    size_t spacing_at(const WordState& ws, uint32_t slot, uint32_t& cum, uint32_t& freq) const {
        const int c = ws.word_class;
        const size_t symbols = spacing_cum.size() - 1;
        const uint32_t inline_n = ws.spacing_inline_size, own_n = inline_n + ws.spacing_more.size;
        const PrimedEntry* more = ws.spacing_more.data(store.pool);
        uint32_t j = 0, own_sp = NO_SPACING, own_count = 0;
        auto next_own = [&] {
            if (j < inline_n) {
                own_sp = ws.spacing_inline[j].sp;
                own_count = ws.spacing_inline[j].count;
            } else if (j < own_n) {
                own_sp = more[j - inline_n].sym;
                own_count = more[j - inline_n].count;
            } else {
                own_sp = NO_SPACING;
            }
            ++j;
        };
        next_own();
        cum = 0;
        for (size_t sp = 0; sp < symbols; ++sp) {
            freq = spacing_cum[sp + 1][c] - spacing_cum[sp][c];
            if (sp == own_sp) {
                freq += OWN_WEIGHT * own_count;
                next_own();
            }
            if (slot < cum + freq) return sp;
            cum += freq;
        }
        corrupt_context("spacing slot out of range");
    }

    uint32_t add_spacing(std::string_view sp) {
        new_spacings.emplace_back(sp);
        ++spacing_count;
        spacing_by_class.push_back({1, 1, 1, 1});
        spacing_cum.resize(spacing_by_class.size() + 2);
        for (int c = 0; c < CONTEXT_WORD_CLASSES; ++c) {
            ++spacing_class_total[c];
            refresh_spacing(c);
        }
        return static_cast<uint32_t>(spacing_count - 1);
    }

    void learn_spacing(WordState& ws, uint32_t sp) {
        ws.count_spacing(store.pool, sp);
        if (++ws.spacing_sum > OWN_LIMIT) {
            ws.spacing_sum = 0;
            for (uint32_t k = 0; k < ws.spacing_inline_size; ++k) ws.spacing_sum += (ws.spacing_inline[k].count /= 2);
            PrimedEntry* more = ws.spacing_more.data(store.pool);
            for (uint32_t k = 0; k < ws.spacing_more.size; ++k) ws.spacing_sum += (more[k].count /= 2);
        }
        const int c = ws.word_class;
        spacing_by_class[sp][c] += 1;
        if (++spacing_class_total[c] > CLASS_LIMIT) {
            uint32_t total = 0;
            for (auto& row : spacing_by_class) total += (row[c] = (row[c] + 1) / 2);
            spacing_class_total[c] = total;
        }
        if (++spacing_stale[ws.word_class] >= SPACING_REFRESH) refresh_spacing(ws.word_class);
    }

    // Position of sym in the order-0 context, or -1 (ws: its state, if any).
    int64_t order0_position(uint32_t sym, const WordState* ws) {
        if (order0.large()) return ws && ws->order0_pos != NONE ? static_cast<int64_t>(ws->order0_pos) : ABSENT;
        return store.find(order0, sym);
    }

    // Every model learns the token; the context moves on.
    // `sp` is NO_SPACING for a spacing spelled out past a full alphabet.
    void update(Context& c2, Context& c1, WordState& ws, uint32_t sym, int casing, uint32_t sp, bool newline,
                const WordPositions& at = {}) {
        // The next token reads the records of sym's order-1 context and of
        // its order-2 context: fetched while this token is learnt.
        if (ws.order1 != NONE) __builtin_prefetch(&store.contexts[ws.order1]);
        // The next token's order-2 context is most often new to the call,
        // and then looked up in the primed tables (below): the words of the
        // filter and the table's first slot are fetched as well. (The
        // prefetches are written here: GCC 12 dropped them when they were in
        // a helper.)
        if (primed && !tables.order2_filter.empty()) {
            const uint64_t key = (static_cast<uint64_t>(s1) << 32) | sym;
            const uint64_t h = ContextTables::order2_filter_hash(key), mask = tables.order2_filter.size() * 64 - 1;
            __builtin_prefetch(tables.order2_filter.data() + (h & mask) / 64);
            __builtin_prefetch(tables.order2_filter.data() + ((h >> 32) & mask) / 64);
            __builtin_prefetch(tables.order2.slots.data() + (mix64(key) & (tables.order2.slots.size() - 1)));
        }
        add_to_context(store, c2, sym, at.order2);
        // The next token's order-2 context is (s1, sym): the order-1
        // context of s1 links to it, so it is found without a look-up in a
        // table of every pair of the text.
        const bool c1_was_large = c1.large();
        const size_t j = add_to_context(store, c1, sym, at.order1);
        uint32_t& link = link_of(store, c1, order2_links_of_s1(), sym, j, c1_was_large);
        if (link == NONE) link = open_order2(s1, sym);
        next_order2 = link;
        __builtin_prefetch(&store.contexts[link]);
        const bool order0_was_large = order0.large();
        const int64_t p0 = at.order0 != UNKNOWN_POSITION ? at.order0 : order0_position(sym, &ws);
        add_to_context(store, order0, sym, p0);
        if (order0.large()) {
            if (!order0_was_large) {
                // Its order is frozen from now on: the states keep the positions.
                for (uint32_t k = 0; k < order0.size(); ++k)
                    state(store.entries(order0)[k].sym).order0_pos = k;
            } else if (p0 < 0) {
                ws.order0_pos = order0.size() - 1;
            }
        }
        if (casing >= 0) {
            ws.casing[casing] += 1;
            if (uint32_t{ws.casing[0]} + ws.casing[1] + ws.casing[2] + ws.casing[3] > OWN_LIMIT)
                for (uint16_t& v : ws.casing) v /= 2;
            auto& cls = casing_by_class[case_class];
            cls[casing] += 1;
            if (cls[0] + cls[1] + cls[2] + cls[3] > CLASS_LIMIT)
                for (uint32_t& v : cls) v = (v + 1) / 2;
            share_casing(case_class);
        }
        if (sp != NO_SPACING) learn_spacing(ws, sp);
        if (newline)
            case_class = CASE_AFTER_NEWLINE;
        else
            case_class = ws.word_class == 1 ? CASE_AFTER_SENTENCE : CASE_INSIDE;
        s2 = s1;
        s1 = sym;
        s1_state = &ws;
    }
};

const NumberModel& leading_length_model() {
    static const NumberModel m = number_model({64, 4, 2, 2, 1});
    return m;
}

// ------------------------------------------------------------ one token, coded

// Codes the word symbol; returns false when it must be spelled out below
// order 0 (the caller codes that).
// ws: the word's state (null for a key spelled out for the first time).
template <class Sink>
bool code_word(Sink& sink, CallModels& m, Context& c2, Context& c1, uint32_t sym, const WordState* ws, WordPositions& at) {
    if (code_in_context(sink, m.store, c2, sym, at.order2) || code_in_context(sink, m.store, c1, sym, at.order1)) return true;
    at.order0 = m.order0_position(sym, ws);
    return code_at_position(sink, m.store, m.order0, at.order0);
}

template <class Sink>
void code_casing(Sink& sink, const CallModels& m, const WordState& ws, int casing) {
    const std::array<uint32_t, 4> f = m.casing_freqs(ws);
    uint32_t cum = 0;
    for (int k = 0; k < casing; ++k) cum += f[k];
    sink.encode(cum, f[casing], f[0] + f[1] + f[2] + f[3]);
}

template <class Sink>
void code_spacing(Sink& sink, const CallModels& m, const WordState& ws, size_t sp) {
    uint32_t cum, freq;
    m.spacing_range(ws, sp, cum, freq);
    sink.encode(cum, freq, m.spacing_total(ws));
}

// ------------------------------------------------------------ tables

struct Writer {
    std::string out;
    void varint(uint64_t v) {
        while (v > 127) {
            out.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    void byte(uint8_t b) { out.push_back(static_cast<char>(b)); }
};

struct Reader {
    std::string_view data;
    size_t pos = 0;

    [[noreturn]] static void bad(const char* what) {
        throw std::invalid_argument(std::string("malformed context tables: ") + what);
    }
    uint8_t byte() {
        if (pos >= data.size()) bad("truncated");
        return static_cast<uint8_t>(data[pos++]);
    }
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = byte();
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (b < 0x80) return v;
        }
        bad("varint too long");
    }
    uint64_t bounded(uint64_t limit, const char* what) {
        const uint64_t v = varint();
        if (v > limit) bad(what);
        return v;
    }
};

// The first line names the layout; tables of another layout (older or newer
// builds) are not used, like tables of another vocabulary.
constexpr std::string_view TABLES_MAGIC_PREFIX = "tessik context tables ";
constexpr std::string_view TABLES_MAGIC = "tessik context tables 2\n";

}  // namespace

uint64_t vocabulary_hash(const VocabData& vd) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ vd.vocab.size();
    for (const std::string& w : vd.vocab) h = mix64(h ^ hash_bytes(w)) + w.size();
    return h;
}

namespace {

// Fills tables.spacing_start from the spacing alphabet and class counts.
void prepare_spacing_start(ContextTables& t) {
    const size_t n = t.spacings.size();
    for (int primed = 0; primed < 2; ++primed) {
        ContextTables::SpacingStart& start = t.spacing_start[primed];
        start.by_class.assign(n, {1, 1, 1, 1});
        start.cum.resize(n + 2);
        start.totals = {};
        for (int c = 0; c < CONTEXT_WORD_CLASSES; ++c) {
            for (size_t s = 0; s < n; ++s)
                if (primed && s < t.spacing_by_class[c].size()) start.by_class[s][c] = std::max<uint32_t>(1, t.spacing_by_class[c][s]);
            for (size_t s = 0; s < n; ++s) start.totals[c] += start.by_class[s][c];
            spacing_running_sums(start.by_class, start.totals, start.cum, c);
        }
    }
}

}  // namespace

ContextTables empty_context_tables(const VocabData& vd) {
    ContextTables t;
    t.vocab_size = static_cast<uint32_t>(vd.vocab.size());
    t.vocab_hash = vocabulary_hash(vd);
    t.spacings = {" ", "", "\n", "\n\n"};
    for (auto& row : t.spacing_by_class) row.assign(t.spacings.size(), 1);
    prepare_spacing_start(t);
    return t;
}

ContextTables load_context_tables(std::string_view bytes, const VocabData& vd) {
    if (bytes.empty()) return empty_context_tables(vd);
    Reader r{bytes};
    if (bytes.substr(0, TABLES_MAGIC_PREFIX.size()) != TABLES_MAGIC_PREFIX) Reader::bad("unknown header");
    if (bytes.substr(0, TABLES_MAGIC.size()) != TABLES_MAGIC) return empty_context_tables(vd);
    r.pos = TABLES_MAGIC.size();
    ContextTables t;
    t.vocab_size = static_cast<uint32_t>(r.varint());
    t.vocab_hash = r.varint();
    if (t.vocab_size != vd.vocab.size() || t.vocab_hash != vocabulary_hash(vd)) return empty_context_tables(vd);
    const uint32_t v = t.vocab_size;
    const size_t spacing_count = r.bounded(255, "too many spacings");
    if (spacing_count == 0) Reader::bad("no spacings");
    for (size_t k = 0; k < spacing_count; ++k) {
        const size_t len = r.bounded(MAX_TOKEN_BYTES, "spacing too long");
        if (len > bytes.size() - r.pos) Reader::bad("truncated");
        std::string sp(bytes.substr(r.pos, len));
        r.pos += len;
        for (char c : sp)
            if (space_byte_index(c) < 0) Reader::bad("spacing holds a non-space byte");
        if (std::find(t.spacings.begin(), t.spacings.end(), sp) != t.spacings.end()) Reader::bad("repeated spacing");
        t.spacings.push_back(std::move(sp));
    }
    const size_t extra_count = r.bounded(uint64_t{1} << 20, "too many extra keys");
    for (size_t k = 0; k < extra_count; ++k) {
        const size_t len = r.bounded(MAX_TOKEN_BYTES, "extra key too long");
        if (len > bytes.size() - r.pos) Reader::bad("truncated");
        std::string key(bytes.substr(r.pos, len));
        r.pos += len;
        if (key.empty() || vd.vocab_to_idx.find(key)) Reader::bad("extra key empty or in the vocabulary");
        if (!t.extra_index.emplace(key, static_cast<uint32_t>(k)).second) Reader::bad("repeated extra key");
        t.extra_keys.push_back(std::move(key));
    }
    // Symbols below `symbols` have statistics; v itself is the text start.
    const uint32_t symbols = v + 1 + static_cast<uint32_t>(extra_count);
    for (auto& row : t.casing_by_class)
        for (uint16_t& c : row) c = static_cast<uint16_t>(r.bounded(4096, "casing class count"));
    for (auto& row : t.spacing_by_class) {
        row.resize(spacing_count);
        for (uint16_t& c : row) c = static_cast<uint16_t>(r.bounded(4096, "spacing class count"));
    }
    for (auto& row : t.raw_bytes)
        for (uint16_t& c : row) c = static_cast<uint16_t>(std::max<uint64_t>(1, r.bounded(4096, "byte count")));

    t.word_casing.assign(symbols, {0, 0, 0, 0});
    const size_t casing_words = r.bounded(symbols, "casing word count");
    uint64_t sym = 0;
    for (size_t k = 0; k < casing_words; ++k) {
        sym += r.varint() + (k ? 1 : 0);
        if (sym >= symbols || sym == v) Reader::bad("casing symbol");
        for (uint8_t& c : t.word_casing[sym]) c = r.byte();
    }
    t.spacing_first.assign(static_cast<size_t>(symbols) + 1, 0);
    const size_t spacing_words = r.bounded(symbols, "spacing word count");
    std::vector<std::pair<uint32_t, std::vector<std::pair<uint8_t, uint8_t>>>> per_word;
    sym = 0;
    for (size_t k = 0; k < spacing_words; ++k) {
        sym += r.varint() + (k ? 1 : 0);
        if (sym >= symbols || sym == v) Reader::bad("spacing symbol");
        const size_t n = r.bounded(spacing_count, "spacing list");
        std::vector<std::pair<uint8_t, uint8_t>> list;
        for (size_t j = 0; j < n; ++j) {
            const uint8_t s = r.byte();
            if (s >= spacing_count) Reader::bad("spacing index");
            // In increasing order, each once: the method keeps a word's
            // spacing counts so.
            if (j > 0 && s <= list.back().first) Reader::bad("spacing list out of order");
            list.emplace_back(s, r.byte());
        }
        per_word.emplace_back(static_cast<uint32_t>(sym), std::move(list));
    }
    {
        size_t next = 0;
        for (uint32_t s = 0; s < symbols; ++s) {
            t.spacing_first[s] = static_cast<uint32_t>(t.spacing_counts.size());
            if (next < per_word.size() && per_word[next].first == s) {
                t.spacing_counts.insert(t.spacing_counts.end(), per_word[next].second.begin(), per_word[next].second.end());
                ++next;
            }
        }
        t.spacing_first[symbols] = static_cast<uint32_t>(t.spacing_counts.size());
    }
    t.order1_by_symbol.assign(symbols, NONE_CONTEXT);
    std::vector<uint64_t> order2_keys;
    for (int order = 1; order <= 2; ++order) {
        const size_t n = r.bounded(uint64_t{1} << 28, "context count");
        if (order == 2) t.order2.reserve(n);
        uint64_t key = 0;
        for (size_t k = 0; k < n; ++k) {
            key += r.varint() + (k ? 1 : 0);
            const uint64_t prev = key & 0xFFFFFFFFu, before = key >> 32;
            if (prev >= symbols || before >= symbols || (order == 1 && before != 0)) Reader::bad("context key");
            PrimedContext pc;
            pc.escape = static_cast<uint32_t>(r.bounded(4096, "escape count"));
            pc.sum = 0;
            pc.first = static_cast<uint32_t>(t.entries.size());
            pc.size = static_cast<uint32_t>(r.bounded(4096, "context size"));
            if (pc.size == 0 || pc.escape == 0) Reader::bad("empty context");
            uint64_t s = 0;
            for (uint32_t j = 0; j < pc.size; ++j) {
                s += r.varint() + (j ? 1 : 0);
                if (s >= symbols || s == v) Reader::bad("successor symbol");
                const uint8_t count = r.byte();
                if (count == 0 || count > 63) Reader::bad("successor count");
                pc.sum += count;
                t.entries.push_back({static_cast<uint32_t>(s), count});
            }
            std::stable_sort(t.entries.begin() + pc.first, t.entries.end(),
                             [](const PrimedEntry& a, const PrimedEntry& b) { return a.count > b.count; });
            const uint32_t index = static_cast<uint32_t>(t.contexts.size());
            bool added = true;
            if (order == 2) {
                t.order2.insert(key, index, added);
                order2_keys.push_back(key);
            }
            else if (t.order1_by_symbol[key] == NONE_CONTEXT)
                t.order1_by_symbol[key] = index;
            else
                added = false;
            if (!added) Reader::bad("repeated context");
            t.contexts.push_back(pc);
        }
    }
    if (!order2_keys.empty()) {
        size_t words = 1;
        while (words * 64 < order2_keys.size() * 14) words <<= 1;
        t.order2_filter.assign(words, 0);
        const uint64_t mask = words * 64 - 1;
        for (uint64_t key : order2_keys)
            for (uint64_t bit : ContextTables::order2_filter_bits(key, mask)) t.order2_filter[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    for (uint16_t& c : t.index_buckets) c = static_cast<uint16_t>(r.bounded(16384, "index bucket count"));
    if (r.pos != bytes.size()) Reader::bad("bytes after the end");
    t.serialized = std::string(bytes);
    prepare_spacing_start(t);
    return t;
}

std::string embedded_context_tables() {
    std::string out;
    for (std::string_view chunk : EMBEDDED_CONTEXT_CHUNKS) out += chunk;
    return out;
}

// ------------------------------------------------------------ counting

namespace {

// Scales counts so the largest is at most `top`; a count that would round
// to zero is dropped into the returned mass.
struct Successor {
    uint32_t sym;
    uint64_t count;
};

constexpr int SYM_BITS = 21;
constexpr uint64_t SYM_MASK = (uint64_t{1} << SYM_BITS) - 1;

constexpr size_t SPACING_ALPHABET = 24;
constexpr uint64_t WORD_TABLE_CAP = 64;
constexpr size_t MAX_EXTRA_KEYS = 65536;
constexpr size_t MAX_EXTRA_KEY_BYTES = 64;

// Writes the pruned contexts. For order 1, the mass of every successor left
// out (the words an order-1 context cannot predict) is added to
// `index_buckets`, the prior of the words coded by index.
void write_contexts(Writer& w, std::vector<uint64_t>& packed, int order, uint32_t first_extra, uint32_t other,
                    const ContextPruning& pruning, std::array<uint64_t, CONTEXT_INDEX_BUCKETS>* index_buckets) {
    const size_t max_successors = pruning.max_successors;
    std::sort(packed.begin(), packed.end());
    struct Out {
        uint64_t key;
        uint64_t escape;
        std::vector<std::pair<uint32_t, uint8_t>> entries;
    };
    std::vector<Out> outs;
    const uint64_t min_count = order == 2 ? pruning.min_count_order2 : pruning.min_count_order1;
    size_t i = 0;
    std::vector<Successor> succ;
    while (i < packed.size()) {
        const uint64_t ctx = packed[i] >> SYM_BITS;
        succ.clear();
        uint64_t total = 0, distinct = 0;
        while (i < packed.size() && (packed[i] >> SYM_BITS) == ctx) {
            const uint32_t s = static_cast<uint32_t>(packed[i] & SYM_MASK);
            uint64_t c = 0;
            while (i < packed.size() && packed[i] == ((ctx << SYM_BITS) | s)) ++c, ++i;
            total += c;
            ++distinct;
            if (s != other && c >= min_count)
                succ.push_back({s, c});
            else if (s < first_extra && index_buckets)
                (*index_buckets)[vocab_bucket(s).bucket] += c;
        }
        if (succ.empty()) continue;
        std::sort(succ.begin(), succ.end(), [](const Successor& a, const Successor& b) {
            return a.count != b.count ? a.count > b.count : a.sym < b.sym;
        });
        if (succ.size() > max_successors) {
            if (index_buckets)
                for (size_t k = max_successors; k < succ.size(); ++k)
                    if (succ[k].sym < first_extra) (*index_buckets)[vocab_bucket(succ[k].sym).bucket] += succ[k].count;
            succ.resize(max_successors);
        }
        const double scale = std::max(1.0, static_cast<double>(succ.front().count) / 63.0);
        Out o;
        const uint64_t prev = ctx & SYM_MASK, before = ctx >> SYM_BITS;
        o.key = order == 2 ? ((before << 32) | prev) : prev;
        uint64_t kept = 0;
        for (const Successor& s : succ) {
            const uint64_t c = static_cast<uint64_t>(std::lround(static_cast<double>(s.count) / scale));
            if (c == 0) break;
            o.entries.emplace_back(s.sym, static_cast<uint8_t>(std::min<uint64_t>(63, c)));
            kept += s.count;
        }
        const double esc = static_cast<double>(distinct + (total - kept)) / scale;
        o.escape = std::clamp<uint64_t>(static_cast<uint64_t>(std::lround(esc)), 1, 4096);
        std::sort(o.entries.begin(), o.entries.end());
        outs.push_back(std::move(o));
    }
    std::sort(outs.begin(), outs.end(), [](const Out& a, const Out& b) { return a.key < b.key; });
    w.varint(outs.size());
    uint64_t prev_key = 0;
    for (size_t k = 0; k < outs.size(); ++k) {
        w.varint(k ? outs[k].key - prev_key - 1 : outs[k].key);
        prev_key = outs[k].key;
        w.varint(outs[k].escape);
        w.varint(outs[k].entries.size());
        uint32_t prev_sym = 0;
        for (size_t j = 0; j < outs[k].entries.size(); ++j) {
            const uint32_t s = outs[k].entries[j].first;
            w.varint(j ? s - prev_sym - 1 : s);
            prev_sym = s;
            w.byte(outs[k].entries[j].second);
        }
    }
}

// Scales a row of counts so its total is at most `cap`, keeping non-zero
// counts at least 1.
template <class T>
std::vector<uint64_t> capped(const T& row, uint64_t cap) {
    uint64_t total = 0;
    for (auto c : row) total += c;
    std::vector<uint64_t> out;
    for (auto c : row) {
        uint64_t v = total > cap ? static_cast<uint64_t>(std::llround(static_cast<double>(c) * cap / total)) : c;
        if (c > 0 && v == 0) v = 1;
        out.push_back(v);
    }
    return out;
}

}  // namespace

std::string count_context_tables(std::string_view corpus, const VocabData& vd, const ContextPruning& pruning) {
    const uint32_t v = static_cast<uint32_t>(vd.vocab.size());
    if (v + MAX_EXTRA_KEYS + 2 > SYM_MASK) throw std::invalid_argument("vocabulary too large for context tables");

    // The corpus in pieces of about 4 MB cut at line ends.
    auto for_each_piece = [&](auto&& fn) {
        size_t pos = 0;
        while (pos < corpus.size()) {
            size_t end = std::min(corpus.size(), pos + (size_t{4} << 20));
            if (end < corpus.size()) {
                const size_t nl = corpus.find('\n', end);
                end = nl == std::string_view::npos ? corpus.size() : nl + 1;
            }
            const TokenizedView tv = tokenize_views(corpus.substr(pos, end - pos), vd.vocab_to_idx);
            pos = end;
            std::vector<std::pair<std::string, int>> keys;
            keys.reserve(tv.words.size());
            for (std::string_view w : tv.words) keys.push_back(key_of(w));
            fn(tv, keys);
        }
    };

    // First pass: the extra keys.
    std::unordered_map<std::string, uint64_t> outside;
    for_each_piece([&](const TokenizedView& tv, const std::vector<std::pair<std::string, int>>& keys) {
        std::vector<uint64_t> counts(keys.size(), 0);
        for (uint32_t wid : tv.word_ids) ++counts[wid];
        for (size_t k = 0; k < keys.size(); ++k)
            if (keys[k].first.size() <= MAX_EXTRA_KEY_BYTES && !vd.vocab_to_idx.find(keys[k].first))
                outside[keys[k].first] += counts[k];
    });
    std::vector<std::pair<uint64_t, std::string>> extras;
    for (auto& [key, c] : outside)
        if (c >= pruning.extra_min_count) extras.emplace_back(c, key);
    std::unordered_map<std::string, uint64_t>().swap(outside);
    std::sort(extras.begin(), extras.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (extras.size() > std::min<size_t>(pruning.max_extra_keys, MAX_EXTRA_KEYS))
        extras.resize(std::min<size_t>(pruning.max_extra_keys, MAX_EXTRA_KEYS));
    std::unordered_map<std::string, uint32_t> extra_sym;
    for (size_t k = 0; k < extras.size(); ++k) extra_sym.emplace(extras[k].second, v + 1 + static_cast<uint32_t>(k));

    const uint32_t start = v, other = v + 1 + static_cast<uint32_t>(extras.size());
    std::vector<uint64_t> order2, order1;
    std::vector<std::array<uint64_t, 4>> word_casing(other, {0, 0, 0, 0});
    std::array<std::array<uint64_t, 4>, CONTEXT_CASE_CLASSES> casing_by_class{};
    std::array<std::array<uint64_t, 256>, CONTEXT_BYTE_CLASSES> raw_bytes{};
    std::array<uint64_t, CONTEXT_INDEX_BUCKETS> index_buckets{};
    std::unordered_map<std::string, uint32_t> spacing_ids;
    std::vector<uint64_t> spacing_totals;
    std::vector<uint64_t> word_spacings;  // (symbol, word class, spacing id) per token

    auto spacing_id = [&](std::string_view sp) {
        auto [it, added] = spacing_ids.try_emplace(std::string(sp), static_cast<uint32_t>(spacing_totals.size()));
        if (added) spacing_totals.push_back(0);
        ++spacing_totals[it->second];
        return it->second;
    };

    for_each_piece([&](const TokenizedView& tv, const std::vector<std::pair<std::string, int>>& keys) {
        // Two tracks: the text as one run, and every line taken as a text.
        uint32_t s1 = start, s2 = start, l1 = start, l2 = start;
        int case_class = CASE_AT_START;
        std::vector<uint32_t> syms(keys.size());
        for (size_t k = 0; k < keys.size(); ++k) {
            const VocabIndex::value_type* it = vd.vocab_to_idx.find(keys[k].first);
            const auto e = extra_sym.find(keys[k].first);
            syms[k] = it ? static_cast<uint32_t>(it->second) : e != extra_sym.end() ? e->second : other;
        }
        for (size_t t = 0; t < tv.tokens.size(); ++t) {
            const uint32_t wid = tv.word_ids[t];
            const uint32_t s = syms[wid];
            const int casing = keys[wid].second;
            const std::string_view sp = tv.tokens[t].second;
            if (s1 != other && s2 != other) order2.push_back((((uint64_t{s2} << SYM_BITS) | s1) << SYM_BITS) | s);
            if (s1 != other) order1.push_back((uint64_t{s1} << SYM_BITS) | s);
            if ((l1 != s1 || l2 != s2) && l1 != other && l2 != other)
                order2.push_back((((uint64_t{l2} << SYM_BITS) | l1) << SYM_BITS) | s);
            if (l1 != s1 && l1 != other) order1.push_back((uint64_t{l1} << SYM_BITS) | s);
            if (casing >= 0) {
                if (s != other) ++word_casing[s][casing];
                ++casing_by_class[case_class][casing];
            }
            if (s == other) {
                int prev = -1;
                for (char c : keys[wid].first) {
                    ++raw_bytes[byte_class_of(prev)][static_cast<uint8_t>(c)];
                    prev = static_cast<uint8_t>(c);
                }
            }
            const int wc = word_class_of(keys[wid].first);
            word_spacings.push_back((uint64_t{spacing_id(sp)} << 32) | (static_cast<uint64_t>(wc) << SYM_BITS) | s);
            const bool newline = sp.find('\n') != std::string_view::npos;
            case_class = newline ? CASE_AFTER_NEWLINE : (wc == 1 ? CASE_AFTER_SENTENCE : CASE_INSIDE);
            s2 = s1;
            s1 = s;
            l2 = newline ? start : l1;
            l1 = newline ? start : s;
        }
    });

    // The spacing alphabet: the most frequent spacings.
    std::vector<std::pair<uint64_t, std::string>> by_freq;
    for (const auto& [sp, id] : spacing_ids) by_freq.emplace_back(spacing_totals[id], sp);
    std::sort(by_freq.begin(), by_freq.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (by_freq.size() > SPACING_ALPHABET) by_freq.resize(SPACING_ALPHABET);
    if (by_freq.empty()) by_freq.emplace_back(1, " ");
    std::vector<int> alphabet_of(spacing_totals.size(), -1);
    for (size_t k = 0; k < by_freq.size(); ++k) alphabet_of[spacing_ids[by_freq[k].second]] = static_cast<int>(k);
    const size_t a = by_freq.size();
    std::vector<std::vector<uint64_t>> word_spacing(other);
    std::array<std::vector<uint64_t>, CONTEXT_WORD_CLASSES> spacing_by_class;
    for (auto& row : spacing_by_class) row.assign(a, 0);
    for (uint64_t ws : word_spacings) {
        const int sid = alphabet_of[ws >> 32];
        if (sid < 0) continue;
        const uint32_t s = static_cast<uint32_t>(ws & SYM_MASK);
        const int wc = static_cast<int>((ws >> SYM_BITS) & 3);
        ++spacing_by_class[wc][sid];
        if (s != other && s != start) {
            if (word_spacing[s].empty()) word_spacing[s].assign(a, 0);
            ++word_spacing[s][sid];
        }
    }
    std::vector<uint64_t>().swap(word_spacings);

    Writer w;
    w.out = std::string(TABLES_MAGIC);
    w.varint(v);
    w.varint(vocabulary_hash(vd));
    w.varint(a);
    for (const auto& [count, sp] : by_freq) {
        w.varint(sp.size());
        w.out += sp;
    }
    w.varint(extras.size());
    for (const auto& [count, key] : extras) {
        w.varint(key.size());
        w.out += key;
    }
    for (const auto& row : casing_by_class)
        for (uint64_t c : capped(row, 1024)) w.varint(c);
    for (const auto& row : spacing_by_class)
        for (uint64_t c : capped(row, 1024)) w.varint(std::max<uint64_t>(c, 1));
    for (const auto& row : raw_bytes)
        for (uint64_t c : capped(row, 4096)) w.varint(std::max<uint64_t>(c, 1));

    std::vector<uint32_t> casing_words, spacing_words;
    for (uint32_t s = 0; s < other; ++s) {
        if (s == start) continue;
        const auto& c = word_casing[s];
        // A word's own casing row is kept when it is seen often enough and
        // is not nearly always lower case (the class counts cover those).
        const uint64_t cased = c[0] + c[1] + c[2] + c[3];
        if (cased >= pruning.word_min_count && c[0] * 10 < cased * 9) casing_words.push_back(s);
        // Its spacing row when seen often enough, and for words that do not
        // end in a word byte at a lower threshold (their spacing is their own).
        uint64_t total = 0;
        for (uint64_t x : word_spacing[s]) total += x;
        const bool plain = s < v && !vd.vocab[s].empty() && is_word_byte(static_cast<unsigned char>(vd.vocab[s].back()));
        if (total >= pruning.word_min_count * (plain ? 4 : 1)) spacing_words.push_back(s);
    }
    w.varint(casing_words.size());
    for (size_t k = 0; k < casing_words.size(); ++k) {
        const uint32_t s = casing_words[k];
        w.varint(k ? s - casing_words[k - 1] - 1 : s);
        for (uint64_t c : capped(word_casing[s], WORD_TABLE_CAP)) w.byte(static_cast<uint8_t>(c));
    }
    w.varint(spacing_words.size());
    for (size_t k = 0; k < spacing_words.size(); ++k) {
        const uint32_t s = spacing_words[k];
        w.varint(k ? s - spacing_words[k - 1] - 1 : s);
        const std::vector<uint64_t> c = capped(word_spacing[s], WORD_TABLE_CAP);
        size_t n = 0;
        for (uint64_t x : c) n += x > 0;
        w.varint(n);
        for (size_t j = 0; j < a; ++j)
            if (c[j] > 0) {
                w.byte(static_cast<uint8_t>(j));
                w.byte(static_cast<uint8_t>(c[j]));
            }
    }
    write_contexts(w, order1, 1, v, other, pruning, &index_buckets);
    std::vector<uint64_t>().swap(order1);
    write_contexts(w, order2, 2, v, other, pruning, nullptr);
    for (uint64_t c : capped(index_buckets, 8192)) w.varint(c);
    return std::move(w.out);
}

// ------------------------------------------------------------ compressor

namespace {

// What the encoder's coding loop reads of a token, by its key (word and
// spacing).
struct FormFacts {
    static constexpr uint16_t UNKNOWN_SPACING = UINT16_MAX;
    uint32_t sym;  // UINT32_MAX: a key spelled out, whose symbol is not known yet
    uint16_t sp;   // alphabet index, or UNKNOWN_SPACING: not known yet
    int8_t casing;
    uint8_t newline;  // the spacing holds a newline
};
static_assert(MAX_SPACING_ALPHABET < FormFacts::UNKNOWN_SPACING);

// The spacing class of the last token, as end_spacing codes it.
size_t end_spacing_symbol(std::string_view sp) {
    if (sp.empty()) return 0;
    if (sp == "\n") return 1;
    return 2;
}

// Earlier coding steps of one compressor call, chained by the run of
// COPY_MIN tokens that starts at each: a copy is never shorter than that,
// so only a step whose first COPY_MIN tokens repeat this one's can be its
// source. Runs are hashed into buckets (about one per token, at least 64
// so that a short text's runs seldom share one, at most 2^24); a bucket
// holds the steps of one run only, told by a check of 32 more bits of the
// hash, and a step of another run that falls in it starts a new chain
// there. So a search whose run is new (most of them, in running text) reads
// one bucket and no chain, and a chain step is a candidate, not another
// run's entry. A run that loses its bucket to another loses its older
// steps: the copies found then are a little fewer, never wrong (the keys
// are compared).
struct RunChains {
    struct Bucket {
        uint32_t check = 0;
        int32_t newest = -1;  // newest step position of the run, -1 when empty
    };
    std::vector<Bucket> buckets;
    std::vector<int32_t> prev;  // by position: the run's older step, -1 at the end
    // The hash of the run at next_at, computed for its prefetch by the
    // search before it.
    uint64_t next_hash = 0;
    int next_at = -1;

    static constexpr size_t MAX_BUCKETS = size_t{1} << 24;

    explicit RunChains(size_t tokens) {
        size_t count = 64;
        while (count < tokens && count < MAX_BUCKETS) count <<= 1;
        buckets.assign(count, {});
        prev.assign(tokens, -1);
    }

    static uint64_t hash_of(const TokenKey* run) {
        const uint64_t first = static_cast<uint64_t>(run[0]) << 32 | run[1];
        const uint64_t second = static_cast<uint64_t>(run[2]) << 32 | run[3];
        return mix64(mix64(first) ^ second);
    }
    Bucket& bucket_of(uint64_t hash) { return buckets[hash & (buckets.size() - 1)]; }
};
static_assert(COPY_MIN == 4, "RunChains hashes runs of four tokens");

// The longest run of at least COPY_MIN tokens from position i that repeats
// one starting at an earlier step of the same run (at most
// CONTEXT_LZ_WINDOW tokens back, ending before i), trying at most
// CONTEXT_LZ_CHAIN of them, newest first, and stopping at one of
// CONTEXT_LZ_GOOD_ENOUGH tokens. Records i as a step. Calls come in
// increasing order of i.
MatchResult longest_run(const std::vector<TokenKey>& keys, int i, RunChains& chains) {
    const int n = static_cast<int>(keys.size());
    const int max_possible = n - i;
    if (max_possible < COPY_MIN) return {0, 0};
    const TokenKey* const at = keys.data() + i;
    const uint64_t hash = chains.next_at == i ? chains.next_hash : RunChains::hash_of(at);
    // The buckets are random reads of a table as large as the text: start
    // loading the next position's, usually the next search, while this
    // token is coded.
    if (max_possible > COPY_MIN) {
        chains.next_hash = RunChains::hash_of(at + 1);
        chains.next_at = i + 1;
        __builtin_prefetch(&chains.bucket_of(chains.next_hash));
    }
    RunChains::Bucket& bucket = chains.bucket_of(hash);
    const uint32_t check = static_cast<uint32_t>(hash >> 32);
    const int newest = bucket.check == check ? bucket.newest : -1;
    const int start = i > CONTEXT_LZ_WINDOW ? i - CONTEXT_LZ_WINDOW : 0;
    int best_len = 0, best_dist = 0;
    int tries = CONTEXT_LZ_CHAIN;
    for (int j = newest; j >= start && tries > 0; j = chains.prev[j], --tries) {
        const int limit = std::min(max_possible, i - j);
        if (limit <= std::max(best_len, COPY_MIN - 1)) continue;
        const TokenKey* const from = keys.data() + j;
        if (from[0] != at[0] || from[1] != at[1] || from[2] != at[2] || from[3] != at[3]) continue;
        if (from[best_len] != at[best_len]) continue;
        int length = COPY_MIN;
        while (length < limit && from[length] == at[length]) ++length;
        if (length > best_len) {
            best_len = length;
            best_dist = i - j;
            if (best_len >= CONTEXT_LZ_GOOD_ENOUGH) break;
        }
    }
    chains.prev[i] = newest;
    bucket = {check, i};
    return {best_dist, best_len};
}

}  // namespace

std::vector<uint8_t> compress_context(std::string_view text, const VocabData& vd, const ContextTables& tables) {
    if (tables.vocab_size != vd.vocab.size()) throw std::invalid_argument("context tables of another vocabulary");
    // One pass gives every token its key; no list of token views is built.
    const std::string_view leading_ws = leading_whitespace(text);
    const InternedTokens interned = intern_text(text, vd.vocab_to_idx);
    const size_t n = interned.keys.size();
    if (n == 0 && leading_ws.empty()) return {};
    constexpr size_t INT_LIMIT = static_cast<size_t>(std::numeric_limits<int>::max());
    if (n >= INT_LIMIT) throw std::length_error("text too large: 2^31 tokens or more");
    if (leading_ws.size() >= INT_LIMIT) throw std::length_error("text too large: leading whitespace of 2 GiB or more");

    CallModels m(tables, vd, true, n);
    RangeEncoder enc;
    enc.out.reserve(text.size() / 3 + 16);
    enc.encode(0, 15, 16);  // primed

    code_number(enc, leading_length_model(), static_cast<uint32_t>(leading_ws.size()));
    for (char c : leading_ws) {
        code_small(enc, m.spacing_byte, static_cast<size_t>(space_byte_index(c)));
        m.spacing_byte.update(static_cast<size_t>(space_byte_index(c)));
    }
    if (!leading_ws.empty()) code_small(enc, m.has_tokens, n > 0 ? 1 : 0);
    if (n == 0) return enc.finish();

    // Per distinct surface word: its key, casing and symbol (spelled-out keys
    // get their symbol when first coded).
    struct Surface {
        int32_t key_index;  // into keys
        int8_t casing;
    };
    std::vector<Surface> surfaces;
    std::vector<std::string> keys;  // never reallocated: key_ids holds views into it
    std::vector<uint32_t> key_sym;  // by key index; UINT32_MAX until assigned
    ViewInterner key_ids;
    surfaces.reserve(interned.words.size());
    keys.reserve(interned.words.size());
    reserve_interned(key_ids, interned.words.size());
    for (size_t word = 0; word < interned.words.size(); ++word) {
        const std::string_view w = interned.words[word];
        auto [key, casing] = key_of(w);
        int64_t id = find_interned(key_ids, key);
        if (id < 0) {
            bool added;
            keys.push_back(std::move(key));
            id = intern(key_ids, keys.back(), added);
            const std::string& key = keys.back();
            // The tokenizer asked the vocabulary about most words' lower-case
            // forms; a key with no ASCII capital is that form.
            const int32_t answer = word < interned.entry_indexes.size() ? interned.entry_indexes[word] : NOT_LOOKED_UP;
            const bool answered = answer != NOT_LOOKED_UP && !has_capital(key);
            uint32_t sym = UINT32_MAX;
            if (answered) {
                if (answer >= 0) sym = static_cast<uint32_t>(answer);
            } else if (const int32_t* v = vd.vocab_to_idx.find_value(key)) {
                sym = static_cast<uint32_t>(*v);
            }
            if (sym == UINT32_MAX && m.new_base > m.start_sym + 1) {
                const auto e = tables.extra_index.find(key);
                if (e != tables.extra_index.end()) sym = m.start_sym + 1 + e->second;
            }
            key_sym.push_back(sym);
        }
        surfaces.push_back({static_cast<int32_t>(id), static_cast<int8_t>(casing)});
    }
    // Spacing ids of the text -> alphabet indexes (NO_SPACING until coded).
    std::vector<uint32_t> spacing_index(interned.spacings.size(), NO_SPACING);
    std::vector<uint8_t> spacing_newline;
    for (size_t k = 0; k < interned.spacings.size(); ++k) {
        spacing_newline.push_back(interned.spacings[k].find('\n') != std::string_view::npos);
        spacing_index[k] = m.find_spacing(interned.spacings[k]);
    }
    // What coding needs of a token, by its key (word and spacing): one read
    // per token, where the form, the word's surface and the key's symbol
    // were three dependent reads at random. A symbol or spacing not known
    // yet is looked up the long way (see token_parts) and written here once
    // coded.
    std::vector<FormFacts> facts(interned.forms.size());
    for (size_t k = 0; k < interned.forms.size(); ++k) {
        const TokenForm form = interned.forms[k];
        const Surface& s = surfaces[form.word];
        const uint32_t sp = spacing_index[form.spacing];
        facts[k] = {key_sym[s.key_index], sp == NO_SPACING ? FormFacts::UNKNOWN_SPACING : static_cast<uint16_t>(sp),
                    s.casing, spacing_newline[form.spacing]};
    }

    RunChains chains(n);
    const int count = static_cast<int>(n);

    // A token's symbol (UINT32_MAX for a key spelled out later), casing,
    // spacing index (NO_SPACING when not in the alphabet yet) and whether its
    // spacing holds a newline.
    auto token_parts = [&](int i, uint32_t& sym, int& casing, uint32_t& sp, bool& newline) {
        const FormFacts f = facts[interned.keys[i]];
        sym = f.sym;
        casing = f.casing;
        sp = f.sp;
        newline = f.newline;
        if (sym == UINT32_MAX) [[unlikely]]
            sym = key_sym[surfaces[interned.word_id(i)].key_index];
        if (sp == FormFacts::UNKNOWN_SPACING) [[unlikely]]
            sp = spacing_index[interned.spacing_id(i)];
    };

    // Ideal cost of coding `len` tokens from i with the models as they are,
    // or a value above `bound` once the cost is known to pass it (every
    // token adds a cost of zero or more).
    auto model_cost = [&](int i, int len, double bound) {
        CostSink cost;
        const uint32_t saved1 = m.s1, saved2 = m.s2;
        WordState* const saved_state = m.s1_state;
        const int saved_class = m.case_class;
        for (int k = 0; k < len && cost.bits <= bound; ++k) {
            uint32_t sym, sp;
            int casing;
            bool newline;
            token_parts(i + k, sym, casing, sp, newline);
            WordPositions unused;
            WordState& ws = m.state(sym);
            Context& c2 = m.order2_for_cost(m.s2, m.s1);
            Context& c1 = m.context1();
            if (!code_word(cost, m, c2, c1, sym, &ws, unused)) cost.bits += 16;
            if (casing >= 0) code_casing(cost, m, ws, casing);
            code_small(cost, m.end_flag[ws.word_class], 1);
            if (sp == NO_SPACING)
                cost.bits += 16;
            else
                code_spacing(cost, m, ws, sp);
            m.s2 = m.s1;
            m.s1 = sym;
            m.s1_state = &ws;
            m.case_class = newline ? CASE_AFTER_NEWLINE : (ws.word_class == 1 ? CASE_AFTER_SENTENCE : CASE_INSIDE);
        }
        m.s1 = saved1;
        m.s2 = saved2;
        m.s1_state = saved_state;
        m.case_class = saved_class;
        return cost.bits;
    };

    int i = 0;
    while (i < count) {
        // A token's facts are a read at random: started two tokens ahead.
        if (i + 2 < count) __builtin_prefetch(&facts[interned.keys[i + 2]]);
        if (i >= COPY_MIN) {
            const MatchResult match = longest_run(interned.keys, i, chains);
            bool copy = false;
            if (match.length >= COPY_MIN) {
                if (match.length >= COPY_ALWAYS) {
                    copy = true;
                } else {
                    CostSink c;
                    code_small(c, m.copy_flag, 1);
                    code_number(c, m.copy_dist, static_cast<uint32_t>(match.dist));
                    code_number(c, m.copy_len, static_cast<uint32_t>(match.length - COPY_MIN));
                    copy = c.bits < model_cost(i, match.length, c.bits);
                }
            }
            code_small(enc, m.copy_flag, copy ? 1 : 0);
            m.copy_flag.update(copy ? 1 : 0);
            if (copy) {
                write_number(enc, m.copy_dist, static_cast<uint32_t>(match.dist));
                write_number(enc, m.copy_len, static_cast<uint32_t>(match.length - COPY_MIN));
                for (int k = 0; k < match.length; ++k, ++i) {
                    uint32_t sym, sp;
                    int casing;
                    bool newline;
                    token_parts(i, sym, casing, sp, newline);
                    Context& c2 = m.context2();
                    Context& c1 = m.context1();
                    m.update(c2, c1, m.state(sym), sym, casing, sp, newline);
                }
                const size_t end = i == count ? 0 : 1;
                code_small(enc, m.end_after_copy, end);
                m.end_after_copy.update(end);
                continue;
            }
        } else {
            longest_run(interned.keys, i, chains);
        }

        uint32_t sym, sp;
        int casing;
        bool newline;
        token_parts(i, sym, casing, sp, newline);
        Context& c2 = m.context2();
        Context& c1 = m.context1();
        WordPositions at;
        WordState* known = sym == UINT32_MAX ? nullptr : &m.state(sym);
        if (!code_word(enc, m, c2, c1, sym, known, at)) {
            const int32_t key_index = surfaces[interned.word_id(i)].key_index;
            const std::string& key = keys[key_index];
            if (sym < m.start_sym) {
                code_small(enc, m.new_kind, 0);
                m.new_kind.update(0);
                const IndexBucket ib = vocab_bucket(sym);
                code_small(enc, m.vocab_index_model(), static_cast<size_t>(ib.bucket));
                m.vocab_index.update(static_cast<size_t>(ib.bucket));
                code_raw_bits(enc, ib.low, ib.low_bits);
            } else if (sym != UINT32_MAX && sym < m.new_base) {
                code_small(enc, m.new_kind, 1);
                m.new_kind.update(1);
                write_number(enc, m.extra_rank, sym - m.start_sym - 1);
            } else {
                code_small(enc, m.new_kind, 2);
                m.new_kind.update(2);
                write_number(enc, m.raw_length, static_cast<uint32_t>(key.size()));
                int prev = -1;
                for (char c : key) {
                    SmallModel<256>& bytes = m.raw_byte_model(byte_class_of(prev));
                    code_small(enc, bytes, static_cast<uint8_t>(c));
                    bytes.update(static_cast<uint8_t>(c));
                    prev = static_cast<uint8_t>(c);
                }
                sym = m.new_base + static_cast<uint32_t>(m.new_keys.size());
                m.new_keys.push_back(key);
                key_sym[key_index] = sym;
                facts[interned.keys[i]].sym = sym;
            }
        }
        // A word spelled out for the first time gets its state now.
        WordState& ws = known ? *known : m.state(sym);
        if (casing >= 0) code_casing(enc, m, ws, casing);
        const bool last = i + 1 == count;
        code_small(enc, m.end_flag[ws.word_class], last ? 0 : 1);
        m.end_flag[ws.word_class].update(last ? 0 : 1);

        bool coded = false;
        if (last) {
            const std::string_view spacing = interned.spacings[interned.spacing_id(i)];
            const size_t e = end_spacing_symbol(spacing);
            code_small(enc, m.end_spacing, e);
            m.end_spacing.update(e);
            coded = e < 2;
        }
        if (coded) {
            // The last spacing was coded as its class; the models learn it
            // only if it is in the alphabet.
        } else if (sp == NO_SPACING) {
            const uint32_t sid = interned.spacing_id(i);
            const std::string_view spacing = interned.spacings[sid];
            code_spacing(enc, m, ws, m.spacing_count);
            write_number(enc, m.spacing_length, static_cast<uint32_t>(spacing.size()));
            for (char c : spacing) {
                code_small(enc, m.spacing_byte, static_cast<size_t>(space_byte_index(c)));
                m.spacing_byte.update(static_cast<size_t>(space_byte_index(c)));
            }
            // Past a full alphabet a spacing stays spelled out every time.
            if (m.spacing_count < MAX_SPACING_ALPHABET) {
                sp = m.add_spacing(spacing);
                spacing_index[sid] = sp;
                facts[interned.keys[i]].sp = static_cast<uint16_t>(sp);
            }
        } else {
            code_spacing(enc, m, ws, sp);
        }
        if (last) break;
        m.update(c2, c1, ws, sym, casing, sp, newline, at);
        ++i;
    }
    return enc.finish();
}

// ------------------------------------------------------------ decompressor

namespace {

// A spacing is a byte or two: a loop, rather than a call to memchr.
bool has_newline(std::string_view spacing) {
    for (char c : spacing)
        if (c == '\n') return true;
    return false;
}

}  // namespace

std::string decompress_context(std::string_view packed, const VocabData& vd, const ContextTables& tables,
                               size_t max_length) {
    if (packed.empty()) return {};
    if (tables.vocab_size != vd.vocab.size()) throw std::invalid_argument("context tables of another vocabulary");
    try {
        RangeDecoder dec(packed);
        const uint32_t flag_slot = dec.decode_slot(16);
        const bool use_priming = flag_slot < 15;
        dec.consume(use_priming ? 0 : 15, use_priming ? 15 : 1);
        CallModels m(tables, vd, use_priming, packed.size());

        NumberModel lead_model = leading_length_model();
        const size_t lead = read_number(dec, lead_model);
        if (lead > max_length) too_long(max_length);
        std::string out;
        out.reserve(std::min({max_length, packed.size() * 8 + 64, size_t{1} << 28}));
        for (size_t k = 0; k < lead; ++k) {
            const size_t b = decode_small(dec, m.spacing_byte);
            m.spacing_byte.update(b);
            out.push_back(SPACE_BYTES[b]);
        }
        if (lead > 0 && decode_small(dec, m.has_tokens) == 0) {
            if (!dec.ended_cleanly()) corrupt_context("bytes left after the end");
            return out;
        }

        // What a copy needs of every decoded token (16 bytes: a long text
        // keeps one per token, written to fresh memory, so every byte less
        // is fewer cache lines and pages to fetch).
        static_assert(MAX_TOKEN_BYTES <= UINT16_MAX && MAX_SPACING_ALPHABET < UINT16_MAX);
        constexpr uint16_t DECODED_NO_SPACING = UINT16_MAX;
        struct Decoded {
            uint32_t start_low;  // of the position of its first byte (the rest: wide_starts)
            uint32_t sym;
            uint16_t word_len, space_len;
            uint16_t sp;  // alphabet index or DECODED_NO_SPACING
            int8_t casing;
            bool newline;
        };
        static_assert(sizeof(Decoded) == 16);
        std::vector<Decoded> decoded;
        decoded.reserve(std::min({packed.size(), max_length, MAX_TOKENS_GUESS}));
        // Tokens start in increasing order: wide_starts[h] is the first
        // token that starts at (h + 1) * 2^32 or later (empty for outputs
        // below 4 GiB).
        std::vector<size_t> wide_starts;
        auto note_start = [&](size_t token, size_t start) {
            while ((start >> 32) > wide_starts.size()) wide_starts.push_back(token);
        };
        auto start_of = [&](size_t token) {
            size_t high = 0;
            while (high < wide_starts.size() && wide_starts[high] <= token) ++high;
            return (high << 32) | decoded[token].start_low;
        };
        std::unordered_map<std::string, uint32_t> new_key_syms;

        for (;;) {
            const size_t i = decoded.size();
            if (i >= COPY_MIN) {
                const size_t copy = decode_flag(dec, m.copy_flag);
                m.copy_flag.update(copy);
                if (copy) {
                    const size_t dist = read_number(dec, m.copy_dist);
                    const size_t len = read_number(dec, m.copy_len) + COPY_MIN;
                    if (dist < len || dist > i) corrupt_context("copy distance out of range");
                    for (size_t k = 0; k < len; ++k) {
                        Decoded src = decoded[i - dist + k];
                        const size_t bytes = src.word_len + src.space_len;
                        const size_t at = out.size();
                        if (bytes > max_length - at) too_long(max_length);
                        const size_t from = start_of(i - dist + k);
                        out.resize(at + bytes);
                        std::copy_n(out.data() + from, bytes, out.data() + at);
                        src.start_low = static_cast<uint32_t>(at);
                        note_start(decoded.size(), at);
                        decoded.push_back(src);
                        Context& c2 = m.context2();
                        Context& c1 = m.context1();
                        m.update(c2, c1, m.state(src.sym), src.sym, src.casing,
                                 src.sp == DECODED_NO_SPACING ? NO_SPACING : src.sp, src.newline);
                    }
                    const size_t end = decode_small(dec, m.end_after_copy);
                    m.end_after_copy.update(end);
                    if (end == 0) break;
                    continue;
                }
            }

            Context& c2 = m.context2();
            Context& c1 = m.context1();
            WordPositions at;
            int64_t got = decode_in_context(dec, m.store, c2, at.order2);
            if (got < 0) got = decode_in_context(dec, m.store, c1, at.order1);
            if (got < 0) got = decode_in_context(dec, m.store, m.order0, at.order0);
            uint32_t sym;
            if (got >= 0) {
                sym = static_cast<uint32_t>(got);
            } else {
                const size_t kind = decode_small(dec, m.new_kind);
                m.new_kind.update(kind);
                if (kind == 0) {
                    const size_t bucket = decode_small(dec, m.vocab_index_model());
                    m.vocab_index.update(bucket);
                    uint32_t first_q;
                    int low_bits;
                    if (!bucket_start(static_cast<int>(bucket), first_q, low_bits)) corrupt_context("index bucket out of range");
                    const uint64_t index = static_cast<uint64_t>(first_q) - 1 + decode_raw_bits(dec, low_bits);
                    if (index >= m.start_sym) corrupt_context("vocabulary index out of range");
                    sym = static_cast<uint32_t>(index);
                } else if (kind == 1) {
                    const uint64_t rank = read_number(dec, m.extra_rank);
                    if (rank >= m.new_base - m.start_sym - 1) corrupt_context("extra key out of range");
                    sym = m.start_sym + 1 + static_cast<uint32_t>(rank);
                } else {
                    const size_t len = read_number(dec, m.raw_length);
                    if (len > MAX_TOKEN_BYTES) corrupt_context("word length out of range");
                    if (len > max_length - out.size()) too_long(max_length);
                    std::string key;
                    int prev = -1;
                    for (size_t k = 0; k < len; ++k) {
                        SmallModel<256>& bytes = m.raw_byte_model(byte_class_of(prev));
                        const size_t b = decode_small(dec, bytes);
                        bytes.update(b);
                        key.push_back(static_cast<char>(b));
                        prev = static_cast<int>(b);
                    }
                    if (vd.vocab_to_idx.find(key)) corrupt_context("spelled-out word is a vocabulary word");
                    if (m.new_base > m.start_sym + 1 && tables.extra_index.count(key))
                        corrupt_context("spelled-out word is an extra key");
                    sym = m.new_base + static_cast<uint32_t>(m.new_keys.size());
                    if (!new_key_syms.try_emplace(key, sym).second) corrupt_context("spelled-out word repeated");
                    m.new_keys.push_back(std::move(key));
                }
            }
            if (sym == m.start_sym) corrupt_context("text start symbol inside the text");
            WordState& ws = m.state(sym);
            const std::string_view key = m.key_of_symbol(sym);
            const size_t start = out.size();
            if (key.size() > max_length - start) too_long(max_length);
            out += key;
            int casing = -1;
            if (ws.takes_casing) {
                const std::array<uint32_t, 4> f = m.casing_freqs(ws);
                const uint32_t slot = dec.decode_slot(f[0] + f[1] + f[2] + f[3]);
                uint32_t cum = 0;
                casing = 0;
                while (slot >= cum + f[casing]) cum += f[casing++];
                dec.consume(cum, f[casing]);
                restore_casing(out, start, casing);
            }
            const bool last = decode_flag(dec, m.end_flag[ws.word_class]) == 0;
            m.end_flag[ws.word_class].update(last ? 0 : 1);
            size_t end_class = 2;
            if (last) {
                end_class = decode_small(dec, m.end_spacing);
                m.end_spacing.update(end_class);
            }
            size_t sp = NO_SPACING;
            if (end_class == 0) {
            } else if (end_class == 1) {
                if (max_length - out.size() < 1) too_long(max_length);
                out.push_back('\n');
            } else {
                const uint32_t slot = dec.decode_slot(m.spacing_total(ws));
                uint32_t cum, freq;
                sp = m.spacing_at(ws, slot, cum, freq);
                dec.consume(cum, freq);
                if (sp == m.spacing_count) {
                    const size_t len = read_number(dec, m.spacing_length);
                    if (len > MAX_TOKEN_BYTES) corrupt_context("spacing length out of range");
                    if (len > max_length - out.size()) too_long(max_length);
                    std::string spelled;
                    for (size_t k = 0; k < len; ++k) {
                        const size_t b = decode_small(dec, m.spacing_byte);
                        m.spacing_byte.update(b);
                        spelled.push_back(SPACE_BYTES[b]);
                    }
                    if (m.find_spacing(spelled) != NO_SPACING)
                        corrupt_context("spelled-out spacing repeated");
                    if (last && end_spacing_symbol(spelled) < 2) corrupt_context("last spacing coded the long way");
                    out += spelled;
                    sp = m.spacing_count < MAX_SPACING_ALPHABET ? m.add_spacing(spelled) : NO_SPACING;
                } else {
                    const std::string_view s = m.spacing(sp);
                    if (last && end_spacing_symbol(s) < 2) corrupt_context("last spacing coded the long way");
                    if (s.size() > max_length - out.size()) too_long(max_length);
                    out += s;
                }
            }
            const size_t word_len = key.size();
            const size_t space_len = out.size() - start - word_len;
            if (word_len + space_len == 0) corrupt_context("empty token");
            if (last) break;
            const bool newline = has_newline(std::string_view(out).substr(start + word_len));
            // Field by field into the vector: a braced temporary was built
            // on the stack with narrow stores and then read back whole,
            // which the store buffer cannot forward (a stall per token).
            note_start(decoded.size(), start);
            Decoded& d = decoded.emplace_back();
            d.start_low = static_cast<uint32_t>(start);
            d.sym = sym;
            d.word_len = static_cast<uint16_t>(word_len);
            d.space_len = static_cast<uint16_t>(space_len);
            d.sp = sp == NO_SPACING ? DECODED_NO_SPACING : static_cast<uint16_t>(sp);
            d.casing = static_cast<int8_t>(casing);
            d.newline = newline;
            m.update(c2, c1, ws, sym, casing, static_cast<uint32_t>(sp), newline, at);
        }
        if (!dec.ended_cleanly()) corrupt_context("bytes left after the last token");
        return out;
    } catch (const RangeDataError& e) {
        corrupt_context(e.what());
    }
}

}  // namespace tessik
