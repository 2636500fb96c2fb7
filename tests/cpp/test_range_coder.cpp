// The context method's range coder: every frequency table with totals up to
// 2^16 codes and decodes back, whatever the symbols (no start state can fail),
// the stored bytes drop the leading and trailing zeros, a stream must end
// where its stripped zeros end, and a decoder reading
// damaged bytes either reads symbols or refuses them, never more than five
// bytes past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "range_coder.h"

using namespace tessik;

namespace {

struct Symbol {
    uint32_t cum, freq, total;
};

// Random symbols from random tables, skewed towards the extremes: totals of
// 1, 2 and 2^16, frequencies of 1 and of nearly the whole total.
std::vector<Symbol> random_symbols(std::mt19937& rng, size_t n) {
    std::vector<Symbol> out;
    for (size_t k = 0; k < n; ++k) {
        uint32_t total;
        switch (rng() % 4) {
            case 0: total = 1 + rng() % 2; break;
            case 1: total = RANGE_MAX_TOTAL; break;
            default: total = 1 + rng() % RANGE_MAX_TOTAL;
        }
        uint32_t freq = rng() % 3 == 0 ? 1 : 1 + rng() % total;
        if (rng() % 5 == 0) freq = total;
        const uint32_t cum = rng() % (total - freq + 1);
        out.push_back({cum, freq, total});
    }
    return out;
}

std::string_view view(const std::vector<uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Decodes the symbols' positions back; false if any differs.
bool decodes_back(std::string_view bytes, const std::vector<Symbol>& symbols) {
    RangeDecoder d(bytes);
    for (const Symbol& s : symbols) {
        const uint32_t slot = d.decode_slot(s.total);
        if (slot < s.cum || slot >= s.cum + s.freq) return false;
        d.consume(s.cum, s.freq);
    }
    return d.ended_cleanly();
}

}  // namespace

TEST(RangeCoder, AnyTablesRoundTrip) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        const std::vector<Symbol> symbols = random_symbols(rng, rng() % 2000);
        RangeEncoder e;
        for (const Symbol& s : symbols) e.encode(s.cum, s.freq, s.total);
        const std::vector<uint8_t> bytes = e.finish();
        ASSERT_TRUE(decodes_back(view(bytes), symbols)) << "round " << round;
    }
}

TEST(RangeCoder, CertainSymbolsCostNothingAndEmptyStreamsAreEmpty) {
    RangeEncoder e;
    for (int k = 0; k < 1000; ++k) e.encode(0, 7, 7);
    EXPECT_TRUE(e.finish().empty());
    RangeDecoder d(std::string_view{});
    EXPECT_EQ(d.decode_slot(7), 0u);
    EXPECT_TRUE(d.ended_cleanly());
}

TEST(RangeCoder, RawBitsRoundTrip) {
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, int>> values;
    RangeEncoder e;
    for (int k = 0; k < 5000; ++k) {
        const int bits = static_cast<int>(rng() % 17);
        const uint32_t v = bits ? rng() & ((1u << bits) - 1) : 0;
        values.emplace_back(v, bits);
        e.encode_bits(v, bits);
    }
    const std::vector<uint8_t> bytes = e.finish();
    RangeDecoder d(view(bytes));
    for (const auto& [v, bits] : values) ASSERT_EQ(d.decode_bits(bits), v);
    EXPECT_TRUE(d.ended_cleanly());
}

TEST(RangeCoder, StreamsEndWhereTheirStrippedZerosEnd) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        const std::vector<Symbol> symbols = random_symbols(rng, 1 + rng() % 50);
        RangeEncoder e;
        for (const Symbol& s : symbols) e.encode(s.cum, s.freq, s.total);
        std::vector<uint8_t> bytes = e.finish();
        bytes.push_back(0);
        EXPECT_FALSE(decodes_back(view(bytes), symbols)) << "appended zero, round " << round;
        bytes.pop_back();
        // Up to five other bytes can land where the decoder reads zeros and
        // change nothing it decodes; more are always left over.
        for (int extra = 1; extra <= 6; ++extra) bytes.push_back(static_cast<uint8_t>(1 + rng() % 255));
        EXPECT_FALSE(decodes_back(view(bytes), symbols)) << "six appended bytes, round " << round;
    }
}

TEST(RangeCoder, ArbitraryBytesNeverReadFarPastTheEnd) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes(rng() % 24);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
        RangeDecoder d(view(bytes));
        try {
            for (int k = 0; k < 100000; ++k) {
                const uint32_t total = 2 + rng() % 1000;
                const uint32_t slot = d.decode_slot(total);
                ASSERT_LT(slot, total);
                d.consume(slot, 1);  // every symbol of frequency 1: the range shrinks
            }
            FAIL() << "decoded 100000 symbols from " << bytes.size() << " bytes";
        } catch (const RangeDataError&) {
            EXPECT_LE(d.ptr, bytes.size() + RANGE_MAX_STRIPPED + 1);
        }
    }
}

TEST(RangeCoder, TotalsOutsideTheCoderAreRefused) {
    RangeDecoder d(std::string_view("\x12\x34\x56\x78", 4));
    EXPECT_THROW(d.decode_slot(0), RangeDataError);
    EXPECT_THROW(d.decode_slot(RANGE_TOP + 1), RangeDataError);
}
