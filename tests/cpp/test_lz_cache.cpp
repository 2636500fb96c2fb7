// Token-repeat cache: interning of tokens and the search for earlier runs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lz.h"

using namespace tessik;

namespace {

constexpr int WINDOW = 2000000;
constexpr int CHAIN = 128;
constexpr int GOOD_ENOUGH = 32;

using Result = std::optional<std::pair<int, int>>;  // (dist, length)

Result as_pair(const std::optional<MatchResult>& m) {
    if (!m) return std::nullopt;
    return std::make_pair(m->dist, m->length);
}

// The keys of a token list, with word ids assigned as the tokenizer does.
InternedTokens intern_tokens(const std::vector<TokenView>& views) {
    TokenizedView tv;
    ViewInterner words;
    for (const TokenView& t : views) {
        bool added;
        tv.word_ids.push_back(intern(words, t.first, added));
    }
    tv.tokens = views;
    tv.words = std::move(words.items);
    return intern_tokens(tv);
}

// Token strings stay alive for the views.
struct Text {
    std::vector<std::pair<std::string, std::string>> owned;
    std::vector<TokenView> views;
    InternedTokens interned;

    explicit Text(std::vector<std::pair<std::string, std::string>> tokens) : owned(std::move(tokens)) {
        for (const auto& [w, sp] : owned) views.emplace_back(w, sp);
        interned = intern_tokens(views);
    }
};

// Calls the search the way the compressor does: once per coding step, and a
// copy skips the positions it covers. Returns the result at every step start.
std::map<int, Result> compressor_steps(const Text& t, int window = WINDOW, int good_enough = GOOD_ENOUGH) {
    LZCache cache;
    std::map<int, Result> steps;
    const int n = static_cast<int>(t.views.size());
    for (int i = 0; i < n;) {
        const auto m = find_best_token_match(t.interned, i, cache, window, CHAIN, good_enough);
        steps[i] = as_pair(m);
        if (m) {
            EXPECT_GE(m->dist, m->length) << "copy overlaps its source at " << i;
            EXPECT_LE(i + m->length, n);
            i += m->length;
        } else {
            ++i;
        }
    }
    return steps;
}

std::vector<std::pair<std::string, std::string>> repeat(const std::string& w, const std::string& sp, int n) {
    return std::vector<std::pair<std::string, std::string>>(static_cast<size_t>(n), {w, sp});
}

}  // namespace

TEST(InternTokens, KeysAreEqualExactlyWhenWordAndSpacingAre) {
    // clang-format off
    const Text t({{"a", ""}, {"a", " "}, {"a", "  "}, {"a", "\n"}, {"b", " "}, {"A", " "}, {"a", " "},
                  {"", " "}, {"", ""}, {"a", "  "}, {" ", ""}});
    // clang-format on
    ASSERT_EQ(t.interned.keys.size(), t.views.size());
    for (size_t i = 0; i < t.views.size(); ++i)
        for (size_t j = 0; j < t.views.size(); ++j)
            EXPECT_EQ(t.interned.keys[i] == t.interned.keys[j], t.views[i] == t.views[j]) << i << " " << j;
    for (size_t i = 0; i < t.views.size(); ++i) {
        EXPECT_EQ(t.interned.words[t.interned.word_id(i)], t.views[i].first);
        EXPECT_EQ(t.interned.spacings[t.interned.spacing_id(i)], t.views[i].second);
    }
}

TEST(LzCache, SearchExamples) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> tokens;
        std::map<int, Result> steps;
    };
    using P = std::pair<int, int>;
    // clang-format off
    const Case cases[] = {
        {"first occurrence", {{"a", " "}, {"b", ""}}, {{0, std::nullopt}, {1, std::nullopt}}},
        {"same word and spacing", {{"x", " "}, {"y", " "}, {"x", " "}, {"y", ""}},
         {{0, std::nullopt}, {1, std::nullopt}, {2, P{2, 1}}, {3, std::nullopt}}},
        {"different spacing everywhere", {{"x", "\n"}, {"x", " "}, {"x", ""}},
         {{0, std::nullopt}, {1, std::nullopt}, {2, std::nullopt}}},
        {"case-sensitive words", {{"Dog", " "}, {"dog", " "}, {"DOG", " "}},
         {{0, std::nullopt}, {1, std::nullopt}, {2, std::nullopt}}},
        // Eight equal tokens: 0 nothing, 1 -> (1,1), 2 -> (2,2) from the older
        // position, 4 -> (4,4); runs grow and never overlap their source.
        {"eight equal tokens", repeat("la", " ", 8),
         {{0, std::nullopt}, {1, P{1, 1}}, {2, P{2, 2}}, {4, P{4, 4}}}},
        // The run at 4 could go on but the text ends.
        {"run reaches the last token", {{"a", " "}, {"b", " "}, {"a", " "}, {"b", " "}, {"a", " "}, {"b", " "}},
         {{0, std::nullopt}, {1, std::nullopt}, {2, P{2, 2}}, {4, P{2, 2}}}},
        // At 4 both earlier a's give a run of 1: the newer one wins.
        {"tie goes to the newer", {{"a", " "}, {"b", " "}, {"a", " "}, {"b", " "}, {"a", " "}, {"c", " "}},
         {{0, std::nullopt}, {1, std::nullopt}, {2, P{2, 2}}, {4, P{2, 1}}, {5, std::nullopt}}},
        // The older candidate gives the longer run.
        {"longest run wins", {{"a", " "}, {"b", " "}, {"c", " "}, {"a", " "}, {"b", " "}, {"x", " "},
                               {"a", " "}, {"b", " "}, {"c", " "}},
         {{0, std::nullopt}, {1, std::nullopt}, {2, std::nullopt}, {3, P{3, 2}}, {5, std::nullopt},
          {6, P{6, 3}}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compressor_steps(Text(c.tokens)), c.steps);
    }
}

TEST(LzCache, LongRunsStopAtGoodEnoughAndTheWindow) {
    // 100 equal tokens give steps at 0, 1, 2, 4, ..., 32, 64. At 64 the newest
    // candidate (32) already gives 32 tokens, which ends the search; without
    // that threshold the older position 16 gives the 36 tokens left.
    const Text same(repeat("w", " ", 100));
    EXPECT_EQ(compressor_steps(same).at(64), (Result{{32, 32}}));
    EXPECT_EQ(compressor_steps(same, WINDOW, 1000).at(64), (Result{{48, 36}}));

    // a b c Z a b Q a b c: at 7 the newer candidate (4) gives 2, the older (0) 3.
    // clang-format off
    const Text t({{"a", " "}, {"b", " "}, {"c", " "}, {"Z", " "}, {"a", " "}, {"b", " "}, {"Q", " "},
                  {"a", " "}, {"b", " "}, {"c", " "}});
    // clang-format on
    EXPECT_EQ(compressor_steps(t).at(7), (Result{{7, 3}}));
    EXPECT_EQ(compressor_steps(t, WINDOW, 2).at(7), (Result{{3, 2}}));  // 2 is good enough: stop at 4
    EXPECT_EQ(compressor_steps(t, 3).at(7), (Result{{3, 2}}));  // position 0 is outside the window
    EXPECT_EQ(compressor_steps(t, 2).at(7), std::nullopt);      // so is position 4
}

TEST(LzCache, KeepsThe128NewestPositionsOfAWord) {
    // 129 steps start with the word w, each with its own spacing, so nothing
    // matches; step 129 then repeats token 0 or token 1.
    for (int repeated : {0, 1}) {
        SCOPED_TRACE(repeated);
        std::vector<std::pair<std::string, std::string>> tokens;
        for (int k = 0; k < 129; ++k) tokens.push_back({"w", std::string(static_cast<size_t>(k + 1), ' ')});
        tokens.push_back(tokens[static_cast<size_t>(repeated)]);
        const std::map<int, Result> steps = compressor_steps(Text(tokens));
        for (int k = 0; k < 129; ++k) ASSERT_EQ(steps.at(k), std::nullopt) << k;
        // Position 0 was dropped when 128 was stored; position 1 is still there.
        EXPECT_EQ(steps.at(129), (repeated == 0 ? Result{} : Result{{128, 1}}));
    }
    // The same limit for a run of two tokens: "w x" at 0, then 127 or 128
    // more steps that start with w, then "w x" again.
    for (int fillers : {127, 128}) {
        SCOPED_TRACE(fillers);
        std::vector<std::pair<std::string, std::string>> tokens = {{"w", "\n"}, {"x", " "}};
        for (int k = 0; k < fillers; ++k) tokens.push_back({"w", std::string(static_cast<size_t>(k + 1), ' ')});
        tokens.push_back(tokens[0]);
        tokens.push_back(tokens[1]);
        const int at = 2 + fillers;
        EXPECT_EQ(compressor_steps(Text(tokens)).at(at), (fillers == 127 ? Result{{at, 2}} : Result{}));
    }
}
