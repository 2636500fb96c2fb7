// The records of the word method's stream that differ from the context
// method's (layout in FORMAT.md, "Method 3"), each writer beside its reader:
// a word coded in its order-2 context, then in its order-1 context with the
// order-2 context's symbols excluded, then in the text's order-0 context
// with both excluded. The other records are context_records.h's.
#pragma once

#include <cstdint>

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

}  // namespace tessik::wd
