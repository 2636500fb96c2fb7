// What the word method adds to the context method's models of one call
// (context_models.h): the symbols a token's escapes have excluded so far,
// and how a word is coded in a context with those left out.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <string_view>
#include <vector>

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
using ctx::PrimedView;

// How coding reads a context that is not read in place: its entries (past
// its first positions, a large one through the store's index and tree).
// Coding is written once for both kinds of view and compiled for each, so
// that these lists pay nothing for the other kind.
struct ListView {
    const PrimedEntry* e;
    uint32_t n;

    uint32_t sym(uint32_t k) const { return e[k].sym; }
    uint32_t count(uint32_t k) const { return e[k].count; }
};

// Calls f(view of c).
template <class F>
decltype(auto) with_view(const ContextStore& store, const Context& c, F f) {
    if (c.in_place()) return f(ctx::view_in_place(store, c));
    return f(ListView{store.entries(c), c.size()});
}

// The symbols excluded while one token is coded: the first EXCLUDE_TOP
// entries of each context that escaped (the frequent ones: lists are kept
// largest count first, a large context's order was frozen so), in an
// open-addressed table whose slots are stamped with the token, so clearing
// it is one increment.
struct Exclusion {
    static constexpr size_t SLOTS = 4 * EXCLUDE_TOP;  // at most 2 * EXCLUDE_TOP in use
    struct Slot {
        uint32_t sym = 0;
        uint32_t stamp = 0;
    };
    std::array<Slot, SLOTS> slots{};
    // One bit per excluded symbol (by another hash): most symbols looked up
    // are not excluded, and the filter says so without a probe.
    std::array<uint64_t, 4> filter{};
    uint32_t now = 1;
    uint32_t size = 0;

    void clear() {
        size = 0;
        filter = {};
        if (++now == 0) {
            slots.fill({});
            now = 1;
        }
    }

    static size_t slot_of(uint32_t s) { return (s * 0x9E3779B1u) >> (32 - std::countr_zero(SLOTS)); }

    static uint32_t filter_bit(uint32_t s) { return (s * 0x85EBCA77u) >> 24; }

    bool contains(uint32_t s) const {
        const uint32_t b = filter_bit(s);
        if (!(filter[b >> 6] >> (b & 63) & 1)) return false;
        for (size_t k = slot_of(s);; k = (k + 1) % SLOTS) {
            if (slots[k].stamp != now) return false;
            if (slots[k].sym == s) return true;
        }
    }

    void add(uint32_t s) {
        size_t k = slot_of(s);
        for (; slots[k].stamp == now; k = (k + 1) % SLOTS)
            if (slots[k].sym == s) return;
        slots[k] = {s, now};
        const uint32_t b = filter_bit(s);
        filter[b >> 6] |= uint64_t{1} << (b & 63);
        ++size;
    }

    void add_context(const ContextStore& store, const Context& c) {
        with_view(store, c, [&](const auto& v) {
            const uint32_t n = std::min(v.n, EXCLUDE_TOP);
            for (uint32_t k = 0; k < n; ++k) add(v.sym(k));
        });
    }
};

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
    // p / (1 - p) in 1/65536, kept with p: the escape frequency is then a
    // multiplication where the coder waits for it (the division is done
    // when the cell learns, off that path).
    uint32_t odds = 0;

    constexpr void set(uint32_t v) {
        p = static_cast<uint16_t>(v);
        odds = static_cast<uint32_t>(((uint64_t{v} << 16) + (65536 - v) / 2) / (65536 - v));
    }
};

// Cells as a primed call starts them: from `start` (0: unset) as if they
// had learnt `weight` decisions. Built when compiling, so that a call
// copies them rather than dividing for each.
template <size_t N>
constexpr std::array<SeeCell, N> primed_cells(const std::array<uint16_t, N>& start, uint16_t weight) {
    std::array<SeeCell, N> cells{};
    for (size_t k = 0; k < N; ++k)
        if (start[k] != 0) {
            cells[k].set(start[k]);
            cells[k].n = weight;
        }
    return cells;
}

// Escapes and decisions by cell, summed over many calls (tools/word_see.cpp
// counts them over the training corpus to make SEE_START).
struct SeeTally {
    std::array<uint64_t, SEE_CELLS> escapes{}, trials{};
    std::array<uint64_t, LINE_CELLS> line_feeds{}, spacings{};  // of LineBreaks
};

struct See {
    std::array<SeeCell, SEE_CELLS> cells{};
    SeeTally* tally = nullptr;

    // Primed: the cells start from SEE_START (counted over short texts each
    // coded alone, what a call has too little of to learn) as if they had
    // learnt SEE_START_WEIGHT decisions.
    static constexpr std::array<SeeCell, SEE_CELLS> PRIMED = primed_cells(SEE_START, SEE_START_WEIGHT);

    explicit See(bool primed, SeeTally* t = nullptr) : tally(t) {
        if (primed) cells = PRIMED;
    }

    static int size_bucket(const Context& c, uint32_t n) {
        if (n == 1) return c.sum <= 2 ? 0 : c.sum <= 4 ? 1 : c.sum <= 10 ? 2 : 3;
        return n == 2 ? 4 : n <= 4 ? 5 : n <= 8 ? 6 : n <= 24 ? 7 : 8;
    }

    // The step of the context's own escape probability, escape / (escape +
    // remaining) in 1/65536, among SEE_OWN_STEPS (by multiplications, not
    // a division).
    static int own_bucket(uint64_t escape16, uint64_t total) {
        int b = 0;
        for (uint32_t step : SEE_OWN_STEPS) b += escape16 >= step * total;
        return b;
    }

    // The cell for this coding of c, and the escape frequency to code
    // against `remaining` (the counts of the symbols left in).
    // A cost estimate (LEARNS false) leaves a cell it would start untouched.
    template <bool LEARNS = true>
    uint32_t cell(int order, const Context& c, uint32_t n, uint32_t remaining, bool excluded, uint32_t& escape) {
        const uint64_t escape16 = uint64_t{c.escape} << 16, total = uint64_t{c.escape} + remaining;
        const uint32_t index =
            ((order * SEE_SIZES + size_bucket(c, n)) * SEE_OWN + own_bucket(escape16, total)) * 2 + excluded;
        SeeCell started;
        SeeCell& cell = LEARNS ? cells[index] : (cells[index].p == 0 ? started : cells[index]);
        if (cell.p == 0) cell.set(std::clamp<uint32_t>(static_cast<uint32_t>(escape16 / total), 64, 65536 - 64));
        // escape / (escape + remaining) = p
        const uint64_t e = (uint64_t{cell.odds} * remaining + 32768) >> 16;
        escape = static_cast<uint32_t>(std::clamp<uint64_t>(e, 1, RANGE_MAX_TOTAL - remaining));
        return index;
    }

    void learn(uint32_t index, bool escaped) {
        SeeCell& cell = cells[index];
        const int32_t target = escaped ? 65536 - 64 : 64;
        const int32_t divisor = cell.n < (1 << SEE_RATE) - 2 ? cell.n + 2 : 1 << SEE_RATE;
        cell.set(static_cast<uint32_t>(cell.p + (target - int32_t{cell.p}) / divisor));
        if (cell.n < UINT16_MAX) ++cell.n;
        if (tally) [[unlikely]] {
            tally->escapes[index] += escaped;
            tally->trials[index] += 1;
        }
    }
};

// Codes sym in c (order 2, 1 or 0) with the excluded symbols among c's
// first EXCLUDE_SCAN positions left out (their counts taken off the total),
// or the escape; false for the escape, which costs nothing when every
// count of c is excluded. Only the first positions are looked at: lists are
// kept largest count first and a large context's order was frozen so, and
// the symbols of a higher context are mostly frequent ones; a search per
// excluded symbol would cost a look-up each. `pos`: sym's position in c, or
// ABSENT; `find(sym)` gives it past the first positions.
template <class Sink, class View, class Find>
bool code_excluding_in(Sink& sink, ContextStore& store, const Context& c, const View& v, const Exclusion& x, See& see,
                       int order, uint32_t sym, int64_t& pos, Find find) {
    constexpr bool IN_PLACE = std::is_same_v<View, PrimedView>;
    pos = ABSENT;
    const uint32_t n = v.n;
    if (n == 0) return false;
    uint32_t excluded = 0, cum = 0;
    if (x.size > 0) {
        const uint32_t head = std::min(n, EXCLUDE_SCAN);
        for (uint32_t k = 0; k < head; ++k) {
            const uint32_t s = v.sym(k);
            if (s == sym) {
                pos = k;
            } else if (x.contains(s)) {
                excluded += v.count(k);
            } else if (pos < 0) {
                cum += v.count(k);
            }
        }
        if (pos < 0 && n > head) {
            if constexpr (IN_PLACE) {
                pos = v.find(sym);
                if (pos >= 0) cum = v.cum_before(static_cast<uint32_t>(pos)) - excluded;
            } else {
                pos = find(sym);
                if (pos >= 0) cum = store.cum_before(c, static_cast<size_t>(pos)) - excluded;
            }
        }
    } else if (!c.large()) {
        // One pass finds the symbol and sums the counts before it.
        for (uint32_t k = 0; k < n; ++k) {
            if (v.sym(k) == sym) {
                pos = k;
                break;
            }
            cum += v.count(k);
        }
    } else {
        pos = find(sym);
        if (pos >= 0) cum = store.cum_before(c, static_cast<size_t>(pos));
    }
    const uint32_t remaining = c.sum - excluded;
    if (remaining == 0) return false;
    uint32_t escape;
    constexpr bool LEARNS = !std::is_same_v<Sink, ctx::CostSink>;
    const uint32_t cell = see.template cell<LEARNS>(order, c, n, remaining, x.size > 0, escape);
    const uint32_t total = escape + remaining;
    // Cost estimates (the encoder's copy decision) do not learn.
    if constexpr (LEARNS) see.learn(cell, pos < 0);
    if (pos < 0) {
        sink.encode(0, escape, total);
        return false;
    }
    sink.encode(escape + cum, v.count(static_cast<uint32_t>(pos)), total);
    return true;
}

template <class Sink, class Find>
bool code_excluding(Sink& sink, ContextStore& store, const Context& c, const Exclusion& x, See& see, int order,
                    uint32_t sym, int64_t& pos, Find find) {
    return with_view(
        store, c, [&](const auto& v) { return code_excluding_in(sink, store, c, v, x, see, order, sym, pos, find); });
}

// The symbol decoded in c with the excluded symbols left out as
// code_excluding leaves them out, or -1 for the escape; `where`: its
// position or ABSENT.
template <class View>
int64_t decode_excluding_in(RangeDecoder& d, const ContextStore& store, const Context& c, const View& v,
                            const Exclusion& x, See& see, int order, int64_t& where) {
    where = ABSENT;
    const uint32_t n = v.n;
    if (n == 0) return -1;
    const uint32_t head = std::min(n, EXCLUDE_SCAN);
    static_assert(EXCLUDE_SCAN <= 64, "one bit per position looked at");
    uint32_t excluded = 0;
    uint64_t out = 0;  // bit k: position k is excluded
    if (x.size > 0)
        for (uint32_t k = 0; k < head; ++k)
            if (x.contains(v.sym(k))) {
                excluded += v.count(k);
                out |= uint64_t{1} << k;
            }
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
    if (out != 0) {
        uint32_t cum = 0;
        for (uint32_t k = 0; k < head; ++k) {
            if (out >> k & 1) continue;
            const uint32_t f = v.count(k);
            if (target < cum + f) {
                d.consume(escape + cum, f);
                where = k;
                return v.sym(k);
            }
            cum += f;
        }
    }
    // Past the first positions every excluded count lies before the slot.
    uint32_t cum;
    size_t pos;
    if constexpr (std::is_same_v<View, PrimedView>)
        pos = v.position_of(target + excluded, cum);
    else
        pos = store.position_of(c, target + excluded, cum);
    if (pos >= n) ctx::corrupt_context("symbol slot out of range");
    const uint32_t p = static_cast<uint32_t>(pos);
    d.consume(escape + cum - excluded, v.count(p));
    where = static_cast<int64_t>(pos);
    return v.sym(p);
}

inline int64_t decode_excluding(RangeDecoder& d, const ContextStore& store, const Context& c, const Exclusion& x,
                                See& see, int order, int64_t& where) {
    return with_view(store, c,
                     [&](const auto& v) { return decode_excluding_in(d, store, c, v, x, see, order, where); });
}

// Whether a token's spacing holds a line feed, coded before the spacing
// itself: by a cell chosen by the column the word ends at and by what the
// spacing model (the word's own counts and its class's) gives for a line
// feed, learnt as the escape cells are (See). Wrapped text breaks its lines
// near one column, which the spacing model cannot see. The spacing is then
// coded among the alphabet entries of its kind (with or without a line
// feed) and the escape, with the spacing model's frequencies.
struct LineBreaks {
    std::array<SeeCell, LINE_CELLS> cells{};
    std::vector<uint8_t> has_newline;  // by alphabet index, extended as the alphabet grows
    std::vector<uint32_t> plain;       // the alphabet indexes without a line feed, ascending
    SeeTally* tally = nullptr;

    // Primed: from LINE_START, as See's cells start from SEE_START.
    static constexpr std::array<SeeCell, LINE_CELLS> PRIMED = primed_cells(LINE_START, LINE_START_WEIGHT);

    explicit LineBreaks(bool primed, SeeTally* t = nullptr) : tally(t) {
        if (primed) cells = PRIMED;
    }

    void cover(const CallModels& m) {
        while (has_newline.size() < m.spacing_count) {
            const std::string_view sp = m.spacing(has_newline.size());
            const bool nl = sp.find('\n') != std::string_view::npos;
            if (!nl) plain.push_back(static_cast<uint32_t>(has_newline.size()));
            has_newline.push_back(nl);
        }
    }
};

// A word's spacing frequencies split by kind: of the entries without a line
// feed, of those with one, and of the escape.
struct SpacingSplit {
    uint32_t plain = 0, newline = 0, escape = 0;
};

inline uint32_t class_freq(const CallModels& m, size_t sp, int c) {
    return m.spacing_cum[sp + 1][c] - m.spacing_cum[sp][c];
}

inline SpacingSplit split_spacing(const CallModels& m, const LineBreaks& lb, const ctx::WordState& ws) {
    const int c = ws.word_class;
    uint32_t plain_class = 0, plain_own = 0;
    for (uint32_t k : lb.plain) plain_class += class_freq(m, k, c);
    ws.for_each_spacing(m.store.pool, [&](uint32_t sp, uint32_t count) {
        if (!lb.has_newline[sp]) plain_own += count;
        return true;
    });
    SpacingSplit s;
    s.escape = class_freq(m, m.spacing_count, c);
    s.plain = plain_class + SPACING_OWN_WEIGHT * plain_own;
    s.newline = (m.spacing_cum.back()[c] - s.escape - plain_class) + SPACING_OWN_WEIGHT * (ws.spacing_sum - plain_own);
    return s;
}

// The cell for a spacing after a word ending at `column`, given the split.
inline uint32_t line_cell(LineBreaks& lb, uint64_t column, const SpacingSplit& s) {
    const uint64_t nl16 = uint64_t{s.newline} << 16, total = uint64_t{s.newline} + s.plain;
    const uint32_t col = static_cast<uint32_t>(std::min<uint64_t>(column / LINE_COLUMN_STEP, LINE_COLUMNS - 1));
    const uint32_t index = col * SEE_OWN + See::own_bucket(nl16, total);
    SeeCell& cell = lb.cells[index];
    if (cell.p == 0) cell.set(std::clamp<uint32_t>(static_cast<uint32_t>(nl16 / total), 64, 65536 - 64));
    return index;
}

inline void learn_line(LineBreaks& lb, uint32_t index, bool newline) {
    SeeCell& cell = lb.cells[index];
    const int32_t target = newline ? 65536 - 64 : 64;
    const int32_t divisor = cell.n < (1 << SEE_RATE) - 2 ? cell.n + 2 : 1 << SEE_RATE;
    cell.set(static_cast<uint32_t>(cell.p + (target - int32_t{cell.p}) / divisor));
    if (cell.n < UINT16_MAX) ++cell.n;
    if (lb.tally) [[unlikely]] {
        lb.tally->line_feeds[index] += newline;
        lb.tally->spacings[index] += 1;
    }
}

// Casing counts by the kind of token before (CaseClass) and by the casing of
// the token before (CASINGS: it took none, or the text starts), shared by every
// word as the context method's counts by class are and mixed the same way
// with the word's own counts: capitals come in runs (headings, names,
// shouting) that the kind of token before does not show. Every row starts
// from the primed counts of its class.
struct CasingRows {
    static constexpr int CASINGS = 4;
    static constexpr int ROWS = ctx::CONTEXT_CASE_CLASSES * (CASINGS + 1);
    std::array<std::array<uint32_t, 4>, ROWS> counts, share;
    int last = CASINGS;

    explicit CasingRows(const CallModels& m) {
        for (int c = 0; c < ctx::CONTEXT_CASE_CLASSES; ++c)
            for (int p = 0; p <= CASINGS; ++p) {
                counts[c * (CASINGS + 1) + p] = m.casing_by_class[c];
                share[c * (CASINGS + 1) + p] = m.casing_class_share[c];
            }
    }

    int row(const CallModels& m) const { return m.cur.case_class * (CASINGS + 1) + last; }

    std::array<uint32_t, 4> freqs(const CallModels& m, const ctx::WordState& ws) const {
        const auto& sh = share[row(m)];
        std::array<uint32_t, 4> f;
        for (int k = 0; k < 4; ++k) f[k] = sh[k] + CASING_OWN_WEIGHT * ws.casing[k];
        return f;
    }

    // Learns a token's casing (-1: it takes none) before the models move on,
    // and keeps it for the next token's row.
    void learn(const CallModels& m, int casing) {
        if (casing < 0) {
            last = CASINGS;
            return;
        }
        const int r = row(m);
        auto& cls = counts[r];
        cls[casing] += 1;
        if (cls[0] + cls[1] + cls[2] + cls[3] > ctx::CLASS_LIMIT)
            for (uint32_t& v : cls) v = (v + 1) / 2;
        const uint32_t total = cls[0] + cls[1] + cls[2] + cls[3];
        for (int k = 0; k < 4; ++k) share[r][k] = 1 + ctx::CLASS_SCALE * 4 * cls[k] / total;
        last = casing;
    }
};

}  // namespace tessik::wd
