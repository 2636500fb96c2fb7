// libFuzzer harness: compress arbitrary bytes, decompress the result, and
// require the exact input back. Compressing the same input twice, and through
// the prepared CodecEngine, must give the same bytes, which the engine must
// read back too. Any exception, crash or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "fuzz/fuzz_common.h"

using namespace tessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzEngine& e = fuzz_engine();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<uint8_t> packed =
        compress_adaptive_moe(text, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count, e.vd.expert_size);
    if (text.empty() != packed.empty()) std::abort();
    const std::string back = decompress_adaptive_moe(
        std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()), e.vd.vocab, e.vd.vocab_to_idx,
        e.matrix, e.vd.expert_count, e.vd.expert_size);
    if (back != text) std::abort();
    const std::vector<uint8_t> again =
        compress_adaptive_moe(text, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count, e.vd.expert_size);
    if (again != packed) std::abort();
    if (compress_text(text, e.engine) != packed) std::abort();
    if (decompress_text(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()), e.engine) != text)
        std::abort();
    return 0;
}
