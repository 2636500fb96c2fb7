// Router: prediction and adaptation, the state file, and training.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"
#include "router.h"
#include "test_util.h"

using namespace tessik;

using testutil::StreamCapture;
using testutil::TempDir;
using Row = std::vector<int>;

namespace {

// Returns a fresh matrix by value, so a caller can change its copy and still compare with another
// call's result.
TransitionMatrix ones() { return TransitionMatrix(32, std::vector<Row>(32, Row(32, 1))); }

int row_sum(const Row& r) { return std::accumulate(r.begin(), r.end(), 0); }

// A 32 x 32 x 32 matrix of ones with one context row replaced.
TransitionMatrix with_row(int prev2, int prev1, const Row& row) {
    // The row replaces the whole vector at that context and the other 1023 rows stay at ones, so a
    // test's expected result can depend on this one row alone.
    TransitionMatrix m = ones();
    m[prev2][prev1] = row;
    return m;
}

// One prediction, and one update, through the engine's RouterState over the
// matrix's router.
int predict_next_expert(int prev2, int prev1, const TransitionMatrix& m) {
    // The router is a named local so that it outlives the state built over it, which goes on
    // reading the rows it has not changed itself.
    const Router router = make_router(m);
    return RouterState(router).predict(prev2, prev1);
}

// Takes the matrix as both input and output: its counts go into a new router, a new state applies
// one update, and to_matrix brings all the counts back. Calls can therefore be chained, each
// starting from the counts the last one left, scaled or not.
void update_transition_matrix(int prev2, int prev1, int actual, TransitionMatrix& m) {
    const Router router = make_router(m);
    RouterState state(router);
    state.update(prev2, prev1, actual);
    m = state.to_matrix();
}

// Sends text through a real file, because load_router takes a path. Exceptions from the load pass
// straight to the caller, which the out-of-range test relies on.
TransitionMatrix load_text(const std::string& text) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    testutil::write_file(path, text);
    std::vector<std::string> messages;
    TransitionMatrix m = load_router(path, 32, &messages);
    EXPECT_TRUE(messages.empty());  // no warning when the file opens
    return m;
}

}  // namespace

// ---------------------------------------------------------------- prediction

TEST(RouterPredict, Examples) {
    // With all counts equal, the place prev1 already holds the maximum, so the prediction is that
    // the last expert repeats.
    for (int prev1 = 0; prev1 < 32; ++prev1) EXPECT_EQ(predict_next_expert(3, prev1, ones()), prev1);

    Row r(32, 1);
    // The maximum 9 stands at places 1 and 2. With prev1 = 2 the answer is 2, while prev1 = 3
    // holds only 2 and gets the first maximum, 1.
    r[0] = 5, r[1] = 9, r[2] = 9, r[3] = 2;
    struct Case { Row row; int prev1, want; };
    Row tie(32, 1);
    tie[4] = 7, tie[10] = 7;
    const Case cases[] = {
        {r, 2, 2},          // the maximum sits at prev1's place
        {r, 3, 1},          // otherwise the first place holding the maximum
        {r, 0, 1},
        {tie, 10, 10},      // tie with a smaller index: prev1 wins
        {tie, 4, 4},
        {tie, 5, 4},
        {Row(32, 0), 17, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prev1);
        // The row must sit at the same context that is asked for, (1, prev1); elsewhere the
        // prediction would read a row of ones and return prev1.
        EXPECT_EQ(predict_next_expert(1, c.prev1, with_row(1, c.prev1, c.row)), c.want);
    }
}

// ---------------------------------------------------------------- adaptation

TEST(RouterUpdate, CountsAndScalesAboveTheThreshold) {
    // 1023 in all: the next update reaches 1024 and stays; the one after scales.
    Row r(32, 1);
    // 992 and 31 ones make 1023, one short of the limit.
    r[5] = 992;
    TransitionMatrix m = with_row(2, 3, r);
    update_transition_matrix(2, 3, 0, m);
    Row want = r;
    want[0] = 2;
    EXPECT_EQ(m[2][3], want);
    EXPECT_EQ(row_sum(m[2][3]), 1024);
    // Expert 0 goes from 2 to 3 and the row to 1025, the first total above 1024, so the whole row
    // is scaled by 0.9 with fractions dropped.
    update_transition_matrix(2, 3, 0, m);
    // The untouched ones stay at 1: 0.9 would truncate to 0, and scaling keeps each count at 1 or
    // more.
    Row scaled(32, 1);
    scaled[0] = 2;  // 3 * 0.9
    scaled[5] = 892;  // 992 * 0.9 = 892.8
    EXPECT_EQ(m[2][3], scaled);

    // Other rows are never touched.
    const TransitionMatrix untouched = ones();
    for (int a = 0; a < 32; ++a)
        for (int b = 0; b < 32; ++b)
            if (a != 2 || b != 3) {
                ASSERT_EQ(m[a][b], untouched[a][b]);
            }
}

// Each case is one update of a row at or above the limit: the count is raised first, then the row
// is scaled, so the raised count is scaled too.
TEST(RouterUpdate, ScalingExamples) {
    struct Case { Row row; int actual; Row want; };
    Row r993(32, 1);
    // 993 and 31 ones make exactly 1024. The update gives 994 and a total of 1025, and 994 * 0.9 =
    // 894.6 is cut to 894.
    r993[0] = 993;
    Row r894(32, 1);
    r894[0] = 894;
    // Scaling also lifts counts that were 0 to 1, so after it no expert in the row is left at
    // zero.
    Row zeros(32, 0);
    zeros[7] = 1024;
    Row zeros_scaled(32, 1);
    zeros_scaled[7] = 922;  // 1025 * 0.9 = 922.5
    Row big(32, 1);
    big[0] = 5000;  // a loaded row above the limit is scaled once per update
    Row big_scaled(32, 1);
    // The scaled row still adds up to 4531, far above 1024, which shows that one update does not
    // repeat the scaling until the row fits.
    big_scaled[0] = 4500;
    big_scaled[1] = 1;  // 2 * 0.9 = 1.8
    const Case cases[] = {
        {r993, 0, r894},
        {zeros, 7, zeros_scaled},
        {big, 1, big_scaled},
    };
    for (const Case& c : cases) {
        TransitionMatrix m = with_row(0, 0, c.row);
        update_transition_matrix(0, 0, c.actual, m);
        EXPECT_EQ(m[0][0], c.want);
    }
    TransitionMatrix m = with_row(0, 0, r993);
    update_transition_matrix(0, 0, 0, m);
    // 894 and 31 ones: the row drops about a tenth below the limit, so it takes another 100
    // updates before it is scaled again.
    EXPECT_EQ(row_sum(m[0][0]), 925);
}

// A call's state copies the rows it changes: the shared router, and other
// states over it, keep predicting from the counts it was built with, while
// the state itself follows every update (here 40 more for expert 9 than for
// the expert the row started with).
TEST(RouterState, UpdatesStayInTheirState) {
    const Router router = make_router(ones());
    RouterState busy(router), fresh(router);
    // The row grows from 32 to 72 in all, well under the limit, so no scaling disturbs the count
    // of 1 + 40 = 41 expected below.
    for (int k = 0; k < 40; ++k) busy.update(4, 5, 9);
    EXPECT_EQ(busy.predict(4, 5), 9);
    EXPECT_EQ(fresh.predict(4, 5), 5);
    // A state made after the updates still sees only ones, so nothing was written through to the
    // router.
    EXPECT_EQ(RouterState(router).to_matrix(), ones());
    TransitionMatrix want = ones();
    want[4][5][9] = 41;
    EXPECT_EQ(busy.to_matrix(), want);
    // 31 outer blocks instead of 32: a matrix of the wrong shape is refused when the router is
    // built.
    EXPECT_THROW(make_router(TransitionMatrix(31, std::vector<Row>(32, Row(32, 1)))), std::invalid_argument);
}

// ---------------------------------------------------------------- state file

TEST(RouterState, ScannerForms) {
    // The scanner follows bracket depth and is not a strict JSON reader. Digits count from the
    // third level down, and deeper brackets add to the same row; the 7 at the second level is
    // dropped. A minus holds only directly before a digit, so "- 4" reads as 4, and "1.5" as 1 and
    // 5. A block is kept once its own bracket closes, even if the outer one never does.
    struct Case { std::string text; TransitionMatrix want; };
    const Case cases[] = {
        {"[[[1,2],[3,4]]]", {{{1, 2}, {3, 4}}}},
        {"[\n  [ [1, 2],\n    [3, 4] ]\n]\n", {{{1, 2}, {3, 4}}}},
        {"[[[-5,7]]]", {{{-5, 7}}}},
        {"[[[1.5]]]", {{{1, 5}}}},
        {"[[[1,[2,3],4]]]", {{{1, 2, 3, 4}}}},
        {"[[7,[1]]]", {{{1}}}},
        {"[[[1]]", {{{1}}}},
        {"[[[1]", {}},
        {"", {}},
        {"[[[+3,- 4,-x,1e2]]]", {{{3, 4, 1, 2}}}},
        {"[[[1]]][[[2],[]]]", {{{1}}, {{2}, {}}}},
        {"[[[-2147483648,2147483647]]]", {{{INT_MIN, INT_MAX}}}},
        {"[[[00000000000000000000000000042,-0,-0002147483648]]]", {{{42, 0, INT_MIN}}}},
        {"[[],[[]]]", {{}, {{}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // These matrices are far from 32 x 32 x 32 and still load: the shape is not checked here
        // but by check_router_shape and make_router.
        EXPECT_EQ(load_text(c.text), c.want);
    }
}

TEST(RouterState, OutOfRangeCountNamesItsLine) {
    // An AssetError whose message keeps the word "stoi" of the standard
    // conversion that once read the counts; long numbers are cut short.
    struct Case { std::string text, message; };
    // The line is that of the number itself, counted from 1 by the line feeds before it. Numbers
    // longer than the message allows keep their first 24 characters, followed by dots.
    const Case cases[] = {
        {"[[[2147483648]]]", "router state line 1: the count 2147483648 does not fit in 32 bits (stoi)"},
        {"[[[1,\n2],\n[-2147483649]]]", "router state line 3: the count -2147483649 does not fit in 32 bits (stoi)"},
        {"[[[" + std::string(40, '9') + "]]]",
         "router state line 1: the count 999999999999999999999999... does not fit in 32 bits (stoi)"},
        {"\n[[[1]]]\n[[[12345678901234567890123456789]]]",
         "router state line 3: the count 123456789012345678901234... does not fit in 32 bits (stoi)"},
    };
    for (const Case& c : cases) {
        try {
            load_text(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const AssetRangeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(RouterState, SaveWritesTheCompactForm) {
    TempDir dir;
    struct Case { TransitionMatrix m; std::string text; };
    const Case cases[] = {
        {{}, "[]"},
        {{{{1, 2}, {3, 4}}}, "[[[1,2],[3,4]]]"},
        {{{{-1}, {}}, {}}, "[[[-1],[]],[]]"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("s.json");
        testutil::write_file(path, "something longer that must be truncated away");
        save_router(c.m, path);
        EXPECT_EQ(testutil::read_file(path), c.text);
    }

    // The parent directory does not exist, so the file cannot be opened for writing.
    const std::string bad = dir.file("no-such-dir/state.json");
    try {
        save_router(ones(), bad);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write router state to: " + bad);
    }
}

TEST(RouterState, BuiltInStateRoundTripsThroughAFile) {
    TempDir dir;
    const std::string missing = dir.file("missing.json");
    TransitionMatrix builtin;
    {
        // Captures stderr to show that the warnings go into the caller's list and are not printed
        // as well.
        StreamCapture cap(std::cerr);
        std::vector<std::string> messages;
        builtin = load_router(missing, 32, &messages);
        EXPECT_EQ(messages, std::vector<std::string>{"[WARN] Router state '" + missing +
                                                     "' not found on disk. Loading embedded router state from memory."});
        messages.clear();
        EXPECT_EQ(load_router("", 32, &messages), builtin);
        EXPECT_EQ(messages, std::vector<std::string>{
                                "[WARN] Router state '' not found on disk. Loading embedded router state from memory."});
        EXPECT_EQ(cap.str(), "");
    }
    EXPECT_EQ(check_router_shape(builtin, 32), "");
    for (const auto& block : builtin)
        for (const Row& row : block) {
            EXPECT_LE(row_sum(row), 1024);
            EXPECT_GE(*std::min_element(row.begin(), row.end()), 1);
        }

    const std::string path = dir.file("saved.json");
    save_router(builtin, path);
    const std::string text = testutil::read_file(path);
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
    // 32 * 32 * 32 = 32768 counts, with one comma between each two neighbours, whatever brackets
    // stand there too: 32767.
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 32767);
    for (size_t i = text.find(','); i != std::string::npos; i = text.find(',', i + 1)) {
        // Reading one past the comma is fine even at the end of the text, where a std::string
        // yields a null character, which then fails the check.
        const char next = text[i + 1];
        ASSERT_TRUE(next == '[' || (next >= '0' && next <= '9') || next == '-') << "at " << i;
    }
    EXPECT_EQ(load_router(path, 32), builtin);

    // The built-in state is the asset file's content.
    const std::filesystem::path asset = testutil::source_root() / "assets" / "router_state.json";
    if (std::filesystem::exists(asset)) {
        EXPECT_EQ(load_router(asset.string(), 32), builtin);
    }
}

// ---------------------------------------------------------------- training

namespace {

struct Trained {
    TransitionMatrix m;
    std::string out;
    std::string file;
};

// Experts with expert_size 10: "cat" 0, "dog" 7, "end" 3; anything else 31.
Trained train(const std::string& corpus) {
    // The expert is the word's index divided by 10: 5 gives 0, 70 gives 7 and 30 gives 3. The
    // indices are set by hand to spread the words over distinct experts.
    VocabIndex vocab;
    vocab.insert_or_assign("cat", 5);
    vocab.insert_or_assign("dog", 70);
    vocab.insert_or_assign("end", 30);
    TempDir dir;
    const std::string path = dir.file("router.json");
    StreamCapture cap(std::cout);
    TransitionMatrix m = train_router_on_corpus(corpus, vocab, 32, 10, path);
    EXPECT_EQ(cap.str(), "");  // the module prints the training messages, not the engine
    // Counting alone must give the same matrix as training, which also writes the file.
    EXPECT_EQ(count_router_transitions(corpus, vocab, 32, 10), m);
    // The file is read while the return value is built, before the temporary directory goes out of
    // scope.
    return {std::move(m), cap.str(), testutil::read_file(path)};
}

// All ones but the listed counts.
TransitionMatrix ones_with(std::initializer_list<std::pair<std::array<int, 3>, int>> counts) {
    TransitionMatrix m = ones();
    // The values are final counts, not increments: a transition seen once is listed as 2, because
    // each count starts at 1.
    for (const auto& [at, v] : counts) m[at[0]][at[1]][at[2]] = v;
    return m;
}

}  // namespace

TEST(RouterTraining, CountsTransitions) {
    struct Case { std::string corpus; TransitionMatrix want; };
    // The context starts at (0, 0) and moves on by one token. "dog cat" counts 7 after (0, 0),
    // then 0 after (0, 7). In "cat cat" both steps fall on (0, 0) to 0, giving 3. The comma in
    // "dog, end" is a token of its own and counts as 31.
    const Case cases[] = {
        {"", ones()},
        {"dog", ones_with({{{0, 0, 7}, 2}})},
        {"  Dog\n", ones_with({{{0, 0, 7}, 2}})},
        {"dog cat", ones_with({{{0, 0, 7}, 2}, {{0, 7, 0}, 2}})},
        {"cat cat", ones_with({{{0, 0, 0}, 3}})},
        {"zzz dog", ones_with({{{0, 0, 31}, 2}, {{0, 31, 7}, 2}})},
        {"dOg end", ones_with({{{0, 0, 31}, 2}, {{0, 31, 3}, 2}})},  // mixed case counts as 31
        {"dog, end", ones_with({{{0, 0, 7}, 2}, {{0, 7, 31}, 2}, {{7, 31, 3}, 2}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corpus);
        const Trained t = train(c.corpus);
        EXPECT_EQ(t.m, c.want);
        TempDir dir;
        testutil::write_file(dir.file("r.json"), t.file);
        EXPECT_EQ(load_router(dir.file("r.json"), 32), t.m);
    }
    // 32768 single digits, 32767 commas and a pair of brackets for each of the 1 + 32 + 1024
    // lists: 65535 + 2114 = 67649 bytes.
    EXPECT_EQ(train("").file.size(), 67649u);
}

TEST(RouterTraining, BusyContextStaysWithinTheLimit) {
    std::string corpus;
    // Repeats "dog cat cat", so the context (0, 0) comes up 1000 times, each time followed by
    // "dog". Without scaling its row would reach 1032.
    for (int i = 0; i < 3000; ++i) corpus += i % 3 ? "cat " : "dog ";
    const Trained t = train(corpus);
    for (const auto& block : t.m)
        for (const Row& row : block) {
            EXPECT_LE(row_sum(row), 1024);
            EXPECT_GE(*std::min_element(row.begin(), row.end()), 1);
        }
    // By the update rule tested above, the 993rd "dog" brings the row to 1025 and scaling to 925;
    // the last 7 make it 932. A lower bound of 900 shows the row was really filled, not just kept
    // small.
    EXPECT_GT(row_sum(t.m[0][0]), 900);
}

TEST(RouterTraining, UnwritableOutputFailsAfterCounting) {
    TempDir dir;
    const std::string bad = dir.file("no-such-dir/router.json");
    StreamCapture cap(std::cout);
    try {
        // A failed write must reach the caller as an exception, even though the counts were
        // already worked out; no matrix is returned.
        train_router_on_corpus("dog cat", testutil::make_index({"dog"}), 32, 10, bad);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write router state to: " + bad);
    }
    // Nothing is printed on the failing path either.
    EXPECT_EQ(cap.str(), "");
}
