// The compressor's compact stream (CodecStream): walking its log backwards
// must give every value exactly the statistics that recording it as an
// 8-byte action (ANSStream) gives, through every model's halvings, and so
// the same bytes from every start state; the decoder reads them back.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ans.h"
#include "records.h"
#include "test_util.h"

using namespace tessik;

namespace {

// One value of the mix: a symbol of a small model, a number, a byte, or a
// run of bytes (`run` not empty).
struct Value {
    ModelId model;
    // Not used when `run` is not empty: both the writing and the reading side look at `run` first.
    int val;
    std::string run;
};

// Skewed values (a few frequent symbols) so that totals climb fast, with
// enough of every model that each one halves several times; numbers up to
// 31 bits.
std::vector<Value> value_mix(uint32_t seed, int per_model) {
    std::mt19937 rng(seed);
    std::vector<Value> values;
    std::vector<int> left(MODEL_COUNT, per_model);
    int remaining = per_model * MODEL_COUNT;
    while (remaining > 0) {
        const ModelId id = static_cast<ModelId>(rng() % MODEL_COUNT);
        // A model that has used up its share is drawn again, so the order stays random while each
        // model ends with exactly `per_model` values. With 0 the loop never runs and the mix is
        // empty.
        if (left[id] == 0) continue;
        --left[id];
        --remaining;
        int val;
        if (id >= MODEL_LOCAL_INDEX_BITS && id < MODEL_CHARS) {
            const int bits = rng() % 8 == 0 ? static_cast<int>(rng() % 32) : static_cast<int>(rng() % 4);
            // The top bit is set and the lower ones are random, so the value has exactly `bits`
            // bits: for 3 bits, 4 | (0 to 3) gives 4 to 7. Zero bits is handled apart because the
            // shift by `bits - 1` would be negative.
            val = bits == 0 ? 0 : static_cast<int>((1u << (bits - 1)) | (rng() & ((1u << (bits - 1)) - 1)));
            if (id == MODEL_CHAR_LEN_BITS) val &= 0x7FFF;  // that model has 16 bit lengths
            // The mask keeps the low 15 bits, so bit lengths stay within 0 to 15: 0x12345 becomes
            // 0x2345, which has 14 bits.
            if (id == MODEL_LOCAL_INDEX_BITS) val &= 0x7FFF;
        } else {
            const int n = CodecStream::MODEL_SIZE[id];
            // Three draws in four give only 0 or 1; the rest spread over the whole model, up to n
            // - 1.
            val = rng() % 4 == 0 ? static_cast<int>(rng() % n) : static_cast<int>(rng() % std::min(n, 2));
        }
        std::string run;
        if (id == MODEL_CHARS && rng() % 8 == 0) {
            // The length is 0 to 599. A length of 0 leaves `run` empty, and the value is then
            // coded as the single byte `val`. A longer run still counts as one value against the
            // model's share.
            run.resize(rng() % 600);
            for (char& c : run) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 3);
        }
        values.push_back({id, val, run});
    }
    return values;
}

// The compact stream takes the model as a template argument and is never handed `m`; only the
// reference writes use those models, so the two sides keep their statistics independently.
template <ModelId id>
void write_both(CodecStream& compact, ANSStream& reference, CodecModels& m, int val) {
    // Has to be tested before the number branch, since MODEL_CHARS also lies above
    // MODEL_LOCAL_INDEX_BITS.
    if constexpr (id == MODEL_CHARS) {
        compact.byte(static_cast<unsigned char>(val));
        reference.write_adaptive(m.chars, val);
    } else if constexpr (id >= MODEL_LOCAL_INDEX_BITS) {
        compact.number<id>(val);
        write_number(reference, val, model_of<id>(m));
    } else {
        compact.symbol<id>(val);
        reference.write_adaptive(model_of<id>(m), val);
    }
}

void write_value(CodecStream& compact, ANSStream& reference, CodecModels& m, const Value& v) {
    if (!v.run.empty()) {
        // One call for the whole run here, one write per byte for the reference: both must come to
        // the same actions.
        compact.bytes(v.run);
        for (char c : v.run) reference.write_adaptive(m.chars, static_cast<unsigned char>(c));
        return;
    }
    // Turns the model known at run time into the compile-time argument write_both needs.
    switch (v.model) {
        case MODEL_TAG: return write_both<MODEL_TAG>(compact, reference, m, v.val);
        case MODEL_CASING: return write_both<MODEL_CASING>(compact, reference, m, v.val);
        case MODEL_EXPERT: return write_both<MODEL_EXPERT>(compact, reference, m, v.val);
        case MODEL_SPACING: return write_both<MODEL_SPACING>(compact, reference, m, v.val);
        case MODEL_LOCAL_INDEX_BITS: return write_both<MODEL_LOCAL_INDEX_BITS>(compact, reference, m, v.val);
        case MODEL_DIST_BITS: return write_both<MODEL_DIST_BITS>(compact, reference, m, v.val);
        case MODEL_LEN_BITS: return write_both<MODEL_LEN_BITS>(compact, reference, m, v.val);
        case MODEL_CHAR_LEN_BITS: return write_both<MODEL_CHAR_LEN_BITS>(compact, reference, m, v.val);
        default: return write_both<MODEL_CHARS>(compact, reference, m, v.val);
    }
}

// Must pick the same model and the same kind of read as write_both did; one value read with
// another model would put all later ones out of step.
int read_value(ANSDecoder& d, CodecModels& m, ModelId id) {
    switch (id) {
        case MODEL_TAG: return d.read_adaptive(m.tag);
        case MODEL_CASING: return d.read_adaptive(m.casing);
        case MODEL_EXPERT: return d.read_adaptive(m.expert);
        case MODEL_SPACING: return d.read_adaptive(m.spacing);
        case MODEL_LOCAL_INDEX_BITS: return read_number(d, m.local_index_bits);
        case MODEL_DIST_BITS: return read_number(d, m.dist_bits);
        case MODEL_LEN_BITS: return read_number(d, m.len_bits);
        case MODEL_CHAR_LEN_BITS: return read_number(d, m.char_len_bits);
        default: return d.read_adaptive(m.chars);
    }
}

}  // namespace

TEST(CodecStream, SameStatisticsAndBytesAsActionsThroughEveryHalving) {
    for (const int per_model : {0, 1, 40000}) {
        SCOPED_TRACE(per_model);
        const std::vector<Value> values = value_mix(static_cast<uint32_t>(per_model) + 7, per_model);
        CodecStream compact;
        ANSStream reference;
        CodecModels m = START_MODELS;
        for (const Value& v : values) write_value(compact, reference, m, v);

        const std::vector<ANSAction> got = compact.actions().actions;
        ASSERT_EQ(got.size(), reference.actions.size());
        for (size_t k = 0; k < got.size(); ++k) {
            const ANSAction& a = got[k];
            const ANSAction& b = reference.actions[k];
            ASSERT_EQ(a.type, b.type) << "value " << k;
            // Here `k` counts actions, not entries of `values`: a run adds one for each of its
            // bytes.
            if (a.type == ANSAction::ADAPTIVE)
                ASSERT_EQ(std::tie(a.cum_low, a.freq, a.total_val), std::tie(b.cum_low, b.freq, b.total_val))
                    << "value " << k;
            else
                ASSERT_EQ(std::tie(a.val, a.bits), std::tie(b.val, b.bits)) << "value " << k;
        }
        // Coding again from another start state walks the log again.
        for (uint64_t start : {ans_start_state(0), ans_start_state(5), ans_start_state(0)}) {
            // The flags start out different, so the comparison below fails if neither call sets
            // its own.
            bool ok_compact = false, ok_reference = true;
            const std::vector<uint8_t> bytes = compact.finalize(start, &ok_compact);
            ASSERT_EQ(bytes, reference.finalize(start, &ok_reference));
            ASSERT_EQ(ok_compact, ok_reference);
            if (!ok_compact) continue;
            const std::string data = testutil::bytes_to_string(bytes);
            ANSDecoder d(data);
            // Decoding starts from fresh models, because `m` has already adapted to the whole mix.
            CodecModels rm = START_MODELS;
            for (const Value& v : values) {
                if (v.run.empty()) {
                    ASSERT_EQ(read_value(d, rm, v.model), v.val);
                } else {
                    for (char c : v.run) ASSERT_EQ(d.read_adaptive(rm.chars), static_cast<unsigned char>(c));
                }
            }
            // The encoder works from the last value to the first, so the decoder, having read the
            // last value, must be back at the state the encoder started from, with no input left.
            EXPECT_EQ(d.x, start);
            EXPECT_TRUE(d.at_end());
        }
    }
}

TEST(CodecStream, MovedStreamCodesTheSameAndTheSourceStartsAfresh) {
    CodecStream s;
    // 3000 times 11 bytes, 33000 in all.
    for (int k = 0; k < 3000; ++k) s.bytes("moved text ");
    const std::vector<uint8_t> before = s.finalize();
    CodecStream moved = std::move(s);
    EXPECT_EQ(moved.finalize(), before);
    EXPECT_EQ(s.log_bytes(), 0u);
    s.byte('x');  // writes into a chunk of its own
    EXPECT_EQ(moved.finalize(), before);
    // Only the 'x' is there: none of the moved bytes remain in the source.
    EXPECT_EQ(s.actions().actions.size(), 1u);
}

TEST(CodecStream, RefusesSymbolsOutsideTheModel) {
    CodecStream s;
    EXPECT_THROW(s.symbol<MODEL_TAG>(4), std::invalid_argument);
    EXPECT_THROW(s.symbol<MODEL_SPACING>(-1), std::invalid_argument);
    // The throw must come before anything is logged, so a refused symbol leaves no trace in the
    // stream.
    EXPECT_TRUE(s.actions().actions.empty());
}
