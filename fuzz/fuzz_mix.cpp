// libFuzzer harness for the mix method, both directions in one: the first
// input byte chooses (bit 1: with a fixed priming, as a trained codec has
// one). Even: decompress the rest as a mix stream (acceptable
// outcomes are a text, which must then survive a round trip of its own, or
// std::invalid_argument / std::length_error past MAX_OUTPUT). Odd: compress
// the rest, require it back exactly and the same bytes when compressed
// again. Anything else - another exception, a crash, a sanitizer report, a
// leak, a hang - is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mix.h"

using namespace tessik;

namespace {

constexpr size_t MAX_OUTPUT = 1u << 18;

const MixPriming* fuzz_priming() {
    static const std::shared_ptr<const MixPriming> priming = make_mix_priming(
        "USER: I want to book a table for 2 at 7:30 pm.\nSYSTEM: Which restaurant? 東京 Москва 12,5 %\n"
        "2024-01-05 12:00:01 host1 sshd[4242]: accepted key for user3\n");
    return priming.get();
}

std::string_view view(const std::vector<uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const MixPriming* priming = (data[0] & 2) ? fuzz_priming() : nullptr;
    if (data[0] % 2 == 0) {
        std::string text;
        try {
            text = decompress_mix(rest, MAX_OUTPUT, priming);
        } catch (const std::invalid_argument&) {
            return 0;
        } catch (const std::length_error&) {
            return 0;
        }
        if (text.size() > MAX_OUTPUT) std::abort();
        const std::vector<uint8_t> again = compress_mix(text, priming);
        if (decompress_mix(view(again), SIZE_MAX, priming) != text) std::abort();
        return 0;
    }
    const std::vector<uint8_t> packed = compress_mix(rest, priming);
    if (rest.empty() != packed.empty()) std::abort();
    if (decompress_mix(view(packed), SIZE_MAX, priming) != rest) std::abort();
    if (compress_mix(rest, priming) != packed) std::abort();
    return 0;
}
