// libFuzzer harness: compress arbitrary bytes with the CodecEngine, as the
// module does, decompress the result and require the exact input back. The
// first byte (also part of the text) chooses the level, 1 to 9. The same
// text compressed again, and read in parts cut at line starts (as the module
// reads a long str), must give the same bytes. Any exception, crash or
// sanitizer report is a finding.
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
    const CodecEngine& engine = fuzz_engine().engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int level = size == 0 ? 1 : 1 + data[0] % 9;
    const std::vector<uint8_t> packed = compress_text(text, engine, level);
    if (text.empty() != packed.empty()) std::abort();
    if (decompress_text(as_view(packed), engine) != text) std::abort();
    if (compress_text(text, engine, level) != packed) std::abort();
    // Parts of at least 1 to 64 bytes, chosen by the last byte.
    LineParts parts(text, size == 0 ? 1 : 1 + data[size - 1] % 64);
    if (compress_parts(parts, engine, level) != packed) std::abort();
    return 0;
}
