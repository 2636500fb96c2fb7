// libFuzzer harness for the word method, both directions in one: the
// first input byte chooses. Even: decompress the rest as a word stream
// (acceptable outcomes are a text, which must then survive a round trip of
// its own, or std::invalid_argument / std::length_error past MAX_OUTPUT).
// Odd: compress the rest, require it back exactly and the same bytes when
// compressed again; 3 mod 4: with tables counted from the rest up to its
// first NUL, the text after it. Anything else - another exception, a crash,
// a sanitizer report, a leak, a hang - is a finding.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "word.h"
#include "fuzz/fuzz_common.h"

using namespace tessik;

namespace {

constexpr size_t MAX_OUTPUT = 1u << 20;

const ContextTables& fuzz_tables() {
    static const ContextTables tables = load_context_tables(embedded_word_tables(), *fuzz_engine().vd);
    return tables;
}

std::string_view view(const std::vector<uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const VocabData& vd = *fuzz_engine().vd;
    const ContextTables& tables = fuzz_tables();
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 4 == 3) {
        // Tables counted from the input up to its first NUL (as Codec.train
        // counts them), then the rest compressed with them and back.
        const size_t cut = std::min(rest.find('\0'), rest.size());
        const ContextTables own = load_context_tables(count_context_tables(rest.substr(0, cut), vd), vd);
        const std::string_view text = rest.substr(std::min(cut + 1, rest.size()));
        const std::vector<uint8_t> packed = compress_word(text, vd, own);
        if (decompress_word(view(packed), vd, own) != text) std::abort();
        return 0;
    }
    if (data[0] % 2 == 0) {
        std::string text;
        try {
            text = decompress_word(rest, vd, tables, MAX_OUTPUT);
        } catch (const std::invalid_argument&) {
            return 0;
        } catch (const std::length_error&) {
            return 0;
        }
        const std::vector<uint8_t> again = compress_word(text, vd, tables);
        if (decompress_word(view(again), vd, tables) != text) std::abort();
        return 0;
    }
    const std::vector<uint8_t> packed = compress_word(rest, vd, tables);
    if (rest.empty() != packed.empty()) std::abort();
    if (decompress_word(view(packed), vd, tables) != rest) std::abort();
    if (compress_word(rest, vd, tables) != packed) std::abort();
    return 0;
}
