// The word contexts of one context-method call: the pools their entries
// live in, the 16-byte context record, the large contexts' indexes and
// Fenwick trees, coding a symbol in a context (or its escape), learning it,
// and the links from an order-1 context to the order-2 contexts it leads to.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "context_coder.h"
#include "errors.h"
#include "context_tables.h"
#include "format.h"
#include "range_coder.h"

namespace tessik::ctx {

// No index (of a context, a block, a link or a state) yet.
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
        if (first + size >= NONE) throw LimitError("text too large for the context method");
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
    // A primed context read in place (log OVERLAY, see PrimedView): its
    // entries are the tables', and what this call has learnt of it, up to
    // IN_PLACE_LEARNT successors (`learnt` of them), a list in the pool.
    struct Overlay {
        uint32_t primed;  // index of its PrimedContext
        uint32_t learnt;  // first index of the learnt list's block (none while learnt is 0)
    };
    union {
        PrimedEntry only{NONE, 0};  // the one entry (sym NONE: none yet), while log < 0
        Listed list;                // once log >= 0
        Overlay overlay;            // while log == OVERLAY
    };
    static constexpr int8_t OVERLAY = -2;

    bool large() const { return learnt == LARGE_CONTEXT; }
    bool in_place() const { return log == OVERLAY; }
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
    // Set (by the word method) to read primed contexts in place; null: they
    // are copied in (CallModels::open_context).
    const ContextTables* in_place = nullptr;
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
    void rebuild(Context& c);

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
    void start_heavy(const Context& c);

    // add_to_context_any has counted position pos of c (past HEAVY_FROM entries).
    void note_count(const Context& c, size_t pos);

    // Position pos (LARGE_HEAD or more) of c (past HEAVY_FROM entries) has
    // just been counted from below 2 to 2 or more. Returns pos, so that
    // the caller's common path ends in a jump here and keeps no register.
    [[gnu::noinline]] size_t note_heavy(const Context& c, size_t pos);

    // halve for a large context past HEAVY_FROM entries: the counts, sum,
    // head sum and tree that a pass over every entry and rebuild give, in
    // work proportional to the entries counted 2 or more.
    void halve_heavy(Context& c);
};

// Where a symbol stands in a context, as coding found it, so that learning
// it need not look again: UNKNOWN_POSITION, ABSENT or its position.
constexpr int64_t UNKNOWN_POSITION = -2;
constexpr int64_t ABSENT = -1;

struct WordPositions {
    int64_t order2 = UNKNOWN_POSITION, order1 = UNKNOWN_POSITION, order0 = UNKNOWN_POSITION;
};

template <class Sink>
[[gnu::always_inline]] inline bool code_in_context(Sink& sink, ContextStore& store, const Context& c, uint32_t sym,
                                                   int64_t& pos) {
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
int64_t decode_in_context(RangeDecoder& d, const ContextStore& store, const Context& c, int64_t& where);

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

// A context read in place as coding sees it: the tables' entries, with the
// counts this call has learnt added, and the successors they lack after
// them (in the order learnt). A learnt successor is kept as (symbol,
// position << 16 | count added); a bit mask of the positions modulo 64 keeps
// most other entries' reads to a test. Any other list is read through a view
// with nothing learnt.
constexpr uint32_t IN_PLACE_LEARNT = 16;
struct PrimedView {
    const PrimedEntry* e;
    uint32_t n;     // entries
    uint32_t held;  // of them, the tables'
    uint64_t touched_mask = 0;  // bit k % 64: a learnt successor at position k
    uint32_t learnt = 0;
    const PrimedEntry* d = nullptr;  // the learnt list

    static uint32_t position(const PrimedEntry& l) { return l.count >> 16; }
    static uint32_t added(const PrimedEntry& l) { return l.count & 0xFFFF; }

    bool touched(uint32_t k) const { return (touched_mask >> (k & 63) & 1) != 0; }
    const PrimedEntry* learnt_at(uint32_t k) const {
        for (uint32_t j = 0; j < learnt; ++j)
            if (position(d[j]) == k) return d + j;
        return nullptr;
    }
    uint32_t sym(uint32_t k) const {
        if (touched(k)) [[unlikely]]
            if (const PrimedEntry* l = learnt_at(k)) return l->sym;
        return e[k].sym;
    }
    uint32_t count(uint32_t k) const {
        if (touched(k)) [[unlikely]]
            if (const PrimedEntry* l = learnt_at(k)) return (k < held ? e[k].count : 0) + added(*l);
        return e[k].count;
    }

    int64_t find(uint32_t s) const {
        for (uint32_t k = 0; k < held; ++k)
            if (e[k].sym == s) return k;
        for (uint32_t j = 0; j < learnt; ++j)
            if (d[j].sym == s) return position(d[j]);
        return -1;
    }
    uint32_t cum_before(uint32_t pos) const {
        uint32_t cum = 0;
        for (uint32_t k = 0; k < pos && k < held; ++k) cum += e[k].count;
        for (uint32_t j = 0; j < learnt; ++j)
            if (position(d[j]) < pos) cum += added(d[j]);
        return cum;
    }
    // The position whose counts cover target (< the context's sum), and its
    // lower bound; n when none does.
    uint32_t position_of(uint32_t target, uint32_t& cum) const {
        cum = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t f = count(k);
            if (target < cum + f) return k;
            cum += f;
        }
        return n;
    }
};

inline PrimedView view_in_place(const ContextStore& store, const Context& c) {
    const PrimedContext& pc = store.in_place->contexts[c.overlay.primed];
    PrimedView v{store.in_place->entries.data() + pc.first, pc.size, pc.size};
    v.learnt = c.learnt;
    if (v.learnt == 0) return v;
    v.d = store.pool.data() + c.overlay.learnt;
    for (uint32_t j = 0; j < v.learnt; ++j) {
        const uint32_t k = PrimedView::position(v.d[j]);
        v.touched_mask |= uint64_t{1} << (k & 63);
        v.n += k >= pc.size;
    }
    return v;
}

// The context p of the tables, read in place (its counts within CONTEXT_LIMIT).
void open_in_place(Context& c, const PrimedContext& pc, uint32_t p);

// add_to_context for a context read in place: it keeps what it learns in
// its learnt list, until a successor more than IN_PLACE_LEARNT (or a count
// that would need halving) copies its entries into the pool, positions
// kept, where it goes on as any list.
[[gnu::noinline]] size_t add_in_place(ContextStore& store, Context& c, uint32_t sym, int64_t known);

// Learns sym in c and returns its position afterwards (every case).
[[gnu::noinline]] size_t add_to_context_any(ContextStore& store, Context& c, uint32_t sym, int64_t known);

// Learns sym in c and returns its position afterwards. The common cases,
// a symbol c holds at a known position of a large context or of a short
// list, are done here, inlined; the rest (a new symbol, a long list that
// may be promoted, halving) by add_to_context_any.
inline size_t add_to_context(ContextStore& store, Context& c, uint32_t sym, int64_t known = UNKNOWN_POSITION) {
    if (c.in_place()) [[unlikely]]
        return add_in_place(store, c, sym, known);
    if (known < 0 || (!c.large() && c.size() > SMALL_CONTEXT) || c.sum + c.escape + WORD_INCREMENT > CONTEXT_LIMIT)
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

// Turns the pairs of c's links into one item per entry of c (c has just
// become large).
inline void index_links_by_position(ContextStore& store, const Context& c, Order2Links& links) {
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
inline uint32_t& link_of(ContextStore& store, const Context& c, Order2Links& links, uint32_t sym, size_t pos,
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
inline uint32_t find_link(ContextStore& store, const Context& c, const Order2Links& links, uint32_t sym) {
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

}  // namespace tessik::ctx
