// The compressor's choice of coder start state, checked on whole texts
// against a step-by-step replay of the encoder (codec_actions.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.h"
#include "router.h"
#include "test_util.h"
#include "codec_actions.h"
#include "fault_text.h"
#include "vocab.h"

using namespace tessik;

namespace {

struct Engine {
    VocabData vd;
    TransitionMatrix matrix;
};

const Engine& builtin_engine() {
    static const Engine e = [] {
        testutil::StreamCapture quiet(std::cerr);
        Engine out;
        out.vd = load_and_partition_wordlist("");
        out.matrix = load_router("", out.vd.expert_count);
        return out;
    }();
    return e;
}

std::vector<uint8_t> compress(const std::string& text) {
    const Engine& e = builtin_engine();
    return compress_adaptive_moe(text, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count, e.vd.expert_size);
}

std::string decompress(const std::vector<uint8_t>& packed) {
    const Engine& e = builtin_engine();
    return decompress_adaptive_moe(testutil::bytes_to_string(packed), e.vd.vocab, e.vd.vocab_to_idx, e.matrix,
                                   e.vd.expert_count, e.vd.expert_size);
}

std::vector<uint8_t> joined(std::vector<uint8_t> header, const std::vector<uint8_t>& payload) {
    header.insert(header.end(), payload.begin(), payload.end());
    return header;
}

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

// Found with tools/find_fault.cpp (`find_fault search 2 4000 0 300000`). Every
// token of this text is coded raw or as a copy, so its coder actions, and the
// fault, do not depend on the vocabulary or the router.
// tests/test_robustness.py builds the same text.
TEST(CompressorStartState, TextFaultingAtStartOneIsCodedFromTheNextCleanStart) {
    const std::string text = fault_text(2, 51145, 4000);
    ASSERT_EQ(text.size(), 4007u);
    ASSERT_EQ(fnv1a(text), 0xfe559adffec0587eull) << "generator changed";

    const codec_actions::Recorded rec = codec_actions::record(text, builtin_engine().vd, builtin_engine().matrix);
    ASSERT_EQ(rec.raw + rec.copied_tokens, rec.tokens);  // no vocabulary word
    ASSERT_GE(codec_actions::trace(rec.stream, 1).faults, 1u);

    std::vector<uint8_t> payload;
    const uint64_t start = codec_actions::first_decodable_start(rec.stream, &payload);
    EXPECT_GT(start, 1u);
    const std::vector<uint8_t> packed = compress(text);
    EXPECT_EQ(packed, joined(rec.header, payload));
    EXPECT_EQ(decompress(packed), text);

    // What start state 1 would have given does not decode to the text.
    bool decodable = true;
    const std::vector<uint8_t> from_one = joined(rec.header, rec.stream.finalize(1, &decodable));
    EXPECT_FALSE(decodable);
    EXPECT_NE(from_one, packed);
    try {
        EXPECT_NE(decompress(from_one), text);
    } catch (const std::invalid_argument&) {}
}

// Texts whose trajectory from start state 1 is clean keep exactly the bytes
// of start state 1.
TEST(CompressorStartState, CleanTextsKeepStartStateOne) {
    std::vector<std::string> texts = {fault_text(0, 7, 3000), fault_text(1, 7, 3000), fault_text(2, 7, 3000)};
    for (const char* name : {"austen-pride-and-prejudice-ch1.txt", "galdos-tristana-opening.txt"}) {
        const auto path = testutil::source_root() / "bench" / "sample" / name;
        if (std::filesystem::exists(path)) texts.push_back(testutil::read_file(path.string()));
    }
    for (const std::string& text : texts) {
        const codec_actions::Recorded rec = codec_actions::record(text, builtin_engine().vd, builtin_engine().matrix);
        ASSERT_EQ(codec_actions::trace(rec.stream, 1).faults, 0u);
        const std::vector<uint8_t> packed = compress(text);
        EXPECT_EQ(packed, joined(rec.header, rec.stream.finalize(1)));
        EXPECT_EQ(decompress(packed), text);
    }
}
