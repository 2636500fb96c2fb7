// What one context-method call knows: a state per word symbol (its casing
// and spacing counts, its order-1 context and links), the casing and
// spacing models by class, the small models of the stream's other symbols,
// and the cursor of the next token. The coding loops (context.cpp) and
// their records (context_records.h) read these; update() learns a token.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "context_coder.h"
#include "context_keys.h"
#include "context_store.h"
#include "context_tables.h"
#include "format.h"
#include "vocab.h"

namespace tessik::ctx {

// A spacing not in the alphabet (spelled out past a full one).
constexpr uint32_t NO_SPACING = UINT32_MAX;

// A word's own count of one spacing (alphabet index < MAX_SPACING_ALPHABET;
// counts stay below 2^9: primed counts are bytes, halved past OWN_LIMIT).
struct OwnSpacing {
    uint16_t sp;
    uint16_t count;
};
constexpr size_t INLINE_SPACINGS = 4;
static_assert(MAX_SPACING_ALPHABET <= UINT16_MAX);

// What one call knows about a word symbol, in one cache line (the chunks
// of states start on one): its own spacing counts are a sequence, in
// increasing alphabet index and one item per spacing, whose first
// INLINE_SPACINGS items are kept here and the rest in the pool (only once
// those are full).
struct WordState {
    std::array<uint16_t, 4> casing{};  // own counts: bytes when primed, halved past OWN_LIMIT
    uint32_t spacing_sum = 0;
    uint32_t order1 = NONE;      // the order-1 context this word opens, once touched
    uint32_t order0_pos = NONE;  // its position in the order-0 context once that is large
    Order2Links order2_links;  // of order1
    PooledList spacing_more;  // own spacing counts past the inline ones: (alphabet index, count)
    std::array<OwnSpacing, INLINE_SPACINGS> spacing_inline;  // the first spacing_inline_size are set
    uint8_t spacing_inline_size = 0;
    int8_t word_class = WORD_ENDS_OTHER;
    bool takes_casing = false;

    // Calls f(alphabet index, count) for each own spacing count, in order,
    // until f returns false.
    template <class F>
    void for_each_spacing(const EntryPool& pool, F f) const {
        for (uint32_t k = 0; k < spacing_inline_size; ++k)
            if (!f(uint32_t{spacing_inline[k].sp}, uint32_t{spacing_inline[k].count})) return;
        const PrimedEntry* more = spacing_more.data(pool);
        for (uint32_t k = 0; k < spacing_more.size; ++k)
            if (!f(more[k].sym, more[k].count)) return;
    }

    // Adds one for spacing sp, inserting it in order if it is new.
    void count_spacing(EntryPool& pool, uint32_t sp) {
        uint32_t j = 0;
        while (j < spacing_inline_size && spacing_inline[j].sp < sp) ++j;
        if (j < spacing_inline_size) {
            if (spacing_inline[j].sp == sp) {
                spacing_inline[j].count += 1;
                return;
            }
            // Inserted here: the last inline item moves to the pool when
            // the inline ones are full.
            if (spacing_inline_size == INLINE_SPACINGS) {
                const OwnSpacing last = spacing_inline[INLINE_SPACINGS - 1];
                insert_more(pool, 0, {last.sp, last.count});
            } else {
                ++spacing_inline_size;
            }
            for (uint32_t k = spacing_inline_size - 1; k > j; --k) spacing_inline[k] = spacing_inline[k - 1];
            spacing_inline[j] = {static_cast<uint16_t>(sp), 1};
            return;
        }
        if (spacing_inline_size < INLINE_SPACINGS) {
            spacing_inline[spacing_inline_size++] = {static_cast<uint16_t>(sp), 1};
            return;
        }
        PrimedEntry* more = spacing_more.data(pool);
        uint32_t k = 0;
        while (k < spacing_more.size && more[k].sym < sp) ++k;
        if (k < spacing_more.size && more[k].sym == sp)
            more[k].count += 1;
        else
            insert_more(pool, k, {sp, 1});
    }

    void insert_more(EntryPool& pool, uint32_t k, PrimedEntry e) {
        spacing_more.push(pool, e);
        PrimedEntry* more = spacing_more.data(pool);
        for (uint32_t q = spacing_more.size - 1; q > k; --q) more[q] = more[q - 1];
        more[k] = e;
    }
};
static_assert(sizeof(WordState) == 64);

// Where the coding stands: the two symbols before the next token, the
// state of the one before (none at the text start) and the next word's
// casing class.
struct Cursor {
    uint32_t s1, s2;
    WordState* s1_state;
    int case_class;

    void advance(uint32_t sym, WordState& ws, bool newline) {
        case_class = next_case_class(newline, ws.word_class);
        s2 = s1;
        s1 = sym;
        s1_state = &ws;
    }
};

// Symbol -> index of its word state: a table by symbol for long texts (one
// look-up in a few hundred KB), a hash table for short ones (set-up
// proportional to the text).
struct StateIndex {
    std::vector<uint32_t> by_symbol;  // NONE when absent; empty when hashed
    SymbolIndex hashed;

    uint32_t insert(uint32_t sym, uint32_t value, bool& added) {
        if (by_symbol.empty()) return hashed.insert(sym, value, added);
        if (sym >= by_symbol.size())
            by_symbol.resize(std::max<size_t>(size_t{sym} + 1, by_symbol.size() * 5 / 4), NONE);
        uint32_t& slot = by_symbol[sym];
        added = slot == NONE;
        if (added) slot = value;
        return slot;
    }
};

// Texts of this many tokens or more (as the caller guesses) get the tables
// by symbol.
constexpr size_t LONG_TEXT_TOKENS = 2048;
// The same when primed contexts are read in place: a table by symbol then
// outweighs the rest of a shorter text's call.
constexpr size_t LONG_TEXT_TOKENS_IN_PLACE = 32768;
// Tables are sized up front for at most this many tokens.
constexpr size_t MAX_TOKENS_GUESS = size_t{1} << 22;

struct CallModels {
    const ContextTables& tables;
    const VocabData& vd;
    const uint32_t start_sym;
    const bool primed;
    const uint32_t new_base;  // first symbol of the keys spelled out in this text

    ContextStore store;
    uint32_t start_order1 = NONE;  // the order-1 context of the text start
    Order2Links start_order2_links;  // of start_order1
    // The order-2 context of the next token, once known.
    uint32_t next_order2 = NONE;
    // (symbol before, previous symbol) -> order-2 context, for the contexts
    // the encoder's cost estimates open before their pair is linked.
    KeyTable unlinked_order2;
    Context order0;
    ChunkedStore<WordState> states;
    StateIndex state_of;

    std::vector<std::string> new_keys;  // keys of symbols from new_base on
    // The alphabet of this call: the primed spacings, then those met in the text.
    std::deque<std::string> new_spacings;
    size_t spacing_count;

    std::array<std::array<uint32_t, 4>, CONTEXT_CASE_CLASSES> casing_by_class{};
    // 1 plus a class's casing counts scaled to CLASS_SCALE * 4: the part of
    // casing_freqs a word does not change, computed when the class learns
    // (in update, where the four divisions overlap other work) rather than
    // after each decoded word, where they would wait on its state and delay
    // the coder.
    std::array<std::array<uint32_t, 4>, CONTEXT_CASE_CLASSES> casing_class_share{};
    // Spacing counts by class, one row per alphabet entry.
    std::vector<std::array<uint32_t, CONTEXT_WORD_CLASSES>> spacing_by_class;
    std::array<uint32_t, CONTEXT_WORD_CLASSES> spacing_class_total{};
    // The class counts scaled to CLASS_SCALE * 4 (plus one each), then 1 for
    // the escape, as running sums from 0 (one more entry than frequencies):
    // refreshed after every SPACING_REFRESH tokens a class learns and when
    // the alphabet grows, rather than divided out for every token.
    std::vector<std::array<uint32_t, CONTEXT_WORD_CLASSES>> spacing_cum;
    std::array<uint32_t, CONTEXT_WORD_CLASSES> spacing_stale{};

    SmallModel<2> copy_flag{COPY_FLAG_START, FLAG_INCREMENT, FLAG_LIMIT};
    NumberModel copy_dist = number_model(COPY_DIST_PRIOR);
    NumberModel copy_len = number_model(COPY_LEN_PRIOR);
    SmallModel<3> new_kind{NEW_KIND_START, FLAG_INCREMENT, FLAG_LIMIT};  // NewKind
    NumberModel extra_rank = number_model(EXTRA_RANK_PRIOR);
    // Does the text end after this token? By word class; symbol 0 is the end.
    std::array<SmallModel<2>, CONTEXT_WORD_CLASSES> end_flag{
        SmallModel<2>{END_FLAG_START[0], FLAG_INCREMENT, END_FLAG_LIMIT},
        SmallModel<2>{END_FLAG_START[1], FLAG_INCREMENT, END_FLAG_LIMIT},
        SmallModel<2>{END_FLAG_START[2], FLAG_INCREMENT, END_FLAG_LIMIT},
        SmallModel<2>{END_FLAG_START[3], FLAG_INCREMENT, END_FLAG_LIMIT}};
    SmallModel<2> end_after_copy{END_AFTER_COPY_START, FLAG_INCREMENT, FLAG_LIMIT};
    // The spacing of the last token (EndSpacing).
    SmallModel<3> end_spacing{END_SPACING_START, FLAG_INCREMENT, FLAG_LIMIT};
    SmallModel<2> has_tokens{HAS_TOKENS_START, FLAG_INCREMENT, FLAG_LIMIT};
    SmallModel<CONTEXT_INDEX_BUCKETS> vocab_index;
    NumberModel raw_length = number_model(RAW_LENGTH_PRIOR);
    std::array<SmallModel<256>, CONTEXT_BYTE_CLASSES> raw_byte;
    NumberModel spacing_length = number_model(SPACING_LENGTH_PRIOR);
    SmallModel<SPACE_BYTES.size()> spacing_byte{SPACING_BYTE_START, SPACING_BYTE_INCREMENT, SPACING_BYTE_LIMIT};

    // The context of the next token. A cost estimate moves it over the
    // tokens it prices and puts it back whole.
    Cursor cur;

    // `tokens`: about how many tokens the text holds (sizes tables only).
    // `in_place`: primed contexts are read from the tables rather than
    // copied in (ContextStore::in_place), and the pool and state index are
    // sized for that.
    CallModels(const ContextTables& t, const VocabData& v, bool use_priming, size_t tokens, bool in_place = false);

    std::string_view spacing(size_t k) const {
        return k < tables.spacings.size() ? std::string_view(tables.spacings[k])
                                          : std::string_view(new_spacings[k - tables.spacings.size()]);
    }

    // The alphabet index of `sp`, or NO_SPACING.
    uint32_t find_spacing(std::string_view sp) const {
        for (size_t k = 0; k < spacing_count; ++k)
            if (spacing(k) == sp) return static_cast<uint32_t>(k);
        return NO_SPACING;
    }

    // The models of words coded below order 0 are set up when first needed:
    // most short texts never use some of them.
    SmallModel<CONTEXT_INDEX_BUCKETS>& vocab_index_model() {
        if (vocab_index.size == 0) {
            vocab_index = SmallModel<CONTEXT_INDEX_BUCKETS>({}, INDEX_INCREMENT, INDEX_LIMIT);
            for (int k = 0; k < CONTEXT_INDEX_BUCKETS; ++k) {
                uint32_t first_q;
                int low_bits;
                const bool used = bucket_start(k, first_q, low_bits) && first_q <= tables.vocab_size;
                // clang-format off
                vocab_index.push(!used    ? 0
                                 : primed ? std::max<uint32_t>(1, tables.index_buckets[k])
                                 : k < UNPRIMED_NEAR_BUCKETS ? UNPRIMED_NEAR_BUCKET
                                                             : 1);
                // clang-format on
            }
        }
        return vocab_index;
    }

    SmallModel<256>& raw_byte_model(int byte_class) {
        SmallModel<256>& m = raw_byte[byte_class];
        if (m.size == 0) {
            m = SmallModel<256>({}, RAW_BYTE_INCREMENT, RAW_BYTE_LIMIT);
            for (int b = 0; b < 256; ++b)
                m.push(primed ? tables.raw_bytes[byte_class][b]
                              : (is_word_byte(static_cast<unsigned char>(b)) ? UNPRIMED_WORD_BYTE : 1));
        }
        return m;
    }

    std::string_view key_of_symbol(uint32_t sym) const {
        if (sym < start_sym) return vd.vocab[sym];
        if (sym < new_base) return tables.extra_keys[sym - start_sym - 1];
        return new_keys[sym - new_base];
    }

    // A new context of this call, primed from the tables' context p (or empty).
    uint32_t open_context(int64_t p);

    // The order-2 context (before, previous) of this call, which is not
    // linked yet: one the cost estimates opened, or a new one.
    uint32_t open_order2(uint32_t before, uint32_t previous) {
        const uint64_t key = (static_cast<uint64_t>(before) << 32) | previous;
        if (unlinked_order2.count > 0) {
            const int64_t index = unlinked_order2.find(key);
            if (index >= 0) return static_cast<uint32_t>(index);
        }
        return open_context(primed && tables.maybe_order2(key) ? tables.order2.find(key) : -1);
    }

    // The order-2 context of the next token: update() found it through the
    // order-1 context of the token before (only the first token opens it).
    Context& context2();

    // The order-2 context (before, previous) for a cost estimate, which
    // moves s1 and s2 without update(): through the link when there is one,
    // else kept in unlinked_order2 until update() links it.
    Context& order2_for_cost(uint32_t before, uint32_t previous) {
        const WordState* ws = before == start_sym ? nullptr : &state(before);
        const uint32_t order1 = ws ? ws->order1 : start_order1;
        if (order1 != NONE) {
            const uint32_t link =
                find_link(store, store.contexts[order1], ws ? ws->order2_links : start_order2_links, previous);
            if (link != NONE) return store.contexts[link];
        }
        const uint64_t key = (static_cast<uint64_t>(before) << 32) | previous;
        bool added;
        const uint32_t index = unlinked_order2.insert(key, static_cast<uint32_t>(store.contexts.size()), added);
        if (added) open_context(primed && tables.maybe_order2(key) ? tables.order2.find(key) : -1);
        return store.contexts[index];
    }

    Order2Links& order2_links_of_s1() { return cur.s1_state ? cur.s1_state->order2_links : start_order2_links; }

    Context& context1();

    WordState& state(uint32_t sym);

    // Casing frequencies for a word in the current class context.
    std::array<uint32_t, 4> casing_freqs(const WordState& ws) const {
        const auto& share = casing_class_share[cur.case_class];
        std::array<uint32_t, 4> f;
        for (int k = 0; k < 4; ++k) f[k] = share[k] + OWN_WEIGHT * ws.casing[k];
        return f;
    }

    void share_casing(int c) {
        const auto& cls = casing_by_class[c];
        const uint32_t cls_total = cls[0] + cls[1] + cls[2] + cls[3];
        for (int k = 0; k < 4; ++k) casing_class_share[c][k] = 1 + CLASS_SCALE * 4 * cls[k] / cls_total;
    }

    void refresh_spacing(int c) {
        spacing_running_sums(spacing_by_class, spacing_class_total, spacing_cum, c);
        spacing_stale[c] = 0;
    }

    // The spacing frequencies of a word: its class's plus OWN_WEIGHT times
    // its own, one per alphabet entry, then the escape; spacing_range gives
    // one symbol's share, spacing_total their sum.
    uint32_t spacing_total(const WordState& ws) const {
        return spacing_cum.back()[ws.word_class] + OWN_WEIGHT * ws.spacing_sum;
    }

    void spacing_range(const WordState& ws, size_t sp, uint32_t& cum, uint32_t& freq) const {
        const int c = ws.word_class;
        cum = spacing_cum[sp][c];
        freq = spacing_cum[sp + 1][c] - spacing_cum[sp][c];
        ws.for_each_spacing(store.pool, [&](uint32_t own_sp, uint32_t count) {
            if (own_sp >= sp) {
                if (own_sp == sp) freq += OWN_WEIGHT * count;
                return false;
            }
            cum += OWN_WEIGHT * count;
            return true;
        });
    }

    // The spacing symbol whose range holds `slot` (< spacing_total), and
    // that range: frequencies one by one from the first symbol (the
    // frequent spacings come first, so the slot is usually found in a few
    // steps), the word's own counts walked along in the same order.
    size_t spacing_at(const WordState& ws, uint32_t slot, uint32_t& cum, uint32_t& freq) const {
        const int c = ws.word_class;
        const size_t symbols = spacing_cum.size() - 1;
        const uint32_t inline_n = ws.spacing_inline_size, own_n = inline_n + ws.spacing_more.size;
        const PrimedEntry* more = ws.spacing_more.data(store.pool);
        uint32_t j = 0, own_sp = NO_SPACING, own_count = 0;
        auto next_own = [&] {
            if (j < inline_n) {
                own_sp = ws.spacing_inline[j].sp;
                own_count = ws.spacing_inline[j].count;
            } else if (j < own_n) {
                own_sp = more[j - inline_n].sym;
                own_count = more[j - inline_n].count;
            } else {
                own_sp = NO_SPACING;
            }
            ++j;
        };
        next_own();
        cum = 0;
        for (size_t sp = 0; sp < symbols; ++sp) {
            freq = spacing_cum[sp + 1][c] - spacing_cum[sp][c];
            if (sp == own_sp) {
                freq += OWN_WEIGHT * own_count;
                next_own();
            }
            if (slot < cum + freq) return sp;
            cum += freq;
        }
        corrupt_context("spacing slot out of range");
    }

    uint32_t add_spacing(std::string_view sp);

    void learn_spacing(WordState& ws, uint32_t sp) {
        ws.count_spacing(store.pool, sp);
        if (++ws.spacing_sum > OWN_LIMIT) {
            ws.spacing_sum = 0;
            for (uint32_t k = 0; k < ws.spacing_inline_size; ++k) ws.spacing_sum += (ws.spacing_inline[k].count /= 2);
            PrimedEntry* more = ws.spacing_more.data(store.pool);
            for (uint32_t k = 0; k < ws.spacing_more.size; ++k) ws.spacing_sum += (more[k].count /= 2);
        }
        const int c = ws.word_class;
        spacing_by_class[sp][c] += 1;
        if (++spacing_class_total[c] > CLASS_LIMIT) {
            uint32_t total = 0;
            for (auto& row : spacing_by_class) total += (row[c] = (row[c] + 1) / 2);
            spacing_class_total[c] = total;
        }
        if (++spacing_stale[ws.word_class] >= SPACING_REFRESH) refresh_spacing(ws.word_class);
    }

    // Position of sym in the order-0 context, or -1 (ws: its state, if any).
    int64_t order0_position(uint32_t sym, const WordState* ws) {
        if (order0.large()) return ws && ws->order0_pos != NONE ? static_cast<int64_t>(ws->order0_pos) : ABSENT;
        return store.find(order0, sym);
    }

    // Every model learns the token; the context moves on.
    // `sp` is NO_SPACING for a spacing spelled out past a full alphabet.
    void update(Context& c2, Context& c1, WordState& ws, uint32_t sym, int casing, uint32_t sp, bool newline,
                const WordPositions& at = {});
};

// The fixed model of the leading whitespace's length.
const NumberModel& leading_length_model();

}  // namespace tessik::ctx
