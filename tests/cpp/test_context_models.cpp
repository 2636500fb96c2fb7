// The context method's models: a word context learnt token by token keeps
// its sums, its order and its limit, and what is coded in it decodes back
// (small lists, lists promoted to large contexts, halving); a word's own
// spacing counts stay one per spacing, in order; the spacing and casing
// ranges of a call tile their totals, and the decoder's search finds each
// range again; numbers round-trip at every bit length.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "context_models.h"
#include "context_records.h"
#include "context_store.h"
#include "vocab.h"

using namespace tessik;
using namespace tessik::ctx;

namespace {

const VocabData& vocabulary() {
    static const VocabData vd = partition_wordlist(embedded_wordlist_text());
    return vd;
}

const ContextTables& builtin_tables() {
    static const ContextTables t = load_context_tables(embedded_context_tables(), vocabulary());
    return t;
}

void expect_consistent(ContextStore& store, const Context& c) {
    const PrimedEntry* e = store.entries(c);
    uint32_t sum = 0;
    for (uint32_t k = 0; k < c.size(); ++k) {
        ASSERT_EQ(store.cum_before(c, k), sum) << k;
        sum += e[k].count;
        if (!c.large() && k > 0) ASSERT_GE(e[k - 1].count, e[k].count) << "a list stays largest count first";
        ASSERT_EQ(store.find(c, e[k].sym), static_cast<int64_t>(k));
    }
    ASSERT_EQ(sum, c.sum);
    ASSERT_GE(c.escape, 1u);
    ASSERT_LE(c.sum + c.escape, CONTEXT_LIMIT);
    if (c.size() == 0) return;
    for (uint32_t target : {0u, c.sum / 3, c.sum / 2, c.sum - 1}) {
        uint32_t cum;
        const size_t pos = store.position_of(c, target, cum);
        ASSERT_LT(pos, c.size());
        ASSERT_EQ(cum, store.cum_before(c, pos));
        ASSERT_LE(cum, target);
        ASSERT_LT(target, cum + e[pos].count);
    }
}

// Symbols drawn with a skewed law over `distinct` values.
std::vector<uint32_t> skewed(size_t n, uint32_t distinct, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> out;
    for (size_t k = 0; k < n; ++k) {
        uint32_t s = rng() % distinct;
        if (rng() % 2) s %= 1 + distinct / 10;
        out.push_back(s * 7 + 3);
    }
    return out;
}

}  // namespace

// A context learns each symbol after it is coded; the decoder, learning the
// same, reads the same symbols, and the record stays consistent. Sizes
// cover a single entry, a short list, a list promoted to a large context
// (past SMALL_CONTEXT entries) with more than LARGE_HEAD entries, and counts
// that pass CONTEXT_LIMIT and halve.
TEST(ContextStore, CodedSymbolsDecodeBackAndSumsHold) {
    struct Case {
        size_t tokens;
        uint32_t distinct;
    };
    for (const Case& c : {Case{50, 1}, Case{400, 12}, Case{6000, 300}, Case{40000, 40}}) {
        SCOPED_TRACE(c.distinct);
        const std::vector<uint32_t> syms = skewed(c.tokens, c.distinct, c.distinct);
        ContextStore enc_store, dec_store;
        Context& enc_c = enc_store.contexts.emplace_back();
        Context& dec_c = dec_store.contexts.emplace_back();
        enc_c.escape = dec_c.escape = 1;
        RangeEncoder e;
        for (uint32_t s : syms) {
            int64_t pos;
            const bool found = code_in_context(e, enc_store, enc_c, s, pos);
            if (!found) e.encode_bits(s, 16);
            add_to_context(enc_store, enc_c, s, found ? pos : ABSENT);
        }
        const std::vector<uint8_t> bytes = e.finish();
        RangeDecoder d(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        bool promoted = false;
        for (size_t k = 0; k < syms.size(); ++k) {
            int64_t where;
            int64_t got = decode_in_context(d, dec_store, dec_c, where);
            if (got < 0) got = d.decode_bits(16);
            ASSERT_EQ(got, syms[k]) << "token " << k;
            add_to_context(dec_store, dec_c, static_cast<uint32_t>(got), where);
            promoted |= dec_c.large();
            if (k % 97 == 0 || k + 1 == syms.size()) expect_consistent(dec_store, dec_c);
        }
        EXPECT_EQ(promoted, c.distinct > SMALL_CONTEXT);
    }
}

// A primed context read in place (the word method) counts what it learns
// as a copy of it would, by symbol: held successors (past the first 64
// positions too) and new ones, past IN_PLACE_LEARNT successors (copied into
// the pool then) and past CONTEXT_LIMIT (halved). Every position reads
// back through find, cum_before and position_of.
TEST(ContextStore, PrimedContextReadInPlaceCountsAsACopy) {
    ContextTables t;
    for (uint32_t k = 0; k < 100; ++k) t.entries.push_back({k * 5, 300 - 2 * k});
    t.contexts.push_back({0, 100, 40, 0});
    for (uint32_t k = 0; k < 100; ++k) t.contexts[0].sum += t.entries[k].count;
    t.entries.push_back({7, CONTEXT_LIMIT - 40});
    t.contexts.push_back({100, 1, 2, CONTEXT_LIMIT - 40});
    for (uint32_t p : {0u, 1u}) {
        SCOPED_TRACE(p);
        ContextStore store;
        store.in_place = &t;
        Context& c = store.contexts.emplace_back();
        open_in_place(c, t.contexts[p], p);
        std::map<uint32_t, uint32_t> want;
        const PrimedContext& pc = t.contexts[p];
        for (uint32_t k = 0; k < pc.size; ++k) want[t.entries[pc.first + k].sym] = t.entries[pc.first + k].count;
        std::mt19937 rng(p);
        bool halved = false;
        for (int step = 0; step < 400; ++step) {
            // Held successors at any position, and new ones (odd symbols).
            const uint32_t s = step % 3 == 2 ? 1001 + 2 * (rng() % 20) : 5 * (rng() % 100);
            const bool was_in_place = c.in_place();
            const uint32_t before = c.sum;
            add_to_context(store, c, s);
            if (c.sum < before) halved = true;
            if (halved) {
                ASSERT_FALSE(c.in_place());
                ASSERT_LE(c.sum + c.escape, CONTEXT_LIMIT);
                continue;
            }
            want[s] += WORD_INCREMENT;
            if (was_in_place && !c.in_place()) EXPECT_GE(step, static_cast<int>(IN_PLACE_LEARNT));
            std::map<uint32_t, uint32_t> got;
            uint32_t sum = 0;
            if (c.in_place()) {
                const PrimedView v = view_in_place(store, c);
                for (uint32_t k = 0; k < v.n; ++k) {
                    got[v.sym(k)] = v.count(k);
                    ASSERT_EQ(v.find(v.sym(k)), k);
                    ASSERT_EQ(v.cum_before(k), sum);
                    uint32_t cum;
                    ASSERT_EQ(v.position_of(sum, cum), k);
                    ASSERT_EQ(cum, sum);
                    sum += v.count(k);
                }
            } else {
                const PrimedEntry* e = store.entries(c);
                for (uint32_t k = 0; k < c.size(); ++k) {
                    got[e[k].sym] = e[k].count;
                    sum += e[k].count;
                }
            }
            ASSERT_EQ(got, want) << "step " << step;
            ASSERT_EQ(sum, c.sum);
        }
        EXPECT_FALSE(c.in_place());
        EXPECT_EQ(halved, p == 1);
    }
}

TEST(WordState, OwnSpacingsStayOnePerSpacingInOrder) {
    std::mt19937 rng(11);
    EntryPool pool;
    WordState ws;
    std::map<uint32_t, uint32_t> want;
    for (int k = 0; k < 3000; ++k) {
        const uint32_t sp = rng() % 3 == 0 ? rng() % 200 : rng() % 6;
        ws.count_spacing(pool, sp);
        ++want[sp];
        if (k % 50 == 0 || k == 2999) {
            std::vector<std::pair<uint32_t, uint32_t>> got;
            ws.for_each_spacing(pool, [&](uint32_t s, uint32_t count) {
                got.emplace_back(s, count);
                return true;
            });
            const std::vector<std::pair<uint32_t, uint32_t>> expected(want.begin(), want.end());
            ASSERT_EQ(got, expected) << k;
        }
    }
}

// For a word with its own spacing counts (primed and learnt) and a spacing
// alphabet grown by the text, the ranges of all spacings and the escape
// tile [0, total), and the decoder's search gives each range back.
TEST(CallModels, SpacingAndCasingRangesTileTheirTotals) {
    for (bool primed : {true, false}) {
        SCOPED_TRACE(primed);
        CallModels m(builtin_tables(), vocabulary(), primed, 100);
        const uint32_t sym = static_cast<uint32_t>(vocabulary().vocab_to_idx.find("the")->second);
        WordState& ws = m.state(sym);
        for (const char* sp : {"   ", "\t\t", " \t"}) m.add_spacing(sp);
        for (uint32_t sp : {0u, 0u, 1u, 5u, 2u, static_cast<uint32_t>(m.spacing_count - 1)}) m.learn_spacing(ws, sp);
        const uint32_t total = m.spacing_total(ws);
        uint32_t next = 0;
        for (size_t sp = 0; sp <= m.spacing_count; ++sp) {
            uint32_t cum, freq;
            m.spacing_range(ws, sp, cum, freq);
            ASSERT_EQ(cum, next) << sp;
            ASSERT_GT(freq, 0u) << sp;
            for (uint32_t slot : {cum, cum + freq - 1}) {
                uint32_t at_cum, at_freq;
                ASSERT_EQ(m.spacing_at(ws, slot, at_cum, at_freq), sp);
                ASSERT_EQ(at_cum, cum);
                ASSERT_EQ(at_freq, freq);
            }
            next = cum + freq;
        }
        EXPECT_EQ(next, total);
        for (uint32_t f : m.casing_freqs(ws)) EXPECT_GT(f, 0u);
    }
}

TEST(ContextCoder, NumbersRoundTripAtEveryBitLength) {
    // Bit lengths 0 to 31: the model has NUMBER_BITS symbols.
    std::vector<uint32_t> values = {0, 1, 2, 3, (uint32_t{1} << 31) - 1};
    for (int b = 2; b < NUMBER_BITS; ++b) {
        const uint32_t top = uint32_t{1} << (b - 1);
        values.push_back(top | (0x5A5A5A5Au & (top - 1)));
    }
    NumberModel enc_model = number_model(COPY_LEN_PRIOR), dec_model = number_model(COPY_LEN_PRIOR);
    RangeEncoder e;
    for (uint32_t v : values) write_number(e, enc_model, v);
    const std::vector<uint8_t> bytes = e.finish();
    RangeDecoder d(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    for (uint32_t v : values) ASSERT_EQ(read_number(d, dec_model), v);
    EXPECT_TRUE(d.ended_cleanly());
}
