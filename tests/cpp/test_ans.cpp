// Entropy coder: adaptive models, the rANS stream and decoder, number coding
// and varints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ans.h"
#include "test_util.h"

using namespace tessik;

using testutil::bytes_to_string;
using Bytes = std::vector<uint8_t>;

namespace {

// The defaulted comparison lets EXPECT_EQ check a symbol's cumulative start, frequency and model
// total in one go.
struct Stats {
    int cum, freq, total;
    bool operator==(const Stats&) const = default;
};

Stats stats_of(const AdaptiveModel& m, int sym) {
    Stats s{};
    m.get_stats(sym, s.cum, s.freq, s.total);
    return s;
}

// The model holds the same counts twice, as plain frequencies and as a prefix-sum tree, and this
// compares the two. A failed ASSERT leaves only this helper, so the calling test carries on.
void expect_model_consistent(const AdaptiveModel& m) {
    ASSERT_EQ(static_cast<int>(m.freqs.size()), m.n);
    ASSERT_EQ(static_cast<int>(m.bit.size()), m.n + 1);
    EXPECT_EQ(m.bit[0], 0);
    EXPECT_EQ(m.total, std::accumulate(m.freqs.begin(), m.freqs.end(), 0));
    int prefix = 0;
    // Runs up to and including n, so the last round checks the sum over the whole alphabet. The
    // guard below keeps freqs[n] from being read.
    for (int i = 0; i <= m.n; ++i) {
        ASSERT_EQ(m._bit_sum(i), prefix) << "prefix sum up to " << i;
        if (i < m.n) prefix += m.freqs[i];
    }
}

// Returns the exception's message, or "no error" when the search succeeds. The value -7 can be
// neither a cumulative start nor a frequency, so finding it afterwards shows that a failed search
// left both outputs untouched.
std::string find_symbol_error(const AdaptiveModel& m, int slot) {
    int cum = -7, freq = -7;
    try {
        m.find_symbol(slot, cum, freq);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(cum, -7);
        EXPECT_EQ(freq, -7);
        return e.what();
    }
    return "no error";
}

}  // namespace

// ---------------------------------------------------------------- AdaptiveModel

TEST(AdaptiveModel, CountConstructorAndOneUpdate) {
    AdaptiveModel m(4);
    EXPECT_EQ(m.freqs, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(m.total, 4);
    EXPECT_EQ(stats_of(m, 2), (Stats{2, 1, 4}));
    expect_model_consistent(m);

    m.update(2);
    EXPECT_EQ(m.freqs, (std::vector<int>{1, 1, 2, 1}));
    EXPECT_EQ(m.total, 5);
    expect_model_consistent(m);

    struct Case { int slot, sym, cum, freq; };
    // With frequencies 1, 1, 2, 1 the symbols start at 0, 1, 2 and 4, so slots 2 and 3 both belong
    // to symbol 2 and report the same start.
    for (const Case& c : {Case{0, 0, 0, 1}, Case{1, 1, 1, 1}, Case{2, 2, 2, 2}, Case{3, 2, 2, 2}, Case{4, 3, 4, 1}}) {
        SCOPED_TRACE(c.slot);
        int cum = -1, freq = -1;
        EXPECT_EQ(m.find_symbol(c.slot, cum, freq), c.sym);
        EXPECT_EQ(cum, c.cum);
        EXPECT_EQ(freq, c.freq);
    }
    // Valid slots run from 0 to total - 1, here 0..4, so the total itself is the first slot to be
    // refused.
    EXPECT_EQ(find_symbol_error(m, 5), "ANS find_symbol: slot out of bounds");
}

TEST(AdaptiveModel, StartValues) {
    AdaptiveModel m(std::vector<int>{8, 1, 1, 1});
    EXPECT_EQ(m.total, 11);
    EXPECT_EQ(stats_of(m, 0), (Stats{0, 8, 11}));
    EXPECT_EQ(stats_of(m, 3), (Stats{10, 1, 11}));
    int cum, freq;
    // Symbol 0 owns slots 0..7, so 7 and 8 sit on either side of the first boundary.
    EXPECT_EQ(m.find_symbol(7, cum, freq), 0);
    EXPECT_EQ(m.find_symbol(8, cum, freq), 1);
    EXPECT_EQ(cum, 8);
    expect_model_consistent(m);
}

TEST(AdaptiveModel, HalvingRoundsDownAndForcesOdd) {
    AdaptiveModel a(std::vector<int>{16380, 2});
    // 16380 becomes 16381 before the halving: 16381 >> 1 is 8190, and setting the low bit gives
    // 8191. The 2 becomes 1, which makes the new total 8192.
    a.update(0);  // total 16383: halves at once
    EXPECT_EQ(a.freqs, (std::vector<int>{8191, 1}));
    EXPECT_EQ(a.total, 8192);
    expect_model_consistent(a);

    // 1, 2, 3 -> 1; 4..7 -> 3; 8 -> 5; the filler brings the total to 16382.
    std::vector<int> start{1, 2, 3, 4, 5, 6, 7, 8};
    // The values 1..8 add up to 36, so the filler leaves the model one update short of halving.
    start.push_back(16382 - 36);
    AdaptiveModel b(start);
    // Symbol 0 is raised to 2 first and then halved back to 1. The low bit set after the shift is
    // what keeps small counts from dropping to zero, which would make their symbols impossible to
    // code.
    b.update(0);  // 16383
    EXPECT_EQ(b.freqs, (std::vector<int>{1, 1, 1, 3, 3, 3, 3, 5, (16346 >> 1) | 1}));
    expect_model_consistent(b);

    // Exactly 16382 after an update does not halve.
    AdaptiveModel c(std::vector<int>{16380, 1});
    // The total goes from 16381 to 16382, the largest value a model may keep.
    c.update(1);
    EXPECT_EQ(c.freqs, (std::vector<int>{16380, 2}));
}

TEST(AdaptiveModel, ZeroFrequencySymbolIsSkippedUntilHalving) {
    AdaptiveModel m(std::vector<int>{2, 0, 3});
    int cum, freq;
    // Symbol 1 has an empty range: slots 0 and 1 go to symbol 0, and slots 2..4 go straight to
    // symbol 2. The search has to step over a symbol whose start equals that of the next one.
    for (int slot = 0; slot < 5; ++slot) {
        const int sym = m.find_symbol(slot, cum, freq);
        EXPECT_NE(sym, 1) << slot;
        EXPECT_EQ(sym, slot < 2 ? 0 : 2);
    }
    m.find_symbol(2, cum, freq);
    EXPECT_EQ(cum, 2);
    EXPECT_EQ(freq, 3);
    while (m.total < 16382) m.update(0);
    // The loop above stops at 16382, so this update reaches 16383 and triggers the halving. Zero
    // shifted right is still zero, but the forced low bit turns it into 1, so symbol 1 becomes
    // codable.
    m.update(2);
    EXPECT_EQ(m.freqs[1], 1);
    expect_model_consistent(m);
}

TEST(AdaptiveModel, EmptyAndSingleSymbolModels) {
    AdaptiveModel empty(0);
    // An empty model has total 0, so even slot 0 is out of range.
    EXPECT_EQ(find_symbol_error(empty, 0), "ANS find_symbol: slot out of bounds");

    AdaptiveModel one(1);
    for (int k = 0; k < 5; ++k) one.update(0);
    int cum, freq;
    for (int slot = 0; slot < one.total; ++slot) EXPECT_EQ(one.find_symbol(slot, cum, freq), 0);
}

TEST(AdaptiveModel, TreeStaysConsistentThroughManyUpdates) {
    std::mt19937 rng(7);
    for (int n : {1, 3, 13, 32, 256}) {
        SCOPED_TRACE(n);
        AdaptiveModel m(n);
        std::geometric_distribution<int> skew(0.3);
        // The skew piles counts onto the low symbols, and the modulo folds the long tail back into
        // the alphabet. With n = 1 the same symbol is updated throughout.
        for (int k = 0; k < 40000; ++k) m.update(skew(rng) % n);  // several halvings
        expect_model_consistent(m);
        EXPECT_LE(m.total, 16382);
        for (int slot = 0; slot < m.total; slot += 7) {
            int cum, freq;
            const int sym = m.find_symbol(slot, cum, freq);
            // The start reported by the search must agree with the tree, and the slot must lie in
            // the half-open range [cum, cum + freq). The decoder's state arithmetic relies on
            // both.
            EXPECT_EQ(cum, m._bit_sum(sym));
            EXPECT_LE(cum, slot);
            EXPECT_LT(slot, cum + freq);
        }
    }
}

// ---------------------------------------------------------------- rANS worked examples

TEST(Rans, EmptyStream) {
    ANSStream s;
    // A stream begins with the number of state bytes, then the state itself with its high byte
    // first. With no actions the state is still the default start value 1.
    EXPECT_EQ(s.finalize(), (Bytes{0x01, 0x01}));
    const std::string bytes = bytes_to_string(s.finalize());
    ANSDecoder d(bytes);
    EXPECT_EQ(d.x, 1u);
    // No words follow the state, so the decoder is at the end before it has read a value.
    EXPECT_TRUE(d.at_end());
}

TEST(Rans, OneUniformGroup) {
    ANSStream s;
    s.write_uniform(5, 3);
    const std::string bytes = bytes_to_string(s.finalize());
    // Coding shifts the state left and puts the value in the low bits: (1 << 3) | 5 = 13 = 0x0D.
    // Reading takes the low three bits and shifts back to 1.
    EXPECT_EQ(bytes, std::string("\x01\x0D", 2));
    ANSDecoder d(bytes);
    EXPECT_EQ(d.x, 13u);
    EXPECT_EQ(d.read_uniform(3), 5u);
    EXPECT_EQ(d.x, 1u);
}

TEST(Rans, ZeroWidthGroupsRecordAndReadNothing) {
    ANSStream s;
    // A group of zero or negative width leaves no action behind, even when its value is not zero.
    // The reader must likewise return 0 without touching its state or position, or the two sides
    // would drift apart.
    s.write_uniform(0, 0);
    s.write_uniform(3, -1);
    EXPECT_TRUE(s.actions.empty());
    const std::string bytes("\x01\x0D", 2);
    ANSDecoder d(bytes);
    EXPECT_EQ(d.read_uniform(0), 0u);
    EXPECT_EQ(d.x, 13u);
    EXPECT_EQ(d.ptr, 2u);
}

TEST(Rans, OneAdaptiveSymbol) {
    AdaptiveModel m(4);
    ANSStream s;
    s.write_adaptive(m, 2);
    ASSERT_EQ(s.actions.size(), 1u);
    EXPECT_EQ(s.actions[0].type, ANSAction::ADAPTIVE);
    // The action keeps the statistics from before the model's update, because the decoder has to
    // find the symbol with the counts it knows at that point. The update shows only in m.freqs
    // below.
    EXPECT_EQ(s.actions[0].cum_low, 2);
    EXPECT_EQ(s.actions[0].freq, 1);
    EXPECT_EQ(s.actions[0].total_val, 4);
    EXPECT_EQ(m.freqs, (std::vector<int>{1, 1, 2, 1}));
    // From state 1 the step gives (1 / 1) * 4 + 0 + 2 = 6. Decoding takes 6 % 4 = 2 as the slot,
    // which finds symbol 2 and restores the state to 1.
    EXPECT_EQ(s.finalize(), (Bytes{0x01, 0x06}));

    const std::string bytes = bytes_to_string(s.finalize());
    AdaptiveModel rm(4);
    ANSDecoder d(bytes);
    EXPECT_EQ(d.read_adaptive(rm), 2);
    EXPECT_EQ(d.x, 1u);
    EXPECT_EQ(rm.freqs, m.freqs);
}

TEST(Rans, FourSymbolsWithStartValues) {
    AdaptiveModel m(std::vector<int>{8, 1, 1, 1});
    ANSStream s;
    for (int sym : {0, 0, 3, 1}) s.write_adaptive(m, sym);
    // Symbols are recorded in reading order, and each row reflects the updates before it. After
    // two zeros the counts are 10, 1, 1, 1, so symbol 3 starts at 12 out of 13.
    const Stats want[] = {{0, 8, 11}, {0, 9, 12}, {12, 1, 13}, {10, 1, 14}};
    ASSERT_EQ(s.actions.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ((Stats{s.actions[k].cum_low, s.actions[k].freq, s.actions[k].total_val}), want[k]);
    }
    // Backwards from 1: 24, 324, 432, 594 = 0x0252.
    const Bytes out = s.finalize();
    EXPECT_EQ(out, (Bytes{0x02, 0x02, 0x52}));
    EXPECT_EQ(s.finalize(), out);  // finalize leaves the actions alone

    const std::string bytes = bytes_to_string(out);
    AdaptiveModel rm(std::vector<int>{8, 1, 1, 1});
    ANSDecoder d(bytes);
    for (int sym : {0, 0, 3, 1}) EXPECT_EQ(d.read_adaptive(rm), sym);
    EXPECT_EQ(d.x, 1u);
    EXPECT_TRUE(d.at_end());
}

TEST(Rans, ThreeThirtyBitGroupsEmitOneWord) {
    ANSStream s;
    for (uint32_t v : {1u, 2u, 3u}) s.write_uniform(v, 30);
    bool ok = false;
    const Bytes out = s.finalize(1, &ok);
    EXPECT_TRUE(ok);
    // Coding runs from the last value to the first. After 3 and 2 the state is 2^60 + 3 * 2^30 +
    // 2, which is over the 30-bit limit of 2^63 >> 30 = 2^33. The low word 0xC0000002 is emitted,
    // leaving 2^28, and coding 1 then gives 2^58 + 1.
    EXPECT_EQ(out, (Bytes{0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x02}));

    const std::string bytes = bytes_to_string(out);
    ANSDecoder d(bytes);
    EXPECT_EQ(d.x, (1ull << 58) + 1);
    for (uint32_t v : {1u, 2u, 3u}) EXPECT_EQ(d.read_uniform(30), v);
    EXPECT_EQ(d.x, 1u);
    // One length byte, eight state bytes and one four-byte word.
    EXPECT_EQ(d.ptr, 13u);
}

TEST(Rans, TruncatedStreamStillReads) {
    ANSStream s;
    for (uint32_t v : {1u, 2u, 3u}) s.write_uniform(v, 30);
    // Keeps the length, the full state and one byte of the four-byte word. The first value comes
    // from the state alone, so it is still right; the later reads need only return and reach the
    // end.
    const std::string cut = bytes_to_string(s.finalize()).substr(0, 10);
    ANSDecoder d(cut);
    EXPECT_EQ(d.read_uniform(30), 1u);
    d.read_uniform(30);
    d.read_uniform(30);
    EXPECT_TRUE(d.at_end());
}

TEST(Rans, ReadFromEmptyModelFailsAndChangesNothing) {
    const std::string bytes("\x02\x02\x52", 3);
    // One model has no symbols and the other has symbols without counts; both have total 0. The
    // error must come before the state is divided by that total or any input is consumed.
    for (AdaptiveModel m : {AdaptiveModel(0), AdaptiveModel(std::vector<int>{0, 0})}) {
        ANSDecoder d(bytes);
        const uint64_t x = d.x;
        const size_t ptr = d.ptr;
        try {
            d.read_adaptive(m);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "ANS find_symbol: slot out of bounds");
        }
        EXPECT_EQ(d.x, x);
        EXPECT_EQ(d.ptr, ptr);
        EXPECT_EQ(m.total, 0);
    }
}

TEST(Rans, WriterRejectsWhatTheFormatCannotHold) {
    ANSStream s;
    AdaptiveModel four(4);
    // Symbol 4 is one past the end of a four-symbol model. The checks at the end of this group
    // show that a refused write neither records an action nor updates its model.
    EXPECT_THROW(s.write_adaptive(four, 4), InternalError);
    EXPECT_THROW(s.write_adaptive(four, -1), InternalError);
    AdaptiveModel with_zero(std::vector<int>{2, 0, 3});
    // A symbol of frequency 0 cannot be coded, because the coding step divides the state by the
    // frequency.
    EXPECT_THROW(s.write_adaptive(with_zero, 1), InternalError);
    AdaptiveModel huge(std::vector<int>{65535, 1});  // total 65536 overflows the 16-bit fields
    EXPECT_THROW(s.write_adaptive(huge, 0), InternalError);
    EXPECT_TRUE(s.actions.empty());
    EXPECT_EQ(four.freqs, (std::vector<int>{1, 1, 1, 1}));

    AdaptiveModel edge(std::vector<int>{65534, 1});  // total 65535 still fits
    s.write_adaptive(edge, 1);
    const std::string bytes = bytes_to_string(s.finalize());
    AdaptiveModel redge(std::vector<int>{65534, 1});
    ANSDecoder d(bytes);
    EXPECT_EQ(d.read_adaptive(redge), 1);
    EXPECT_EQ(d.x, 1u);
}

// ---------------------------------------------------------------- start states

TEST(RansStartState, EmptyStreamCarriesTheStartState) {
    ANSStream s;
    for (uint64_t start : {uint64_t{1}, uint64_t{2}, uint64_t{13}, uint64_t{64}}) {
        bool ok = false;
        // With nothing to code, the start state is itself the final state, and these values fit in
        // one byte.
        EXPECT_EQ(s.finalize(start, &ok), (Bytes{0x01, static_cast<uint8_t>(start)}));
        EXPECT_TRUE(ok);
    }
}

namespace {

// A randomized mix of adaptive symbols, plain groups and numbers, recorded
// together with what the reader must see.
struct Op {
    int kind;  // 0 adaptive, 1 uniform, 2 number
    // Index into fresh_models(): 0..4 for adaptive symbols and 5 for numbers. Uniform groups
    // ignore it.
    int model;
    uint32_t val;
    // Width of a uniform group, 1..31; zero for the other kinds.
    int bits;
};

// Writer and reader must each begin with their own untouched set, since coding changes the counts.
// The last model, with 32 symbols, serves the bit lengths of numbers.
std::vector<AdaptiveModel> fresh_models() {
    return {AdaptiveModel(2), AdaptiveModel(16), AdaptiveModel(256), AdaptiveModel(std::vector<int>{8, 1, 1, 1}),
            AdaptiveModel(std::vector<int>{1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1}),
            AdaptiveModel(32)};
}

std::vector<Op> random_ops(uint32_t seed, int count) {
    std::mt19937 rng(seed);
    std::vector<AdaptiveModel> sizes = fresh_models();
    std::vector<Op> ops;
    for (int k = 0; k < count; ++k) {
        Op op{static_cast<int>(rng() % 3), 0, 0, 0};
        if (op.kind == 0) {
            op.model = static_cast<int>(rng() % 5);
            const int n = sizes[op.model].n;
            // Three draws in four are limited to the first three symbols, so the counts become
            // uneven and probable as well as rare symbols get coded.
            op.val = static_cast<uint32_t>(rng() % 4 == 0 ? rng() % n : rng() % std::min(n, 3));
        } else if (op.kind == 1) {
            op.bits = 1 + static_cast<int>(rng() % 31);
            op.val = static_cast<uint32_t>(rng() & ((1ull << op.bits) - 1));
        } else {
            op.model = 5;
            // The random shift spreads the numbers over short and long bit lengths, and the mask
            // keeps them within a non-negative int, as write_number requires.
            op.val = static_cast<uint32_t>(rng() >> (rng() % 32)) & 0x7FFFFFFFu;
        }
        ops.push_back(op);
    }
    return ops;
}

// The models adapt in reading order while the actions are recorded. The backward pass happens
// later in finalize, which uses the stored statistics and not the models, so one recording can be
// finalized from several start states.
ANSStream record(const std::vector<Op>& ops) {
    std::vector<AdaptiveModel> models = fresh_models();
    ANSStream s;
    for (const Op& op : ops) {
        if (op.kind == 0) s.write_adaptive(models[op.model], static_cast<int>(op.val));
        if (op.kind == 1) s.write_uniform(op.val, op.bits);
        if (op.kind == 2) write_number(s, static_cast<int>(op.val), models[op.model]);
    }
    return s;
}

// Number of values read back correctly before the first wrong one.
size_t read_back(const std::string& bytes, const std::vector<Op>& ops, uint64_t* end_state, bool* at_end) {
    std::vector<AdaptiveModel> models = fresh_models();
    ANSDecoder d(bytes);
    size_t good = 0;
    for (const Op& op : ops) {
        uint32_t got = 0;
        if (op.kind == 0) got = static_cast<uint32_t>(d.read_adaptive(models[op.model]));
        if (op.kind == 1) got = d.read_uniform(op.bits);
        if (op.kind == 2) got = static_cast<uint32_t>(read_number(d, models[op.model]));
        // A wrong value also updates the wrong model entry, so anything read after it would mean
        // nothing. The end state and position are still reported.
        if (got != op.val) break;
        ++good;
    }
    *end_state = d.x;
    *at_end = d.at_end();
    return good;
}

}  // namespace

TEST(RansStartState, RandomMixRoundTripsFromSeveralStartStates) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const std::vector<Op> ops = random_ops(seed, 20000);
        const ANSStream s = record(ops);
        int decodable_starts = 0;
        for (uint64_t start : {uint64_t{1}, uint64_t{2}, uint64_t{5}, ans_start_state(1), ans_start_state(63)}) {
            SCOPED_TRACE(start);
            bool ok = false;
            const std::string bytes = bytes_to_string(s.finalize(start, &ok));
            // Some start states may give a stream the decoder cannot follow, and finalize reports
            // that through ok. Those are skipped, but the count below requires at least one usable
            // start, so the test cannot pass without a read-back.
            if (!ok) continue;
            ++decodable_starts;
            uint64_t end_state = 0;
            bool at_end = false;
            EXPECT_EQ(read_back(bytes, ops, &end_state, &at_end), ops.size());
            // Decoding undoes the coding steps in reverse, so after the last value the state must
            // be back at the one the encoder started from.
            EXPECT_EQ(end_state, start);
            EXPECT_TRUE(at_end);
        }
        EXPECT_GT(decodable_starts, 0);
    }
}

// A state placed just above the emission bound of a symbol of probability 1/3
// leaves the state below 2^31 after that step. The step before it emits
// nothing, so the decoder would pull the word one value early; finalize must
// say so, and another start state must avoid it.
TEST(RansStartState, UndecodableTrajectoryIsFlaggedAndAvoided) {
    // Coding backwards from 1, the 31-bit and 30-bit groups build the state
    // 0x2AAAAAAAFFFFFFFF just above (2^63 / 3) * 1 = 0x2AAAAAAAAAAAAAAA.
    constexpr uint64_t target = 0x2AAAAAAAFFFFFFFFull - (1ull << 61);
    // The start state 1 ends up shifted by 31 + 30 = 61 bits, which is why 2^61 was subtracted
    // above. The upper part of the remainder goes into the 31-bit group and the lower 30 bits into
    // the other.
    const uint32_t v31 = static_cast<uint32_t>(target >> 30);
    const uint32_t v30 = static_cast<uint32_t>(target & ((1u << 30) - 1));
    ASSERT_LT(v31, 1u << 31);

    // These are in reading order, so coding starts with v31 and ends with the one-bit group. That
    // last group matters: after the final coding step the decoder pulls no word, so a low state
    // there would do no harm.
    auto write_all = [&](ANSStream& s, AdaptiveModel& m) {
        s.write_uniform(0, 1);
        s.write_adaptive(m, 0);
        s.write_uniform(v30, 30);
        s.write_uniform(v31, 31);
    };
    AdaptiveModel m(std::vector<int>{1, 2});
    ANSStream s;
    write_all(s, m);

    // Starts out true so that the check below proves finalize cleared it.
    bool ok = true;
    const std::string bad = bytes_to_string(s.finalize(1, &ok));
    // The model step emits a word and keeps 0x2AAAAAAA. With frequency 1 of 3 it then codes to
    // 0x2AAAAAAA * 3 = 0x7FFFFFFE, just under 2^31 = 0x80000000.
    EXPECT_FALSE(ok);
    {
        // The flag is not a false alarm: these bytes do not read back.
        AdaptiveModel rm(std::vector<int>{1, 2});
        ANSDecoder d(bad);
        const bool all_right = d.read_uniform(1) == 0 && d.read_adaptive(rm) == 0 && d.read_uniform(30) == v30 &&
                               d.read_uniform(31) == v31 && d.x == 1;
        EXPECT_FALSE(all_right);
    }

    // Starting from 2 adds another 2^61, so the state before the model step is 0x4AAAAAAAFFFFFFFF.
    // The word is still emitted, but 0x4AAAAAAA * 3 = 0xDFFFFFFE stays above 2^31.
    const std::string good = bytes_to_string(s.finalize(2, &ok));
    EXPECT_TRUE(ok);
    AdaptiveModel rm(std::vector<int>{1, 2});
    ANSDecoder d(good);
    EXPECT_EQ(d.read_uniform(1), 0u);
    EXPECT_EQ(d.read_adaptive(rm), 0);
    EXPECT_EQ(d.read_uniform(30), v30);
    EXPECT_EQ(d.read_uniform(31), v31);
    EXPECT_EQ(d.x, 2u);
    EXPECT_TRUE(d.at_end());
}

// ---------------------------------------------------------------- number coding

// The decoder divides its state by a model total through a reciprocal; a
// quotient one off would decode another symbol. Every total the table holds,
// at the states where an error shows first: the multiples of the total and
// the values just below them, across the whole range of states, up to the
// largest state the reciprocal serves and past it (a damaged stream's first
// state may be anything). The compressor's bound of a model step,
// ANS_X_MAX / total, comes from the same reciprocals by shifts alone; one
// off would emit a word at another step.
TEST(Rans, ReciprocalDivisionIsExactForEveryTotal) {
    std::mt19937_64 rng(9);
    constexpr uint64_t TOP = uint64_t{1} << 63;
    for (uint32_t d = 1; d <= RECIPROCAL_TOTALS; ++d) {
        std::vector<uint64_t> states = {0, 1, d - 1, d, ANS_L - 1, ANS_L, TOP - 1, TOP, ~uint64_t{0}};
        for (int k = 0; k < 24; ++k) {
            // A shift by 1 gives states up to 2^63 and a shift by 33 gives states below 2^31.
            // Dividing by d turns the draw into a quotient from which the boundary states are
            // built.
            const uint64_t q = (rng() >> (k % 2 ? 1 : 33)) / d;  // high and low states
            states.push_back(q * d);
            states.push_back(q * d + d - 1);
            // For q = 0 the subtraction would wrap round to the largest 64-bit value instead of
            // landing just below a multiple.
            if (q > 0) states.push_back(q * d - 1);
        }
        // The largest multiple of d below 2^63, where a rounding error in the reciprocal has had
        // the most room to grow.
        const uint64_t last = (TOP - 1) / d * d;
        states.push_back(last);
        states.push_back(last - 1);
        for (uint64_t x : states) ASSERT_EQ(divide_by_total(x, d), x / d) << x << " / " << d;
        // The bound is compared only for totals below RECIPROCAL_TOTALS, while the division above
        // is also checked at that last total.
        if (d < RECIPROCAL_TOTALS) ASSERT_EQ(x_max_unit(d), TOP / d) << d;
    }
}

TEST(NumberCoding, PartsAndRecordedActions) {
    struct Case { int val, bits, rem_bits, rem_val; };
    // A number splits into its bit length and the bits below its leading 1. For example, 1970 has
    // 11 bits and leaves 1970 - 1024 = 946 in 10 bits; 0 and 1 leave no remainder.
    const Case cases[] = {
        {0, 0, 0, 0}, {1, 1, 0, 0}, {5, 3, 2, 1}, {1970, 11, 10, 946},
        {std::numeric_limits<int>::max(), 31, 30, (1 << 30) - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.val);
        int bits = -1, rem_bits = -1, rem_val = -1;
        get_number_parts(c.val, bits, rem_bits, rem_val);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(rem_bits, c.rem_bits);
        EXPECT_EQ(rem_val, c.rem_val);

        AdaptiveModel model(32);
        ANSStream s;
        write_number(s, c.val, model);
        // The bit length goes through the adaptive model and the remainder follows as a plain
        // group, which is left out when it would be empty.
        ASSERT_EQ(s.actions.size(), c.rem_bits > 0 ? 2u : 1u);
        EXPECT_EQ(s.actions[0].type, ANSAction::ADAPTIVE);
        EXPECT_EQ(s.actions[0].cum_low, c.bits);  // fresh model: symbol b starts at b
        EXPECT_EQ(model.freqs[c.bits], 2);
        if (c.rem_bits > 0) {
            EXPECT_EQ(s.actions[1].type, ANSAction::UNIFORM);
            EXPECT_EQ(s.actions[1].bits, c.rem_bits);
            EXPECT_EQ(s.actions[1].val, static_cast<uint32_t>(c.rem_val));
        }

        const std::string bytes = bytes_to_string(s.finalize());
        AdaptiveModel rmodel(32);
        ANSDecoder d(bytes);
        EXPECT_EQ(read_number(d, rmodel), c.val);
        EXPECT_EQ(d.x, 1u);
    }
    int b, rb, rv;
    EXPECT_THROW(get_number_parts(-1, b, rb, rv), InternalError);
}

// ---------------------------------------------------------------- varints

TEST(Varint, Encode) {
    // Seven bits go into each byte, lowest first, and the high bit means that more follow. 300 = 2
    // * 128 + 44 becomes 44 | 0x80 = 0xAC and then 0x02. UINT64_MAX needs ten bytes, since nine
    // hold only 63 bits.
    struct Case { uint64_t val; Bytes bytes; };
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16384, {0x80, 0x80, 0x01}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.val);
        EXPECT_EQ(encode_varint(c.val), c.bytes);
        const std::string data = bytes_to_string(c.bytes);
        size_t ptr = 0;
        EXPECT_EQ(decode_varint(data, ptr), c.val);
        EXPECT_EQ(ptr, data.size());
    }
}

TEST(Varint, Decode) {
    // Decoding starts at ptr_in and leaves the position after the last byte used. When the data
    // stops in the middle of a number, the bits gathered so far are returned and no error is
    // raised.
    struct Case { std::string data; size_t ptr_in; uint64_t val; size_t ptr_out; };
    const Case cases[] = {
        {std::string("\xAC\x02", 2), 2, 0, 2},      // at the end: nothing read
        {std::string(), 0, 0, 0},
        {std::string("\xAC\x02\x05", 3), 0, 300, 2},
        {std::string("\xAC\x02\x05", 3), 2, 5, 3},
        {std::string("\x80", 1), 0, 0, 1},          // runs into the end
        {std::string("\xFF\x81", 2), 0, 0xFF, 2},   // 0x7F | (1 << 7)
    };
    for (const Case& c : cases) {
        size_t ptr = c.ptr_in;
        EXPECT_EQ(decode_varint(c.data, ptr), c.val);
        EXPECT_EQ(ptr, c.ptr_out);
    }
}

// ---------------------------------------------------------------- the codec's fixed-size models

namespace {

// Drives a fixed-size model and an AdaptiveModel with the same start values
// through the same skewed symbol sequence (long enough to halve many times)
// and compares every statistic the coder reads, and symbol search at
// random slots, after every update.
template <class Fast>
void expect_same_as_adaptive(Fast fast, AdaptiveModel reference, uint32_t seed) {
    std::mt19937 rng(seed);
    const int n = reference.n;
    ASSERT_EQ(fast.size(), n);
    for (int step = 0; step < 60000; ++step) {
        const int sym = static_cast<int>(rng() % 4 == 0 ? rng() % n : rng() % std::min(n, 3));
        int cum, freq, total;
        reference.get_stats(sym, cum, freq, total);
        // New streams at each step make actions[0] the action of this step. write_adaptive also
        // updates the model it is given, so both models advance here without a separate call.
        ANSStream fast_out, reference_out;
        fast_out.write_adaptive(fast, sym);
        reference_out.write_adaptive(reference, sym);
        const ANSAction& a = fast_out.actions[0];
        const ANSAction& b = reference_out.actions[0];
        ASSERT_EQ(std::tie(a.cum_low, a.freq, a.total_val), std::tie(b.cum_low, b.freq, b.total_val)) << "step " << step;
        ASSERT_EQ(fast.total(), reference.total);
        if (step % 7 == 0) {
            // Drawn after the update, so the slot is valid for the new total and the search runs
            // on the counts the next step will use.
            const int slot = static_cast<int>(rng() % static_cast<uint32_t>(reference.total));
            int want_cum, want_freq;
            const int want = reference.find_symbol(slot, want_cum, want_freq);
            int got;
            // ByteModel's search also reports the symbol's start, while the cumulative models
            // return only the symbol. The choice is made at compile time because the two calls
            // take different arguments.
            if constexpr (std::is_same_v<Fast, ByteModel>) {
                int got_cum;
                got = fast.find_symbol(slot, got_cum);
                EXPECT_EQ(got_cum, want_cum);
            } else {
                got = fast.find_symbol(slot);
            }
            ASSERT_EQ(got, want) << "slot " << slot << " at step " << step;
        }
    }
}

}  // namespace

TEST(CodecModels, MatchTheAdaptiveModel) {
    const std::vector<int> tag(TAG_START.begin(), TAG_START.end());
    const std::vector<int> local(LOCAL_INDEX_START.begin(), LOCAL_INDEX_START.end());
    // The pairs must begin with equal counts, so the start tables are copied into vectors for the
    // reference model. The models built without a table are matched with ones that start at 1 per
    // symbol.
    expect_same_as_adaptive(CumulativeModel<4>(TAG_START), AdaptiveModel(tag), 1);
    expect_same_as_adaptive(CumulativeModel<16>(LOCAL_INDEX_START), AdaptiveModel(local), 2);
    expect_same_as_adaptive(CumulativeModel<32>(), AdaptiveModel(32), 3);
    expect_same_as_adaptive(ByteModel(), AdaptiveModel(256), 4);
}

namespace {

// The decoder's take_symbol against find_symbol, the bounds and update, at
// every slot (the top symbol's slots included) of a model that has halved.
template <int N>
void expect_take_symbol_matches(const std::array<int, N>& start, uint32_t seed) {
    std::mt19937 rng(seed);
    CumulativeModel<N> model(start);
    // At least two updates in three go to the last symbol, which gives it a wide range of slots to
    // test. 20000 updates are enough to pass the halving limit.
    for (int step = 0; step < 20000; ++step) model.update(static_cast<int>(rng() % 3 == 0 ? rng() % N : N - 1));
    for (int slot = 0; slot < model.total(); ++slot) {
        // Both paths change the model, so each slot starts from new copies of the same prepared
        // state.
        CumulativeModel<N> want = model, got = model;
        const int want_sym = want.find_symbol(slot);
        // The bounds are read before the update because take_symbol must report those the symbol
        // was coded with, not the raised ones.
        const int want_cum = want.cum[want_sym], want_freq = want.freq(want_sym);
        want.update(want_sym);
        int got_cum, got_freq;
        ASSERT_EQ(got.take_symbol(slot, got_cum, got_freq), want_sym) << "N " << N << " slot " << slot;
        ASSERT_EQ(std::tie(got_cum, got_freq), std::tie(want_cum, want_freq)) << "N " << N << " slot " << slot;
        // Comparing the whole table, and not just the symbol's entry, shows that the combined call
        // leaves the same counts as a separate update.
        ASSERT_EQ(got.cum, want.cum) << "N " << N << " slot " << slot;
    }
}

}  // namespace

TEST(CodecModels, TakeSymbolIsSearchThenUpdate) {
    expect_take_symbol_matches<3>(SPACING_START, 6);
    expect_take_symbol_matches<4>(TAG_START, 7);
    expect_take_symbol_matches<16>(LOCAL_INDEX_START, 8);
    std::array<int, 32> ones;
    ones.fill(1);
    expect_take_symbol_matches<32>(ones, 9);
}

TEST(CodecModels, DecoderReadsWhatTheFixedModelsWrote) {
    std::mt19937 rng(5);
    CumulativeModel<32> bits;
    ByteModel bytes;
    ANSStream s;
    std::vector<int> values;
    // Numbers and bytes alternate in one stream, each with its own model. The reader must follow
    // the same order, which is why it walks the values in pairs.
    for (int k = 0; k < 5000; ++k) {
        values.push_back(static_cast<int>(rng() % 2000));
        write_number(s, values.back(), bits);
        values.push_back(static_cast<int>(rng() % 256));
        s.write_adaptive(bytes, values.back());
    }
    const std::string data = testutil::bytes_to_string(s.finalize());
    CumulativeModel<32> rbits;
    ByteModel rbytes;
    ANSDecoder d(data);
    for (size_t k = 0; k < values.size(); k += 2) {
        ASSERT_EQ(read_number(d, rbits), values[k]);
        ASSERT_EQ(d.read_adaptive(rbytes), values[k + 1]);
    }
    EXPECT_TRUE(d.at_end());
    EXPECT_EQ(d.x, 1u);
}
