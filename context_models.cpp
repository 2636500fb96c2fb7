#include "context_models.h"

namespace tessik::ctx {

CallModels::CallModels(const ContextTables& t, const VocabData& v, bool use_priming, size_t tokens, bool in_place)
    : tables(t),
      vd(v),
      start_sym(t.vocab_size),
      primed(use_priming && t.primed()),
      new_base(start_sym + 1 + (primed ? static_cast<uint32_t>(t.extra_keys.size()) : 0)),
      spacing_count(t.spacings.size()),
      cur{start_sym, start_sym, nullptr, CASE_AT_START} {
    order0.escape = ORDER0_EXTRA_ESCAPE;
    // A short text copies in the primed contexts it touches (up to 256
    // entries each, two contexts a token), a long one mostly adds its
    // own: room for both from the start, rather than growing the pool
    // (and copying it) a dozen times. Pages never written cost nothing;
    // the guess is capped (the tables grow past it) so that a huge
    // text does not reserve more address space than it may get.
    const size_t guess = std::min(tokens, MAX_TOKENS_GUESS);
    const size_t long_text = in_place ? LONG_TEXT_TOKENS_IN_PLACE : LONG_TEXT_TOKENS;
    if (in_place && primed) store.in_place = &t;
    // (Read in place, the pool holds a few entries a token: grown by
    // copies, its peak would be half as large again.)
    store.pool.reserve(in_place ? guess * 12 + 1024 : guess >= LONG_TEXT_TOKENS ? guess * 4 : guess * 512 + 1024);
    store.links.reserve(guess >= LONG_TEXT_TOKENS ? guess * 2 : guess * 8 + 64);
    if (guess >= long_text)
        state_of.by_symbol.assign(new_base, NONE);
    else
        state_of.hashed.reserve(in_place ? tokens / 4 + 16 : tokens);  // (it grows as needed)
    if (primed) {
        for (int c = 0; c < CONTEXT_CASE_CLASSES; ++c)
            for (int k = 0; k < 4; ++k) casing_by_class[c][k] = std::max<uint32_t>(1, t.casing_by_class[c][k]);
    } else {
        for (auto& row : casing_by_class) row = UNPRIMED_CASING;
        casing_by_class[CASE_AT_START] = UNPRIMED_CASING_SENTENCE_START;
        casing_by_class[CASE_AFTER_SENTENCE] = UNPRIMED_CASING_SENTENCE_START;
    }
    for (int c = 0; c < CONTEXT_CASE_CLASSES; ++c) share_casing(c);
    const ContextTables::SpacingStart& start = t.spacing_start[primed];
    spacing_by_class = start.by_class;
    spacing_cum = start.cum;
    spacing_class_total = start.totals;
}

uint32_t CallModels::open_context(int64_t p) {
    const uint32_t index = static_cast<uint32_t>(store.contexts.size());
    Context& c = store.contexts.emplace_back();
    if (p >= 0) {
        const PrimedContext& pc = tables.contexts[static_cast<size_t>(p)];
        if (store.in_place && pc.sum + std::max<uint32_t>(1, pc.escape) <= CONTEXT_LIMIT) {
            open_in_place(c, pc, static_cast<uint32_t>(p));
            return index;
        }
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

Context& CallModels::context2() {
    if (next_order2 == NONE) next_order2 = open_order2(cur.s2, cur.s1);
    return store.contexts[next_order2];
}

Context& CallModels::context1() {
    uint32_t& index = cur.s1_state ? cur.s1_state->order1 : start_order1;
    if (index == NONE) {
        const uint32_t p = primed && cur.s1 < tables.order1_by_symbol.size() ? tables.order1_by_symbol[cur.s1] : NONE;
        index = open_context(p == NONE ? -1 : static_cast<int64_t>(p));
    }
    return store.contexts[index];
}

WordState& CallModels::state(uint32_t sym) {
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

uint32_t CallModels::add_spacing(std::string_view sp) {
    new_spacings.emplace_back(sp);
    ++spacing_count;
    spacing_by_class.push_back(NEW_SPACING_ROW);
    spacing_cum.resize(spacing_by_class.size() + 2);
    for (int c = 0; c < CONTEXT_WORD_CLASSES; ++c) {
        ++spacing_class_total[c];
        refresh_spacing(c);
    }
    return static_cast<uint32_t>(spacing_count - 1);
}

void CallModels::update(Context& c2, Context& c1, WordState& ws, uint32_t sym, int casing, uint32_t sp, bool newline,
                        const WordPositions& at) {
    // The next token reads the records of sym's order-1 context and of
    // its order-2 context: fetched while this token is learnt.
    if (ws.order1 != NONE) __builtin_prefetch(&store.contexts[ws.order1]);
    // The next token's order-2 context is most often new to the call,
    // and then looked up in the primed tables (below): the words of the
    // filter and the table's first slot are fetched as well. (The
    // prefetches are written here: GCC 12 dropped them when they were in
    // a helper.)
    if (primed && !tables.order2_filter.empty()) {
        const uint64_t key = (static_cast<uint64_t>(cur.s1) << 32) | sym;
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
    if (link == NONE) link = open_order2(cur.s1, sym);
    next_order2 = link;
    __builtin_prefetch(&store.contexts[link]);
    const bool order0_was_large = order0.large();
    const int64_t p0 = at.order0 != UNKNOWN_POSITION ? at.order0 : order0_position(sym, &ws);
    add_to_context(store, order0, sym, p0);
    if (order0.large()) {
        if (!order0_was_large) {
            // Its order is frozen from now on: the states keep the positions.
            for (uint32_t k = 0; k < order0.size(); ++k) state(store.entries(order0)[k].sym).order0_pos = k;
        } else if (p0 < 0) {
            ws.order0_pos = order0.size() - 1;
        }
    }
    if (casing >= 0) {
        ws.casing[casing] += 1;
        if (uint32_t{ws.casing[0]} + ws.casing[1] + ws.casing[2] + ws.casing[3] > OWN_LIMIT)
            for (uint16_t& v : ws.casing) v /= 2;
        auto& cls = casing_by_class[cur.case_class];
        cls[casing] += 1;
        if (cls[0] + cls[1] + cls[2] + cls[3] > CLASS_LIMIT)
            for (uint32_t& v : cls) v = (v + 1) / 2;
        share_casing(cur.case_class);
    }
    if (sp != NO_SPACING) learn_spacing(ws, sp);
    cur.advance(sym, ws, newline);
}

const NumberModel& leading_length_model() {
    static const NumberModel m = number_model(LEADING_LENGTH_PRIOR);
    return m;
}

}  // namespace tessik::ctx
