// The compressor's repeat search chains positions by token pairs instead of
// walking every stored position of a word. This checks it against a direct
// implementation of the rule it must follow: per word, a queue of the 128
// newest coding-step positions (window-trimmed), visited newest first, a
// candidate kept only when strictly longer, stopping at 32 tokens or more.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "lz.h"

using namespace tessik;

namespace {

struct ReferenceCache {
    std::unordered_map<uint32_t, std::deque<int>> positions;
};

std::optional<MatchResult> reference_match(const InternedTokens& interned, int cur, ReferenceCache& cache,
                                           int max_window, int max_chain, int good_enough_len) {
    const std::vector<TokenKey>& tokens = interned.keys;
    const uint32_t word = interned.word_id(cur);
    int best_len = 0, best_dist = 0;
    const int start_search = std::max(0, cur - max_window);
    auto it = cache.positions.find(word);
    if (it != cache.positions.end()) {
        std::deque<int>& q = it->second;
        while (!q.empty() && q.front() < start_search) q.pop_front();
        const int max_possible = static_cast<int>(tokens.size()) - cur;
        int examined = 0;
        for (auto p = q.rbegin(); p != q.rend() && examined < max_chain; ++p, ++examined) {
            const int j = *p;
            int length = 0;
            while (length < max_possible && j + length < cur && tokens[j + length] == tokens[cur + length]) ++length;
            if (length > best_len) {
                best_len = length;
                best_dist = cur - j;
                if (best_len >= good_enough_len) break;
            }
        }
    }
    std::deque<int>& q = cache.positions[word];
    q.push_back(cur);
    if (static_cast<int>(q.size()) > 128) q.pop_front();
    if (best_len > 0) return MatchResult{best_dist, best_len};
    return std::nullopt;
}

// Tokens given as (word id, spacing id) pairs.
InternedTokens keys_of(const std::vector<TokenForm>& forms) {
    InternedTokens tokens;
    FormInterner interner;
    for (const TokenForm& f : forms) tokens.keys.push_back(interner.key(f.word, f.spacing));
    tokens.forms = std::move(interner.forms);
    return tokens;
}

// Walks the tokens the way the compressor does (skipping the positions
// inside a copy) with both searches and compares every answer.
void expect_same_matches(const std::vector<TokenForm>& forms, int max_window) {
    const InternedTokens tokens = keys_of(forms);
    LZCache fast;
    ReferenceCache ref;
    int i = 0;
    const int n = static_cast<int>(tokens.keys.size());
    while (i < n) {
        const auto a = find_best_token_match(tokens, i, fast, max_window, 128, 32);
        const auto b = reference_match(tokens, i, ref, max_window, 128, 32);
        ASSERT_EQ(a.has_value(), b.has_value()) << "at " << i;
        if (a) {
            ASSERT_EQ(a->dist, b->dist) << "at " << i;
            ASSERT_EQ(a->length, b->length) << "at " << i;
            i += a->length;
        } else {
            ++i;
        }
    }
}

TEST(LzReference, RandomTokenStreamsMatchTheDirectSearch) {
    std::mt19937_64 rng(12345);
    // Few words and spacings make long repeats, many words make few.
    for (int words : {2, 3, 5, 20, 300}) {
        for (int spacings : {1, 2, 4, 9}) {
            std::vector<TokenForm> tokens(5000);
            std::geometric_distribution<int> pick(3.0 / words);
            // Spacing ids past 1 take the interner's hash table.
            for (TokenForm& t : tokens)
                t = {static_cast<uint32_t>(pick(rng) % words), static_cast<uint32_t>(rng() % spacings)};
            expect_same_matches(tokens, 2000000);
            expect_same_matches(tokens, 50);  // a small window exercises trimming
        }
    }
}

TEST(LzReference, PeriodicStreamsWithManyCandidates) {
    // One word dominating: chains far longer than 128 positions.
    std::vector<TokenForm> tokens;
    std::mt19937_64 rng(7);
    for (int k = 0; k < 20000; ++k) {
        const uint32_t word = (k % 2 == 0) ? 0 : static_cast<uint32_t>(1 + rng() % 40);
        tokens.push_back({word, 0});
    }
    expect_same_matches(tokens, 2000000);
    expect_same_matches(tokens, 300);
}

}  // namespace

namespace {

TEST(LzReference, LongStreamsWhosePairsShareBuckets) {
    // Hundreds of thousands of tokens over thousands of words: many distinct
    // pairs per bucket, and the links' spare bits, which tell pairs and the
    // tokens after them apart, get few and collide often.
    std::mt19937_64 rng(99);
    for (int words : {3000, 40000}) {
        std::vector<TokenForm> tokens(300000);
        std::geometric_distribution<int> pick(40.0 / words);
        for (TokenForm& t : tokens)
            t = {static_cast<uint32_t>(pick(rng) % words), static_cast<uint32_t>(rng() % 8 == 0 ? 2 : 1)};
        expect_same_matches(tokens, 2000000);
        expect_same_matches(tokens, 5000);
    }
}

}  // namespace
