// The context method's repeat search (longest_run) hashes each step's first
// four tokens into one bucket per run. Checked against a direct search over
// every earlier step: the newest max_chain steps whose four tokens are the
// same, within the window, newest first, a candidate kept only when
// strictly longer, stopping at good_enough. When two runs of a stream share
// a bucket, one loses its older steps: then the search may find less, but
// never a run that is not there.
#include <gtest/gtest.h>

#include <random>
#include <map>
#include <set>
#include <vector>

#include "lz.h"

using namespace tessik;

namespace {

struct Settings {
    int window, chain, good_enough;
};

// Every earlier step by its first four tokens, newest last.
using Steps = std::map<std::vector<TokenKey>, std::vector<int>>;

MatchResult direct_run(const std::vector<TokenKey>& keys, int i, const Settings& s, Steps& steps) {
    const int n = static_cast<int>(keys.size());
    const int run = RunChains::RUN;
    if (n - i < run) return {0, 0};
    std::vector<int>& same = steps[std::vector<TokenKey>(keys.begin() + i, keys.begin() + i + run)];
    int best_len = 0, best_dist = 0;
    int tries = s.chain;
    for (auto j = same.rbegin(); j != same.rend() && *j >= i - s.window && tries > 0; ++j, --tries) {
        const int limit = std::min(n - i, i - *j);
        int length = 0;
        while (length < limit && keys[*j + length] == keys[i + length]) ++length;
        if (length >= run && length > best_len) {
            best_len = length;
            best_dist = i - *j;
            if (best_len >= s.good_enough) break;
        }
    }
    same.push_back(i);
    return {best_dist, best_len};
}

// True when no two distinct runs of four tokens fall in one bucket.
bool buckets_apart(const std::vector<TokenKey>& keys, const RunChains& chains) {
    std::set<std::vector<TokenKey>> runs;
    for (size_t i = 0; i + RunChains::RUN <= keys.size(); ++i)
        runs.insert(std::vector<TokenKey>(keys.begin() + i, keys.begin() + i + RunChains::RUN));
    std::set<size_t> buckets;
    for (const auto& run : runs) buckets.insert(RunChains::hash_of(run.data()) & (chains.buckets.size() - 1));
    return buckets.size() == runs.size();
}

std::vector<TokenKey> random_stream(size_t n, uint32_t alphabet, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<TokenKey> keys(n);
    for (TokenKey& k : keys) k = rng() % alphabet;
    return keys;
}

// Phrases of a small set repeated in random order: long repeats at many
// distances, few distinct runs.
std::vector<TokenKey> repetitive_stream(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<TokenKey>> phrases;
    for (int p = 0; p < 4; ++p) {
        std::vector<TokenKey> phrase(1 + rng() % 30);
        for (TokenKey& k : phrase) k = rng() % 12;
        phrases.push_back(phrase);
    }
    std::vector<TokenKey> keys;
    while (keys.size() < n) {
        const auto& phrase = phrases[rng() % phrases.size()];
        keys.insert(keys.end(), phrase.begin(), phrase.end());
    }
    keys.resize(n);
    return keys;
}

// Checks every position; returns whether the search had to equal the
// direct one (no two runs in one bucket).
bool check_stream(const std::vector<TokenKey>& keys, const Settings& s) {
    RunChains chains(keys.size());
    const bool exact = buckets_apart(keys, chains);
    Steps steps;
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
        const MatchResult got = longest_run(keys, i, chains, s.window, s.chain, s.good_enough);
        const MatchResult want = direct_run(keys, i, s, steps);
        if (exact) {
            EXPECT_EQ(got.length, want.length) << "at " << i;
            EXPECT_EQ(got.dist, want.dist) << "at " << i;
            if (got.length != want.length || got.dist != want.dist) return exact;
            continue;
        }
        EXPECT_LE(got.length, want.length) << "at " << i;
        if (got.length == 0) continue;
        EXPECT_GE(got.length, RunChains::RUN);
        EXPECT_GE(got.dist, got.length) << "the source must end before " << i;
        EXPECT_LE(got.dist, s.window);
        EXPECT_LE(i + got.length, static_cast<int>(keys.size()));
        for (int k = 0; k < got.length; ++k)
            if (keys[i - got.dist + k] != keys[i + k]) {
                ADD_FAILURE() << "not a repeat at " << i;
                return exact;
            }
    }
    return exact;
}

const Settings SETTINGS[] = {
    {1 << 22, 16, 64},  // the method's own
    {60, 4, 8},         // a short window and chain, an early stop
    {5000, 1, 1000},    // the newest step only
};

}  // namespace

TEST(ContextRepeatSearch, RepetitiveStreamsMatchDirectSearch) {
    for (const Settings& s : SETTINGS)
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(seed);
            EXPECT_TRUE(check_stream(repetitive_stream(30000, seed), s)) << "pick streams whose runs do not collide";
        }
}

// Over two or three symbols every run repeats within a few tokens; over 40
// most runs are new and some share a bucket.
TEST(ContextRepeatSearch, RandomStreamsFindOnlyRealRepeats) {
    int exact = 0;
    for (const Settings& s : SETTINGS)
        for (uint32_t alphabet : {2u, 3u, 5u, 40u}) {
            SCOPED_TRACE(alphabet);
            exact += check_stream(random_stream(2500, alphabet, alphabet * 7 + 1), s);
        }
    EXPECT_GE(exact, 3) << "the two-symbol streams at least are compared exactly";
}

TEST(ContextRepeatSearch, ShortStreams) {
    // Fewer tokens than one run, exactly one run, a run repeated once.
    using Keys = std::vector<TokenKey>;
    for (const Keys& keys : {Keys{}, Keys{1, 2, 3}, Keys{1, 2, 3, 4}, Keys{1, 2, 3, 4, 1, 2, 3, 4}, Keys(9, 7)})
        check_stream(keys, SETTINGS[0]);
    // Twelve equal tokens: at position 8 a source must end before it, so the
    // longest run is the four tokens from four back.
    std::vector<TokenKey> same(12, 5);
    RunChains chains(same.size());
    for (int i = 0; i < 8; ++i) longest_run(same, i, chains, 1 << 22, 16, 64);
    const MatchResult m = longest_run(same, 8, chains, 1 << 22, 16, 64);
    EXPECT_EQ(m.length, 4);
    EXPECT_EQ(m.dist, 4);
}
