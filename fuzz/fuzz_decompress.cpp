// libFuzzer harness: decompress arbitrary bytes.
//
// Acceptable outcomes are a text or std::invalid_argument (the module's
// ValueError for corrupt data). Anything else - another exception, a crash,
// a sanitizer report, a leak, a hang - is a finding. When a text comes back,
// it must survive a compress/decompress round trip of its own.
//
// Inputs announcing more than MAX_TOKENS tokens are skipped: a damaged stream
// that runs out of bytes can keep decoding cheap filler tokens up to the
// announced count (up to 2^31 - 1), which exhausts memory without saying
// anything new; tests/test_robustness.py covers that case on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ans.h"
#include "codec.h"
#include "fuzz/fuzz_common.h"

using namespace tessik;

namespace {
constexpr uint64_t MAX_TOKENS = 1u << 16;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzEngine& e = fuzz_engine();
    const std::string_view packed(reinterpret_cast<const char*>(data), size);
    size_t ptr = 0;
    if (decode_varint(packed, ptr) > MAX_TOKENS) return -1;  // not added to the corpus

    // The prepared CodecEngine must refuse exactly what the loose-asset call
    // refuses and read the rest alike.
    std::string text, via_engine;
    bool refused = false, engine_refused = false;
    try {
        text = decompress_adaptive_moe(packed, e.vd.vocab, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count,
                                       e.vd.expert_size);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    try {
        via_engine = decompress_text(packed, e.engine);
    } catch (const std::invalid_argument&) {
        engine_refused = true;
    }
    if (refused != engine_refused || via_engine != text) std::abort();
    if (refused) return 0;
    const std::vector<uint8_t> again =
        compress_adaptive_moe(text, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count, e.vd.expert_size);
    const std::string back = decompress_adaptive_moe(
        std::string_view(reinterpret_cast<const char*>(again.data()), again.size()), e.vd.vocab, e.vd.vocab_to_idx,
        e.matrix, e.vd.expert_count, e.vd.expert_size);
    if (back != text) std::abort();
    return 0;
}
