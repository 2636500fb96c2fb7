#include "context_store.h"

namespace tessik::ctx {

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
        const size_t parent = i + (i & (~i + 1));
        if (parent < li.tree.size()) li.tree[parent] += li.tree[i];
    }
}

void ContextStore::start_heavy(const Context& c) {
    LargeIndex& li = large_of(c);
    li.heavy = static_cast<uint32_t>(heavy.size());
    std::vector<uint32_t>& list = heavy.emplace_back();
    const PrimedEntry* e = pool.data() + li.first;
    for (uint32_t k = LARGE_HEAD; k < c.list.size; ++k)
        if (e[k].count >= 2) list.push_back(k);
}

size_t ContextStore::note_heavy(const Context& c, size_t pos) {
    heavy[large_of(c).heavy].push_back(static_cast<uint32_t>(pos));
    return pos;
}

void ContextStore::halve_heavy(Context& c) {
    LargeIndex& li = large_of(c);
    PrimedEntry* e = pool.data() + li.first;
    li.head_sum = 0;
    for (size_t k = 0; k < LARGE_HEAD; ++k) li.head_sum += (e[k].count = (e[k].count + 1) / 2);
    std::vector<uint32_t>& list = heavy[li.heavy];
    size_t kept = 0;
    for (const uint32_t k : list) {
        const uint32_t halved = (e[k].count + 1) / 2;
        li.tail_add(k - LARGE_HEAD, halved - e[k].count);  // a decrease, modulo 2^32
        e[k].count = halved;
        if (halved >= 2) list[kept++] = k;
    }
    list.resize(kept);
    c.sum = li.head_sum + li.tail_prefix(c.list.size - LARGE_HEAD);
    c.escape = static_cast<uint16_t>(std::max(1, (c.escape + 1) / 2));
}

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
                li.tree[i] = li.tail_prefix(i - 1) - li.tail_prefix(i - (i & (~i + 1)));
            }
            if (c.list.size == HEAVY_FROM + 1) store.start_heavy(c);
        }
    } else {
        j = static_cast<size_t>(found);
    }
    if (!c.large() && c.size() > SMALL_CONTEXT && ++c.learnt >= PROMOTE_AFTER) store.rebuild(c);
    j = count_entry(store, c, j);
    if (c.sum + c.escape > CONTEXT_LIMIT) store.halve(c);
    return j;
}

}  // namespace tessik::ctx
