// CodecEngine: the assets prepared once. Its calls must give the bytes of the
// loose-asset calls (which the pinned digests hold) and read them back, also
// for the words its per-entry table decides about (letters, entries spelled
// like padding), from many threads at once, and within max_length.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "records.h"
#include "router.h"
#include "test_util.h"
#include "vocab.h"

using namespace tessik;

namespace {

struct Builtin {
    std::shared_ptr<const VocabData> vd;
    TransitionMatrix matrix;
    CodecEngine engine;
};

const Builtin& builtin() {
    static const Builtin b = [] {
        Builtin out;
        out.vd = std::make_shared<const VocabData>(load_and_partition_wordlist(""));
        out.matrix = load_router("", out.vd->expert_count);
        out.engine = make_codec_engine(out.vd, out.matrix);
        return out;
    }();
    return b;
}

std::string_view view(const std::vector<uint8_t>& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

std::vector<std::string> sample_texts() {
    std::vector<std::string> texts = {
        "",
        "  \n",
        "Hello, World! HELLO world. Hello World Hello",
        // Entries spelled like padding, in every casing, and repeated so
        // that copies repeat them.
        "padding1 Padding2 PADDING3 padding1 Padding2 PADDING3 padding99999 the end",
        "McDonald's x86_64 caf\xC3\xA9 na\xC3\xAFve \x01\x02\xFF  \t\r\n tail",
        std::string(40000, 'a') + " " + std::string(33000, ' ') + "b",
    };
    std::mt19937 rng(11);
    // clang-format off
    const std::vector<std::string> words = {"the", "The", "THE", "of", "and", "house", "Dog", "padding7", "xyzzy",
                                            ",", ".", "\xC3\xA9t\xC3\xA9", "42", "of the", "New York"};
    // clang-format on
    for (int t = 0; t < 20; ++t) {
        std::string text;
        const int n = static_cast<int>(rng() % 400);
        for (int k = 0; k < n; ++k) {
            text += words[rng() % words.size()];
            text += rng() % 5 ? " " : (rng() % 2 ? "\n" : "");
        }
        texts.push_back(text);
    }
    const std::filesystem::path dev = testutil::source_root().parent_path() / "shared" / "corpus" / "dev";
    if (std::filesystem::is_directory(dev))
        for (const auto& entry : std::filesystem::directory_iterator(dev))
            if (entry.path().extension() == ".txt")
                texts.push_back(testutil::read_file(entry.path().string()).substr(0, 200000));
    return texts;
}

}  // namespace

TEST(CodecEngine, SameBytesAsTheLooseCallsAndBack) {
    const Builtin& b = builtin();
    const VocabData& vd = *b.vd;
    for (const std::string& text : sample_texts()) {
        SCOPED_TRACE(text.substr(0, 60));
        const std::vector<uint8_t> packed = compress_text(text, b.engine);
        ASSERT_EQ(packed, compress_adaptive_moe(text, vd.vocab_to_idx, b.matrix, vd.expert_count, vd.expert_size));
        ASSERT_EQ(decompress_text(view(packed), b.engine), text);
        ASSERT_EQ(
            decompress_adaptive_moe(view(packed), vd.vocab, vd.vocab_to_idx, b.matrix, vd.expert_count, vd.expert_size),
            text);
    }
}

TEST(CodecEngine, OneEngineManyThreads) {
    const Builtin& b = builtin();
    const std::vector<std::string> texts = sample_texts();
    std::vector<std::vector<uint8_t>> want;
    for (const std::string& t : texts) want.push_back(compress_text(t, b.engine));
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            for (int round = 0; round < 3; ++round)
                for (size_t k = 0; k < texts.size(); ++k) {
                    const size_t i = (k + static_cast<size_t>(w) * 7) % texts.size();
                    const std::vector<uint8_t> packed = compress_text(texts[i], b.engine);
                    if (packed != want[i] || decompress_text(view(packed), b.engine) != texts[i]) ++failures[w];
                }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(CodecEngine, MaxLengthAndBadAssets) {
    const Builtin& b = builtin();
    const std::string text = "one two three one two three four " + std::string(300, 'z');
    const std::vector<uint8_t> packed = compress_text(text, b.engine);
    EXPECT_EQ(decompress_text(view(packed), b.engine, text.size()), text);
    EXPECT_THROW(decompress_text(view(packed), b.engine, text.size() - 1), std::length_error);
    EXPECT_THROW(decompress_text(view(packed), b.engine, 3), std::length_error);

    EXPECT_THROW(
        make_codec_engine(b.vd, TransitionMatrix(32, std::vector<std::vector<int>>(31, std::vector<int>(32, 1)))),
        std::invalid_argument);
    EXPECT_THROW(make_codec_engine(nullptr, b.matrix), std::invalid_argument);
}

// Token ends are kept in END_BITS bits plus a list of where they pass each
// multiple of 2^END_BITS; outputs that large are too slow for a test, so the
// bookkeeping is driven with made-up ends, including a lead and tokens that
// pass several multiples, and the largest expert beside each end.
TEST(DecodedTokens, EndsPastTheEndBits) {
    constexpr size_t WRAP = size_t{1} << DecodedTokens::END_BITS;
    DecodedTokens tokens;
    tokens.lead = 5 * WRAP + 3;
    // clang-format off
    const std::vector<size_t> ends = {5 * WRAP + 10, 6 * WRAP - 1, 6 * WRAP, 6 * WRAP + 7, 9 * WRAP + 1,
                                      9 * WRAP + 2, (size_t{1} << 40) + 5};
    // clang-format on
    for (size_t k = 0; k < ends.size(); ++k) tokens.push(ends[k], EXPERT_COUNT - 1 - static_cast<int>(k));
    ASSERT_EQ(tokens.size(), ends.size());
    EXPECT_EQ(tokens.start_of(0), tokens.lead);
    for (size_t k = 0; k < ends.size(); ++k) {
        EXPECT_EQ(tokens.end_of(k), ends[k]) << k;
        EXPECT_EQ(tokens.copy_expert(k), EXPERT_COUNT - 1 - static_cast<int>(k));
        if (k > 0) EXPECT_EQ(tokens.start_of(k), ends[k - 1]);
    }
}

namespace {

// A text handed over in parts, each copied into one buffer that is
// scribbled over before the next part: a view kept into an earlier part
// reads garbage.
struct CutText : TextParts {
    std::string_view text;
    std::vector<size_t> starts;  // where each part starts; the first is 0
    std::string buffer;

    size_t count() const override { return starts.size(); }
    size_t total_size() const override { return text.size(); }
    std::string_view part(size_t k) override {
        std::fill(buffer.begin(), buffer.end(), '#');
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
        buffer.assign(text.substr(starts[k], end - starts[k]));
        return buffer;
    }
};

// Cuts after a line feed and before a byte that is not whitespace, once a
// part has at least `min_size` bytes and holds such a byte.
CutText cut_at_lines(std::string_view text, size_t min_size) {
    CutText cut;
    cut.text = text;
    cut.starts.push_back(0);
    bool has_word = false;
    for (size_t p = 1; p < text.size(); ++p) {
        has_word = has_word || !is_space_byte(static_cast<unsigned char>(text[p - 1]));
        if (has_word && text[p - 1] == '\n' && !is_space_byte(static_cast<unsigned char>(text[p])) &&
            p - cut.starts.back() >= min_size)
            cut.starts.push_back(p);
    }
    return cut;
}

}  // namespace

TEST(CodecEngine, PartsGiveTheBytesOfTheWholeText) {
    const Builtin& b = builtin();
    std::vector<std::string> texts = sample_texts();
    // Parts that start with a phrase, a long word, a run past the token limit.
    texts.push_back("\n\n  New York\nof the United States\n" + std::string(70000, 'q') + "\nNew York\n" +
                    std::string(5, '\n') + std::string(70000, '-') + "\nxyzzyplughfoo bar\n");
    for (const std::string& text : texts) {
        for (size_t min_size : {1, 97, 4096}) {
            CutText cut = cut_at_lines(text, min_size);
            for (int level : {1, 5}) {
                ASSERT_EQ(compress_parts(cut, b.engine, level), compress_text(text, b.engine, level))
                    << "level " << level << ", " << cut.count() << " parts of a text of " << text.size() << " bytes";
            }
        }
    }
}

TEST(CodecEngine, PartsCutWhereATokenMayGoOnAreRefused) {
    const Builtin& b = builtin();
    const std::string text = "one two\nthree four\n five\nsix";
    for (std::vector<size_t> starts : {std::vector<size_t>{0, 4},    // inside a line
                                       std::vector<size_t>{0, 18},   // before the space that starts a line
                                       std::vector<size_t>{0, 9},    // inside a word
                                       std::vector<size_t>{0, 0, 8}}) {  // an empty first part
        CutText cut;
        cut.text = text;
        cut.starts = starts;
        EXPECT_THROW(compress_parts(cut, b.engine), std::invalid_argument) << starts[1];
    }
    CutText right = cut_at_lines(text, 1);
    ASSERT_EQ(right.count(), 3u);
    EXPECT_EQ(compress_parts(right, b.engine), compress_text(text, b.engine));
}
