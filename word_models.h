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
#include "word_see_start.h"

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
            // Nothing excluded from here on in this token.
            on = false;
            size = 0;
            if (++now == 0) {
                stamp.fill(0);
                now = 1;
            }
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

// Secondary escape estimation: the escape of a context is coded with a
// probability learnt over every context of the same kind in this call
// rather than with the context's own escape count alone. A kind is the
// order, the context's size (for a context of one symbol: that symbol's
// count), the context's own estimate (its escape count over its total, in
// eight steps) and whether symbols were excluded. A cell starts at the own
// estimate of the first context that reads it, and then learns quickly
// (by 1/(n+2) for its n-th decision) down to a rate of 2^-SEE_RATE.
struct SeeCell {
    uint16_t p = 0;  // of the escape, in 1/65536; 0 before the first use
    uint16_t n = 0;
};

// Escapes and decisions by cell, summed over many calls (tools/word_see.cpp
// counts them over the training corpus to make SEE_START).
struct SeeTally {
    std::array<uint64_t, SEE_CELLS> escapes{}, trials{};
};

struct See {
    std::array<SeeCell, SEE_CELLS> cells{};
    SeeTally* tally = nullptr;

    // Primed: the cells start from SEE_START (counted over short texts each
    // coded alone, what a call has too little of to learn) as if they had
    // learnt SEE_START_WEIGHT decisions.
    explicit See(bool primed, SeeTally* t = nullptr) : tally(t) {
        if (!primed) return;
        for (int k = 0; k < SEE_CELLS; ++k)
            if (SEE_START[k] != 0) cells[k] = {SEE_START[k], SEE_START_WEIGHT};
    }

    static int size_bucket(const Context& c, uint32_t n) {
        if (n == 1) return c.sum <= 2 ? 0 : c.sum <= 4 ? 1 : c.sum <= 10 ? 2 : 3;
        return n == 2 ? 4 : n <= 4 ? 5 : n <= 8 ? 6 : n <= 24 ? 7 : 8;
    }

    // own: the context's own escape probability in 1/65536.
    static int own_bucket(uint32_t own) {
        return own < 1024 ? 0 : own < 2048 ? 1 : own < 4096 ? 2 : own < 8192 ? 3 : own < 16384 ? 4 : own < 24576 ? 5 : own < 32768 ? 6 : 7;
    }

    // The cell for this coding of c, and the escape frequency to code
    // against `remaining` (the counts of the symbols left in).
    uint32_t cell(int order, const Context& c, uint32_t n, uint32_t remaining, bool excluded, uint32_t& escape) {
        const uint32_t own = static_cast<uint32_t>((uint64_t{c.escape} << 16) / (c.escape + remaining));
        const uint32_t index = ((order * SEE_SIZES + size_bucket(c, n)) * SEE_OWN + own_bucket(own)) * 2 + excluded;
        SeeCell& cell = cells[index];
        if (cell.p == 0) cell.p = static_cast<uint16_t>(std::clamp<uint32_t>(own, 64, 65536 - 64));
        // escape / (escape + remaining) = p
        const uint64_t e = (uint64_t{cell.p} * remaining + (65536 - cell.p) / 2) / (65536 - cell.p);
        escape = static_cast<uint32_t>(std::clamp<uint64_t>(e, 1, RANGE_MAX_TOTAL - remaining));
        return index;
    }

    void learn(uint32_t index, bool escaped) {
        SeeCell& cell = cells[index];
        const int32_t target = escaped ? 65536 - 64 : 64;
        const int32_t divisor = cell.n < (1 << SEE_RATE) - 2 ? cell.n + 2 : 1 << SEE_RATE;
        cell.p = static_cast<uint16_t>(cell.p + (target - int32_t{cell.p}) / divisor);
        if (cell.n < UINT16_MAX) ++cell.n;
        if (tally) [[unlikely]] {
            tally->escapes[index] += escaped;
            tally->trials[index] += 1;
        }
    }
};

// Codes sym in c (order 2, 1 or 0) with the excluded symbols left out
// (their counts taken off the total), or the escape; false for the escape,
// which costs nothing when every symbol of c is excluded. `pos`: sym's
// position in c, or ABSENT. `find` as for locate_excluded, used for a large
// context.
template <class Sink, class Find>
bool code_excluding(Sink& sink, ContextStore& store, const Context& c, const Exclusion& x, See& see, int order,
                    uint32_t sym, int64_t& pos, Find find) {
    pos = ABSENT;
    const uint32_t n = c.size();
    if (n == 0) return false;
    const PrimedEntry* e = store.entries(c);
    uint32_t excluded = 0, cum = 0;
    if (!c.large()) {
        for (uint32_t k = 0; k < n; ++k) {
            if (e[k].sym == sym) {
                pos = k;
            } else if (x.size > 0 && x.contains(e[k].sym)) {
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
    uint32_t escape;
    const uint32_t cell = see.cell(order, c, n, remaining, x.size > 0, escape);
    const uint32_t total = escape + remaining;
    see.learn(cell, pos < 0);
    if (pos < 0) {
        sink.encode(0, escape, total);
        return false;
    }
    sink.encode(escape + cum, e[pos].count, total);
    return true;
}

// The symbol decoded in c with the excluded symbols left out, or -1 for the
// escape; `where`: its position or ABSENT.
template <class Find>
int64_t decode_excluding(RangeDecoder& d, const ContextStore& store, const Context& c, const Exclusion& x, See& see,
                         int order, int64_t& where, Find find) {
    where = ABSENT;
    const uint32_t n = c.size();
    if (n == 0) return -1;
    const PrimedEntry* e = store.entries(c);
    if (!c.large()) {
        uint32_t excluded = 0;
        if (x.size > 0)
            for (uint32_t k = 0; k < n; ++k)
                if (x.contains(e[k].sym)) excluded += e[k].count;
        const uint32_t remaining = c.sum - excluded;
        if (remaining == 0) return -1;
        uint32_t escape;
        const uint32_t cell = see.cell(order, c, n, remaining, x.size > 0, escape);
        const uint32_t slot = d.decode_slot(escape + remaining);
        see.learn(cell, slot < escape);
        if (slot < escape) {
            d.consume(0, escape);
            return -1;
        }
        const uint32_t target = slot - escape;
        uint32_t cum = 0;
        for (uint32_t k = 0; k < n; ++k) {
            if (x.size > 0 && x.contains(e[k].sym)) continue;
            if (target < cum + e[k].count) {
                d.consume(escape + cum, e[k].count);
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
    uint32_t escape;
    const uint32_t cell = see.cell(order, c, n, remaining, x.size > 0, escape);
    const uint32_t slot = d.decode_slot(escape + remaining);
    see.learn(cell, slot < escape);
    if (slot < escape) {
        d.consume(0, escape);
        return -1;
    }
    // The slot among the symbols left in, moved past the ranges of the
    // excluded symbols at or before it: its place among all of c's counts.
    const uint32_t target = slot - escape;
    uint32_t full = target, skipped = 0;
    for (uint32_t k = 0; k < found; ++k) {
        if (store.cum_before(c, at[k].pos) > full) break;
        full += at[k].count;
        skipped += at[k].count;
    }
    uint32_t cum;
    const size_t pos = store.position_of(c, full, cum);
    if (pos >= n) ctx::corrupt_context("symbol slot out of range");
    d.consume(escape + cum - skipped, e[pos].count);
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
