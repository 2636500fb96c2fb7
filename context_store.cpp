/*
 * Decodes a symbol in a word context and learns symbols in it, changing the context's form as it
 * grows. A context read from the tables learns in add_in_place until that must copy it into the
 * pool; from there add_to_context_any appends, promotes, counts, notes and halves, in that order.
 * Every change of a large context's counts must also reach its sums and tree, from which coding
 * and decoding take their ranges.
 */
#include "context_store.h"

namespace tessik::ctx {

// Runs on promotion and again after halving; the second time the block, the positions and the
// symbol index stay valid and only the sums are made anew.
void ContextStore::rebuild(Context& c) {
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
        // i & (~i + 1) is the lowest set bit of i, so a node hands its finished sum to the next
        // one covering it: node 6 adds to 6 + 2 = 8.
        const size_t parent = i + (i & (~i + 1));
        if (parent < li.tree.size()) li.tree[parent] += li.tree[i];
    }
}

void ContextStore::start_heavy(const Context& c) {
    LargeIndex& li = large_of(c);
    li.heavy = static_cast<uint32_t>(heavy.size());
    Heavy& h = heavy.emplace_back();
    const PrimedEntry* e = pool.data() + li.first;
    for (uint32_t k = LARGE_HEAD; k < c.list.size; ++k)
        if (e[k].count >= 2) h.tail.push_back(k);
    h.sum = c.sum + 1;  // odd against counts of 2: the first halving visits the whole head
}

void ContextStore::note_count(const Context& c, size_t pos) {
    Heavy& h = heavy[large_of(c).heavy];
    ++h.counted;
    if (pos < LARGE_HEAD) h.head_counted |= uint64_t{1} << pos;
}

size_t ContextStore::note_heavy(const Context& c, size_t pos) {
    heavy[large_of(c).heavy].tail.push_back(static_cast<uint32_t>(pos));
    return pos;
}

void ContextStore::halve_heavy(Context& c) {
    LargeIndex& li = large_of(c);
    PrimedEntry* e = pool.data() + li.first;
    Heavy& h = heavy[li.heavy];
    // Every count since the last halving is known when they add up to
    // the sum's growth (each adds WORD_INCREMENT).
    const bool all_noted = c.sum - h.sum == WORD_INCREMENT * h.counted;
    static_assert(LARGE_HEAD <= 64);
    // A head entry in neither mask counts 0 or 1, which halving would not change.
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
        // Needs the old count, so it comes before the store below: 5 becoming 3 adds 2^32 - 2.
        li.tail_add(k - LARGE_HEAD, halved - e[k].count);  // a decrease, modulo 2^32
        e[k].count = halved;
        // An entry halved to 1 leaves the list; note_heavy lists it again when it is next counted.
        if (halved >= 2) h.tail[kept++] = k;
    }
    h.tail.resize(kept);
    c.sum = li.head_sum + li.tail_prefix(c.list.size - LARGE_HEAD);
    h.sum = c.sum;
    h.counted = 0;
    h.head_counted = 0;
    c.escape = static_cast<uint16_t>(std::max(1, (c.escape + 1) / 2));
}

int64_t decode_in_context(RangeDecoder& d, const ContextStore& store, const Context& c, int64_t& where) {
    where = ABSENT;
    // An empty context codes no escape, so nothing may be taken from the stream here.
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
    // The escape holds the lowest slots, then come the entries in order. With escape 2 and counts
    // 6 and 4, slot 9 gives target 7, position 1 and cum 6, so slots 8 to 11 are consumed.
    const size_t pos = store.position_of(c, slot - c.escape, cum);
    if (pos >= c.size()) corrupt_context("symbol slot out of range");
    const PrimedEntry e = store.entries(c)[pos];
    d.consume(c.escape + cum, e.count);
    where = static_cast<int64_t>(pos);
    return e.sym;
}

// ABSENT is believed without a search: passed for a symbol that c holds, it would add a second
// entry.
size_t add_to_context_any(ContextStore& store, Context& c, uint32_t sym, int64_t known) {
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
                // For i = 6 the node covers tail items 5 and 6, so it gets prefix(5) - prefix(4).
                li.tree[i] = li.tail_prefix(i - 1) - li.tail_prefix(i - (i & (~i + 1)));
            }
            // Comes before the counting, which calls note_heavy for the new tail entry and needs
            // li.heavy set.
            if (c.list.size == HEAVY_FROM + 1) store.start_heavy(c);
        }
    } else {
        j = static_cast<size_t>(found);
    }
    // Testing large() first keeps ++c.learnt from wrapping LARGE_CONTEXT to 0.
    if (!c.large() && c.size() > SMALL_CONTEXT && ++c.learnt >= PROMOTE_AFTER) store.rebuild(c);
    j = count_entry(store, c, j);
    if (c.large() && c.list.size > HEAVY_FROM) store.note_count(c, j);
    // Halving moves no entry, so j still holds.
    if (c.sum + c.escape > CONTEXT_LIMIT) store.halve(c);
    return j;
}

void open_in_place(Context& c, const PrimedContext& pc, uint32_t p) {
    c.log = Context::OVERLAY;
    c.overlay = {p, NONE};
    c.learnt = 0;
    c.sum = pc.sum;
    c.escape = static_cast<uint16_t>(std::max<uint32_t>(1, pc.escape));
}

size_t add_in_place(ContextStore& store, Context& c, uint32_t sym, int64_t known) {
    static_assert(IN_PLACE_LEARNT < LARGE_CONTEXT && CONTEXT_LIMIT < (1u << 16));
    const PrimedView v = view_in_place(store, c);
    const int64_t pos = known == UNKNOWN_POSITION ? v.find(sym) : known;
    // The extra 1 is for the escape, which a new symbol raises.
    const bool fits = c.sum + c.escape + WORD_INCREMENT + 1 <= CONTEXT_LIMIT;
    const uint32_t at = pos >= 0 ? static_cast<uint32_t>(pos) : v.n;
    if (fits) {
        if (v.touched(at))
            if (const PrimedEntry* l = v.learnt_at(at)) {
                // The low 16 bits hold the count added; fits keeps it below 2^16, so it cannot
                // carry into the position.
                store.pool.data()[c.overlay.learnt + (l - v.d)].count += WORD_INCREMENT;
                c.sum += WORD_INCREMENT;
                return at;
            }
        if (v.learnt < IN_PLACE_LEARNT && at < (1u << 16)) {
            // The list grows by doubling its block (1, 2, 4, 8 items).
            const uint32_t n = v.learnt;
            if (n == 0 || std::has_single_bit(n)) {
                const uint32_t block = store.pool.allocate(std::bit_width(n));
                if (n > 0) {
                    std::copy_n(store.pool.data() + c.overlay.learnt, n, store.pool.data() + block);
                    store.pool.release(c.overlay.learnt, std::bit_width(n) - 1);
                }
                c.overlay.learnt = block;
            }
            store.pool.data()[c.overlay.learnt + n] = {sym, at << 16 | WORD_INCREMENT};
            c.learnt = static_cast<uint8_t>(n + 1);
            c.sum += WORD_INCREMENT;
            if (pos < 0) ++c.escape;
            return at;
        }
    }
    // Copied into the pool, positions kept, room for one successor more
    // (the pool may move: the view is taken again).
    const uint32_t n = v.n, learnt_block = c.overlay.learnt, learnt = c.learnt;
    const uint32_t block = store.pool.allocate(std::bit_width(n));  // 2^k > n
    PrimedView w = view_in_place(store, c);
    PrimedEntry* to = store.pool.data() + block;
    for (uint32_t k = 0; k < n; ++k) to[k] = {w.sym(k), w.count(k)};
    // Released only after the copy, since w reads this block and release overwrites its first
    // item. With 5 learnt, bit_width(4) = 3 names the block of 8 that holds them.
    if (learnt > 0) store.pool.release(learnt_block, std::bit_width(learnt - 1));
    c.log = static_cast<int8_t>(std::bit_width(n));
    c.learnt = 0;
    c.list = {block, n};
    return add_to_context_any(store, c, sym, pos);
}

}  // namespace tessik::ctx
