// Parse for levels 2 to 9: fixed-point costs and the candidate runs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "parse.h"

using namespace tessik;

namespace {

TEST(Log2Fixed, WithinOneStepOfTheTrueLogarithmAndNeverDecreasing) {
    int32_t previous = -1;
    for (uint32_t x = 1; x < 70000; ++x) {
        const int32_t got = log2_fixed(x);
        const double want = std::log2(static_cast<double>(x)) * 65536.0;
        ASSERT_LE(std::abs(got - want), 2.0) << "x = " << x;
        ASSERT_GE(got, previous) << "x = " << x;
        previous = got;
    }
    EXPECT_EQ(log2_fixed(1), 0);
    EXPECT_EQ(log2_fixed(1u << 30), 30 << COST_SHIFT);
}

TEST(NumberCost, BitLengthSymbolPlusPlainBits) {
    int32_t bits[32];
    for (int b = 0; b < 32; ++b) bits[b] = (b + 1) * 1000;
    EXPECT_EQ(number_cost(bits, 0), 1000);
    EXPECT_EQ(number_cost(bits, 1), 2000);
    EXPECT_EQ(number_cost(bits, 5), 4000 + (2 << COST_SHIFT));  // 101: length 3, two plain bits
}

// The runs at `pos` by trying every earlier position, newest first, and
// keeping each strictly longer one; sources end before `pos`.
std::vector<Candidate> staircase(const std::vector<TokenKey>& keys, int pos) {
    std::vector<Candidate> out;
    const int n = static_cast<int>(keys.size());
    int best = 0;
    for (int j = pos - 1; j >= 0; --j) {
        const int limit = std::min(n - pos, pos - j);
        int length = 0;
        while (length < limit && keys[j + length] == keys[pos + length]) ++length;
        if (length > best) {
            best = length;
            out.push_back({length, pos - j});
        }
    }
    return out;
}

TEST(FindCandidates, MatchesTryingEveryEarlierPosition) {
    std::mt19937 rng(7);
    for (int alphabet : {2, 3, 8}) {
        std::vector<TokenKey> keys(400);
        for (TokenKey& k : keys) k = static_cast<TokenKey>(rng() % (2 * alphabet));
        // Every position, then every third: the parse skips the positions a copy covers.
        for (int stride : {1, 3}) {
            RepeatIndex index = build_repeat_index(keys);
            std::vector<Candidate> got;
            for (int pos = 0; pos < static_cast<int>(keys.size()); pos += stride) {
                find_candidates(keys, index, pos, 1 << 20, 1 << 20, got);
                const std::vector<Candidate> want = staircase(keys, pos);
                ASSERT_EQ(got.size(), want.size()) << "alphabet " << alphabet << ", position " << pos;
                for (size_t k = 0; k < want.size(); ++k) {
                    EXPECT_EQ(got[k].length, want[k].length) << "position " << pos;
                    EXPECT_EQ(got[k].dist, want[k].dist) << "position " << pos;
                }
            }
        }
    }
}

TEST(FindCandidates, ReachesTheNiceLengthInARepeatedTokenWithTheShortestChain) {
    // One token repeated: every run is limited by its own distance, so each
    // older position gives one token more; only positions that give nothing
    // longer count towards the chain.
    const std::vector<TokenKey> keys(100, TokenKey{5});
    RepeatIndex index = build_repeat_index(keys);
    std::vector<Candidate> got;
    find_candidates(keys, index, 0, 1 << 20, 8, got);
    EXPECT_TRUE(got.empty());
    find_candidates(keys, index, 60, 1, 8, got);
    ASSERT_FALSE(got.empty());
    EXPECT_GE(got.back().length, 8);
    for (const Candidate& c : got) EXPECT_LE(c.length, c.dist);
}

TEST(LevelSettings, RefusesLevelsOutsideOneToNine) {
    EXPECT_THROW(level_settings(0), std::invalid_argument);
    EXPECT_THROW(level_settings(10), std::invalid_argument);
    for (int level = 2; level <= MAX_LEVEL; ++level) {
        const LevelSettings s = level_settings(level);
        EXPECT_GT(s.max_chain, 0);
        EXPECT_GT(s.window, 0);
    }
}

}  // namespace
