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
