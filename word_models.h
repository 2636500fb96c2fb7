// What the word method adds to the context method's models of one call
// (context_models.h): the symbols a token's escapes have excluded so far,
// and how a word is coded in a context with those left out.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "context_models.h"
#include "context_store.h"
#include "range_coder.h"
#include "word_format.h"

namespace tessik::wd {

using ctx::ABSENT;
using ctx::CallModels;
using ctx::Context;
using ctx::ContextStore;
using ctx::NONE;

// The symbols excluded while one token is coded: at most 2 * EXCLUDE_MAX,
// in an open-addressed table whose slots are stamped with the token, so
// clearing it is one increment.
struct Exclusion {
    static constexpr size_t SLOTS = 256;
    static_assert(SLOTS >= 4 * EXCLUDE_MAX);
    std::array<uint32_t, SLOTS> sym;
    std::array<uint32_t, SLOTS> stamp{};
    uint32_t now = 1;
    std::array<uint32_t, 2 * EXCLUDE_MAX> listed;  // the symbols, in the order added
    uint32_t size = 0;
    bool on = false;  // whether the next lower context excludes

    void clear() {
        size = 0;
        on = true;
        if (++now == 0) {
            stamp.fill(0);
            now = 1;
        }
    }

    static size_t slot_of(uint32_t s) { return (s * 0x9E3779B1u) >> 24; }

    bool contains(uint32_t s) const {
        for (size_t k = slot_of(s);; k = (k + 1) % SLOTS) {
            if (stamp[k] != now) return false;
            if (sym[k] == s) return true;
        }
    }

    void add(uint32_t s) {
        size_t k = slot_of(s);
        for (; stamp[k] == now; k = (k + 1) % SLOTS)
            if (sym[k] == s) return;
        stamp[k] = now;
        sym[k] = s;
        listed[size++] = s;
    }

    // Adds the symbols of c, or turns exclusion off for the rest of the
    // token when c holds too many.
    void add_context(const ContextStore& store, const Context& c) {
        if (!on) return;
        const uint32_t n = c.size();
        if (n > EXCLUDE_MAX) {
            on = false;
            return;
        }
        const PrimedEntry* e = store.entries(c);
        for (uint32_t k = 0; k < n; ++k) add(e[k].sym);
    }
};

// A position of an excluded symbol in a large context, and its count.
struct ExcludedAt {
    uint32_t pos;
    uint32_t count;
};

// Where the excluded symbols stand in a large context: `find(sym)` gives a
// position or ABSENT. Returns how many were found (in `at`, by position),
// and their counts' sum.
template <class Find>
uint32_t locate_excluded(const PrimedEntry* e, const Exclusion& x, Find find, std::array<ExcludedAt, 2 * EXCLUDE_MAX>& at,
                         uint32_t& excluded_sum) {
    uint32_t n = 0;
    excluded_sum = 0;
    for (uint32_t k = 0; k < x.size; ++k) {
        const int64_t p = find(x.listed[k]);
        if (p < 0) continue;
        const uint32_t count = e[p].count;
        at[n++] = {static_cast<uint32_t>(p), count};
        excluded_sum += count;
    }
    std::sort(at.begin(), at.begin() + n, [](const ExcludedAt& a, const ExcludedAt& b) { return a.pos < b.pos; });
    return n;
}

// Codes sym in c with the excluded symbols left out (their counts taken off
// the total), or the escape; false for the escape, which costs nothing when
// every symbol of c is excluded. `pos`: sym's position in c, or ABSENT.
// `find` as for locate_excluded, used for a large context.
template <class Sink, class Find>
bool code_excluding(Sink& sink, ContextStore& store, const Context& c, const Exclusion& x, uint32_t sym,
                    int64_t& pos, Find find) {
    pos = ABSENT;
    const uint32_t n = c.size();
    if (n == 0) return false;
    const PrimedEntry* e = store.entries(c);
    uint32_t excluded = 0, cum = 0;
    if (!c.large()) {
        for (uint32_t k = 0; k < n; ++k) {
            if (e[k].sym == sym) {
                pos = k;
            } else if (x.contains(e[k].sym)) {
                excluded += e[k].count;
            } else if (pos < 0) {
                cum += e[k].count;
            }
        }
    } else {
        pos = find(sym);
        uint32_t excluded_before = 0;
        for (uint32_t k = 0; k < x.size; ++k) {
            const int64_t p = find(x.listed[k]);
            if (p < 0) continue;
            excluded += e[p].count;
            if (pos >= 0 && p < pos) excluded_before += e[p].count;
        }
        if (pos >= 0) cum = store.cum_before(c, static_cast<size_t>(pos)) - excluded_before;
    }
    const uint32_t remaining = c.sum - excluded;
    if (remaining == 0) return false;
    const uint32_t total = c.escape + remaining;
    if (pos < 0) {
        sink.encode(0, c.escape, total);
        return false;
    }
    sink.encode(c.escape + cum, e[pos].count, total);
    return true;
}

// The symbol decoded in c with the excluded symbols left out, or -1 for the
// escape; `where`: its position or ABSENT.
template <class Find>
int64_t decode_excluding(RangeDecoder& d, const ContextStore& store, const Context& c, const Exclusion& x,
                         int64_t& where, Find find) {
    where = ABSENT;
    const uint32_t n = c.size();
    if (n == 0) return -1;
    const PrimedEntry* e = store.entries(c);
    if (!c.large()) {
        uint32_t excluded = 0;
        for (uint32_t k = 0; k < n; ++k)
            if (x.contains(e[k].sym)) excluded += e[k].count;
        const uint32_t remaining = c.sum - excluded;
        if (remaining == 0) return -1;
        const uint32_t slot = d.decode_slot(c.escape + remaining);
        if (slot < c.escape) {
            d.consume(0, c.escape);
            return -1;
        }
        const uint32_t target = slot - c.escape;
        uint32_t cum = 0;
        for (uint32_t k = 0; k < n; ++k) {
            if (x.contains(e[k].sym)) continue;
            if (target < cum + e[k].count) {
                d.consume(c.escape + cum, e[k].count);
                where = k;
                return e[k].sym;
            }
            cum += e[k].count;
        }
        ctx::corrupt_context("symbol slot out of range");
    }
    std::array<ExcludedAt, 2 * EXCLUDE_MAX> at;
    uint32_t excluded;
    const uint32_t found = locate_excluded(e, x, find, at, excluded);
    const uint32_t remaining = c.sum - excluded;
    if (remaining == 0) return -1;
    const uint32_t slot = d.decode_slot(c.escape + remaining);
    if (slot < c.escape) {
        d.consume(0, c.escape);
        return -1;
    }
    // The slot among the symbols left in, moved past the ranges of the
    // excluded symbols at or before it: its place among all of c's counts.
    const uint32_t target = slot - c.escape;
    uint32_t full = target, skipped = 0;
    for (uint32_t k = 0; k < found; ++k) {
        if (store.cum_before(c, at[k].pos) > full) break;
        full += at[k].count;
        skipped += at[k].count;
    }
    uint32_t cum;
    const size_t pos = store.position_of(c, full, cum);
    if (pos >= n) ctx::corrupt_context("symbol slot out of range");
    d.consume(c.escape + cum - skipped, e[pos].count);
    where = static_cast<int64_t>(pos);
    return e[pos].sym;
}

// The state of sym if the call has one (never adds one).
inline const ctx::WordState* find_state(CallModels& m, uint32_t sym) {
    const ctx::StateIndex& si = m.state_of;
    if (!si.by_symbol.empty()) {
        if (sym >= si.by_symbol.size() || si.by_symbol[sym] == NONE) return nullptr;
        return &m.states[si.by_symbol[sym]];
    }
    const int64_t index = si.hashed.find(sym);
    return index < 0 ? nullptr : &m.states[static_cast<size_t>(index)];
}

}  // namespace tessik::wd
