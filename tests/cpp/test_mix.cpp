// The mix method's engine: texts of every shape come back byte for byte and
// give the same bytes twice, the stream refuses truncation, bytes appended
// after its end, bad headers and texts past max_length, and the state a call
// reserves stays a fixed multiple of the text.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mix.h"
#include "mix_format.h"

using namespace tessik;

namespace {

std::string_view view(const std::vector<uint8_t>& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

std::string random_bytes(size_t n, uint32_t seed, int alphabet) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() % alphabet);
    return s;
}

// Lines that repeat with small changes, as logs and tables do.
std::string log_lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "2024-01-0" + std::to_string(1 + i % 9) + " host" + std::to_string(i % 3) + " sshd[" +
             std::to_string(1000 + i * 7) + "]: accepted key for user" + std::to_string(i % 5) + "\n";
    return s;
}

std::vector<std::string> shapes() {
    std::vector<std::string> out = {
        "a",
        std::string(1, '\0'),
        std::string(1, '\xff'),
        "ab",
        std::string(100000, 'x'),
        std::string(70000, '\0'),
        random_bytes(5000, 1, 256),
        random_bytes(300000, 2, 256),  // incompressible: the coder must not fail at any probability
        random_bytes(20000, 3, 2),
        log_lines(3000),
        "\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xaf\xe6\x97\xa5\xe6\x9c\xac\xe3\x81\xae\xe9\xa6\x96\xe9\x83\xbd\n",
    };
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    out.push_back(all + all);
    return out;
}

}  // namespace

TEST(Mix, ShapesRoundTripAndAreDeterministic) {
    for (const std::string& text : shapes()) {
        const std::vector<uint8_t> packed = compress_mix(text);
        ASSERT_EQ(decompress_mix(view(packed)), text) << text.size();
        EXPECT_EQ(compress_mix(text), packed);
        EXPECT_EQ(decompress_mix(view(packed), text.size()), text);
        // At most a few bytes more than the text, even when nothing can be gained.
        EXPECT_LE(packed.size(), text.size() + text.size() / 64 + 16);
    }
    EXPECT_TRUE(compress_mix("").empty());
    EXPECT_EQ(decompress_mix(""), "");
}

TEST(Mix, RepeatsAndLogsCompressWell) {
    const std::string logs = log_lines(3000);
    EXPECT_LT(compress_mix(logs).size() * 12, logs.size());
    EXPECT_LT(compress_mix(std::string(100000, 'x')).size(), 160u);
}

TEST(Mix, TruncatedStreamsAreRefused) {
    // A cut stream is refused unless its shorter bytes happen to be the exact
    // ending of another text's coding (never of this text): the container's
    // digest catches those.
    for (const std::string& text : {log_lines(200), std::string(3000, 'x'), random_bytes(500, 4, 256)}) {
        const std::vector<uint8_t> packed = compress_mix(text);
        size_t refused = 0;
        for (size_t cut = 1; cut < packed.size(); ++cut) {
            try {
                EXPECT_NE(decompress_mix(std::string_view(reinterpret_cast<const char*>(packed.data()), cut)), text);
            } catch (const std::invalid_argument&) {
                ++refused;
            }
        }
        EXPECT_GE(refused * 10, (packed.size() - 1) * 9) << text.size();
    }
}

TEST(Mix, AppendedBytesAndBadHeadersAreRefused) {
    const std::string text = "the quick brown fox jumps over the lazy dog\n";
    const std::vector<uint8_t> packed = compress_mix(text);
    for (const std::string& extra : {std::string(1, '\0'), std::string(1, '\x01'), std::string(9, 'z')}) {
        std::string bad(view(packed));
        bad += extra;
        EXPECT_THROW(decompress_mix(bad), std::invalid_argument) << extra.size();
    }
    struct Case {
        std::string bytes;
        const char* why;
    };
    const std::vector<Case> cases = {
        {std::string("\x00\x00", 2), "zero length"},
        {"\x80", "truncated length"},
        {std::string("\x85\x00\x00", 3), "overlong length"},
        {"\x05", "no flags"},
        {"\x05\x07", "unknown flags"},
        {std::string(10, '\xff'), "length too long"},
    };
    for (const Case& c : cases) EXPECT_THROW(decompress_mix(c.bytes), std::invalid_argument) << c.why;
}

TEST(Mix, MaxLengthIsCheckedBeforeDecoding) {
    const std::string text(5000, 'q');
    const std::vector<uint8_t> packed = compress_mix(text);
    EXPECT_THROW(decompress_mix(view(packed), 4999), std::length_error);
    EXPECT_EQ(decompress_mix(view(packed), 5000), text);
    // A forged length of 2^40 - 1 bytes with no room for it: refused early.
    const std::string forged("\xff\xff\xff\xff\xff\x1f\x00\x12\x34", 9);
    EXPECT_THROW(decompress_mix(forged, 1000), std::length_error);
}

TEST(Mix, StateIsAFixedMultipleOfTheText) {
    for (uint64_t n : {1ull, 100ull, 10000ull, 1ull << 20, 10ull << 20, 100ull << 20}) {
        const size_t state = mix_state_bytes(n);
        if (n >= 1u << 20) {
            EXPECT_LE(state, 11 * n) << n;
        }
        EXPECT_LE(state, 11 * n + (1u << 18)) << n;
    }
    // A forged length cannot make a decoder reserve more than the upper bound.
    EXPECT_LE(mix_state_bytes(MIX_MAX_LENGTH), MIX_MAX_TABLE_LINES * 64 + (8u << MIX_MATCH_MAX_BITS) + (5u << 20));
}

TEST(Mix, PrimedStreamsNeedTheirPriming) {
    const std::string primer = log_lines(2000);
    const std::shared_ptr<const MixPriming> priming = make_mix_priming(primer);
    const std::shared_ptr<const MixPriming> other = make_mix_priming("some other primer text\n");
    for (const std::string& text : {std::string("2024-01-05 host1 sshd[9999]: accepted key for user3\n"), log_lines(50),
                                    random_bytes(3000, 9, 256), std::string("z")}) {
        const std::vector<uint8_t> packed = compress_mix(text, priming.get());
        ASSERT_EQ(decompress_mix(view(packed), SIZE_MAX, priming.get()), text);
        EXPECT_EQ(compress_mix(text, priming.get()), packed);
        EXPECT_THROW(decompress_mix(view(packed)), std::invalid_argument);
        try {
            EXPECT_NE(decompress_mix(view(packed), SIZE_MAX, other.get()), text);
        } catch (const std::invalid_argument&) {
        }
        // An unprimed stream still decodes with a priming at hand.
        EXPECT_EQ(decompress_mix(view(compress_mix(text)), SIZE_MAX, priming.get()), text);
    }
    // A line like the primer's costs a fraction of its size without it.
    const std::string line = "2024-01-07 host2 sshd[1234]: accepted key for user1\n";
    EXPECT_LT(compress_mix(line, priming.get()).size() * 2, compress_mix(line).size());
    // The empty primer works too.
    const std::shared_ptr<const MixPriming> empty = make_mix_priming("");
    EXPECT_EQ(decompress_mix(view(compress_mix(line, empty.get())), SIZE_MAX, empty.get()), line);
}

TEST(Mix, ShortTextsStartFromTheBuiltInPrimer) {
    ASSERT_NE(builtin_mix_priming(), nullptr);
    const std::string sentence = "I would like to book a table for two people at half past seven tonight, please.";
    const std::vector<uint8_t> packed = compress_mix(sentence);
    EXPECT_EQ(packed[1], MIX_FLAGS_BUILT_IN);
    EXPECT_EQ(decompress_mix(view(packed)), sentence);
    EXPECT_LT(packed.size() * 2, sentence.size());
    // Longer texts start from nothing: priming would not pay for its copies.
    const std::string long_text(MIX_PRIME_LIMIT + 1, 'a');
    const std::vector<uint8_t> long_packed = compress_mix(long_text);
    EXPECT_EQ(long_packed[3], MIX_FLAGS_UNPRIMED);
    EXPECT_EQ(decompress_mix(view(long_packed)), long_text);
}
