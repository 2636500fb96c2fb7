// libFuzzer harness: decompress arbitrary bytes with the CodecEngine, as the
// module does.
//
// Acceptable outcomes are a text or std::invalid_argument (the module's
// ValueError for corrupt data). Anything else - another exception, a crash,
// a sanitizer report, a leak, a hang - is a finding. When a text comes back,
// a max_length one byte short must stop the call with std::length_error and
// a max_length of exactly its size must give it whole; and the text must
// survive a compress/decompress round trip of its own, at level 1 and at a
// level chosen by the input's size.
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

void check_round_trip(const std::string& text, const CodecEngine& engine, int level) {
    const std::vector<uint8_t> packed = compress_text(text, engine, level);
    if (decompress_text(as_view(packed), engine) != text) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const CodecEngine& engine = fuzz_engine().engine;
    const std::string_view packed(reinterpret_cast<const char*>(data), size);
    size_t ptr = 0;
    if (decode_varint(packed, ptr) > MAX_TOKENS) return -1;  // not added to the corpus

    std::string text;
    try {
        text = decompress_text(packed, engine);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (decompress_text(packed, engine, text.size()) != text) std::abort();
    if (!text.empty()) {
        bool stopped = false;
        try {
            decompress_text(packed, engine, text.size() - 1);
        } catch (const std::length_error&) {
            stopped = true;
        }
        if (!stopped) std::abort();
    }
    check_round_trip(text, engine, 1);
    check_round_trip(text, engine, 2 + static_cast<int>(size % 8));
    return 0;
}
