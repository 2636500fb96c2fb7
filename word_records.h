// The records of the word method's stream that differ from the context
// method's (layout in FORMAT.md, "Method 3"), each writer beside its reader:
// a word coded in its order-2 context, then in its order-1 context with the
// order-2 context's symbols excluded, then in the text's order-0 context
// with both excluded. The other records are context_records.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "context_models.h"
#include "context_records.h"
#include "context_store.h"
#include "range_coder.h"
#include "word_models.h"

namespace tessik::wd {

using ctx::WordPositions;
using ctx::WordState;

// A symbol's position in a word context, or ABSENT.
struct ContextFinder {
    ContextStore& store;
    const Context& c;
    int64_t operator()(uint32_t s) const { return store.find(c, s); }
};

// In the text's order-0 context: through the word's state once the context
// is large (the states keep the positions; it builds no index of its own).
struct Order0Finder {
    CallModels& m;
    const WordState* ws;
    int64_t operator()(uint32_t s) const { return m.order0_position(s, ws); }
};

// False (and the escapes coded) when the word must be coded as a new key.
// ws: the word's state (null for a key spelled out for the first time);
// `at` records where coding found it.
template <class Sink>
bool code_word(Sink& sink, CallModels& m, Exclusion& x, See& see, Context& c2, Context& c1, uint32_t sym,
               const WordState* ws, WordPositions& at) {
    x.clear();
    if (code_excluding(sink, m.store, c2, x, see, 2, sym, at.order2, ContextFinder{m.store, c2})) return true;
    x.add_context(m.store, c2);
    if (code_excluding(sink, m.store, c1, x, see, 1, sym, at.order1, ContextFinder{m.store, c1})) return true;
    x.add_context(m.store, c1);
    return code_excluding(sink, m.store, m.order0, x, see, 0, sym, at.order0, Order0Finder{m, ws});
}

// The symbol, or -1 after the three escapes.
inline int64_t read_word(RangeDecoder& d, CallModels& m, Exclusion& x, See& see, Context& c2, Context& c1,
                         WordPositions& at) {
    x.clear();
    int64_t got = decode_excluding(d, m.store, c2, x, see, 2, at.order2);
    if (got >= 0) return got;
    x.add_context(m.store, c2);
    got = decode_excluding(d, m.store, c1, x, see, 1, at.order1);
    if (got >= 0) return got;
    x.add_context(m.store, c1);
    return decode_excluding(d, m.store, m.order0, x, see, 0, at.order0);
}

// ---------------------------------------------------------------- casing
// A casing (CASING_*) of a key that takes one, by the word's own counts and
// the CasingRows row; the rows learn it (CasingRows::learn) with the token.

template <class Sink>
void write_casing(Sink& e, const CallModels& m, const CasingRows& rows, const WordState& ws, int casing) {
    const std::array<uint32_t, 4> f = rows.freqs(m, ws);
    uint32_t cum = 0;
    for (int k = 0; k < casing; ++k) cum += f[k];
    e.encode(cum, f[casing], f[0] + f[1] + f[2] + f[3]);
}

inline int read_casing(RangeDecoder& d, const CallModels& m, const CasingRows& rows, const WordState& ws) {
    const std::array<uint32_t, 4> f = rows.freqs(m, ws);
    const uint32_t slot = d.decode_slot(f[0] + f[1] + f[2] + f[3]);
    uint32_t cum = 0;
    int casing = 0;
    while (slot >= cum + f[casing]) cum += f[casing++];
    d.consume(cum, f[casing]);
    return casing;
}

// ---------------------------------------------------------------- spacing
// A token's spacing (every token's but the last, whose spacing opens with
// its class as in the context method): a flag, does it hold a line feed
// (LineBreaks), then the spacing among the entries of that kind and the
// escape, by the spacing model's frequencies; the escape is followed by the
// spacing spelled out as in the context method, which must be of the kind
// the flag said. `column`: bytes from the last line feed to the word's end.

// Calls f(alphabet index, frequency) for every entry of the kind, in
// order, until f returns false.
template <class F>
void for_each_of_kind(const CallModels& m, const LineBreaks& lb, const WordState& ws, bool newline, F f) {
    const int c = ws.word_class;
    const uint32_t inline_n = ws.spacing_inline_size, own_n = inline_n + ws.spacing_more.size;
    const PrimedEntry* more = ws.spacing_more.data(m.store.pool);
    uint32_t j = 0, own_sp = ctx::NO_SPACING, own_count = 0;
    auto next_own = [&] {
        if (j < inline_n) {
            own_sp = ws.spacing_inline[j].sp;
            own_count = ws.spacing_inline[j].count;
        } else if (j < own_n) {
            own_sp = more[j - inline_n].sym;
            own_count = more[j - inline_n].count;
        } else {
            own_sp = ctx::NO_SPACING;
        }
        ++j;
    };
    next_own();
    for (size_t sp = 0; sp < m.spacing_count; ++sp) {
        uint32_t freq = class_freq(m, sp, c);
        if (sp == own_sp) {
            freq += SPACING_OWN_WEIGHT * own_count;
            next_own();
        }
        if (lb.has_newline[sp] == newline && !f(sp, freq)) return;
    }
}

// Returns the spacing's alphabet index (sp, or the index a spelled spacing
// gets; NO_SPACING when spelled past a full alphabet).
inline uint32_t write_spacing(RangeEncoder& e, CallModels& m, LineBreaks& lb, const WordState& ws, uint64_t column,
                              uint32_t sp, std::string_view spacing, bool newline) {
    lb.cover(m);
    const SpacingSplit split = split_spacing(m, lb, ws);
    const uint32_t cell = line_cell(lb, column, split);
    const uint32_t q = std::clamp<uint32_t>(lb.cells[cell].p, 1, 65535);
    e.encode(newline ? 0 : q, newline ? q : 65536 - q, 65536);
    learn_line(lb, cell, newline);
    const uint32_t kind = (newline ? split.newline : split.plain), total = kind + split.escape;
    if (sp != ctx::NO_SPACING) {
        uint32_t cum = 0, freq = 0;
        for_each_of_kind(m, lb, ws, newline, [&](size_t k, uint32_t f) {
            if (k == sp) {
                freq = f;
                return false;
            }
            cum += f;
            return true;
        });
        e.encode(cum, freq, total);
        return sp;
    }
    e.encode(kind, split.escape, total);
    write_number(e, m.spacing_length, static_cast<uint32_t>(spacing.size()));
    ctx::write_space_bytes(e, m, spacing);
    return m.spacing_count < ctx::MAX_SPACING_ALPHABET ? m.add_spacing(spacing) : ctx::NO_SPACING;
}

// Appends the spacing to `out`; returns its alphabet index (NO_SPACING as
// for write_spacing).
inline uint32_t read_spacing(RangeDecoder& d, CallModels& m, LineBreaks& lb, const WordState& ws, uint64_t column,
                             std::string& out, size_t max_length) {
    lb.cover(m);
    const SpacingSplit split = split_spacing(m, lb, ws);
    const uint32_t cell = line_cell(lb, column, split);
    const uint32_t q = std::clamp<uint32_t>(lb.cells[cell].p, 1, 65535);
    const bool newline = d.decode_slot(65536) < q;
    d.consume(newline ? 0 : q, newline ? q : 65536 - q);
    learn_line(lb, cell, newline);
    const uint32_t kind = (newline ? split.newline : split.plain), total = kind + split.escape;
    const uint32_t slot = d.decode_slot(total);
    if (slot >= kind) {
        d.consume(kind, split.escape);
        const size_t len = ctx::read_number(d, m.spacing_length);
        if (len > MAX_TOKEN_BYTES) ctx::corrupt_context("spacing length out of range");
        if (len > max_length - out.size()) ctx::too_long(max_length);
        std::string spelled;
        ctx::read_space_bytes(d, m, len, spelled);
        if (m.find_spacing(spelled) != ctx::NO_SPACING) ctx::corrupt_context("spelled-out spacing repeated");
        if ((spelled.find('\n') != std::string::npos) != newline) ctx::corrupt_context("spacing of the other kind");
        out += spelled;
        return m.spacing_count < ctx::MAX_SPACING_ALPHABET ? m.add_spacing(spelled) : ctx::NO_SPACING;
    }
    uint32_t cum = 0;
    size_t found = SIZE_MAX;
    for_each_of_kind(m, lb, ws, newline, [&](size_t k, uint32_t f) {
        if (slot < cum + f) {
            d.consume(cum, f);
            found = k;
            return false;
        }
        cum += f;
        return true;
    });
    if (found == SIZE_MAX) ctx::corrupt_context("spacing slot out of range");
    const std::string_view sp = m.spacing(found);
    if (sp.size() > max_length - out.size()) ctx::too_long(max_length);
    out += sp;
    return static_cast<uint32_t>(found);
}

}  // namespace tessik::wd
