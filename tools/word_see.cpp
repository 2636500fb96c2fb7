// Writes word_see_start.h: the word method's primed escape estimates and
// line-feed estimates, each cell's share of escapes (of line feeds) over short texts of the training corpus, each
// coded alone with the word method's built-in tables (dialogue turns, web lines and
// Wikipedia paragraphs: what a call is too short to learn them from). Whether
// a context escapes does not depend on the estimates, so one pass counts them.
//   g++ -std=c++20 -O2 -I. -I<build>/generated tools/word_see.cpp <build>/libtessik_engine.a -o word_see
//   ./word_see TRAIN_DIR > word_see_start.h
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "context_tables.h"
#include "vocab.h"
#include "word.h"
#include "word_models.h"

using namespace tessik;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every `step`-th line of at least `min_bytes` bytes, at most `count`.
std::vector<std::string> lines_of(const std::string& text, size_t min_bytes, size_t step, size_t count) {
    std::vector<std::string> out;
    size_t seen = 0;
    for (size_t pos = 0; pos < text.size() && out.size() < count;) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end - pos >= min_bytes && seen++ % step == 0) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: word_see TRAIN_DIR > word_see_start.h\n";
        return 2;
    }
    const std::string dir = argv[1];
    std::cerr.setstate(std::ios::failbit);  // silence the loaders
    const VocabData vd = load_and_partition_wordlist("");
    std::cerr.clear();
    const ContextTables tables = load_context_tables(embedded_word_tables(), vd);
    std::vector<std::string> texts;
    for (auto [name, min_bytes, step] :
         {std::tuple{"en-dialogue-sgd-train-part1.txt", 1, 1}, std::tuple{"en-web-ewt-train.txt", 1, 1},
          std::tuple{"en-wikipedia-2015-AB-wiki_00.txt", 200, 1}}) {
        const std::vector<std::string> part = lines_of(slurp(dir + "/" + name), min_bytes, step, 12000);
        texts.insert(texts.end(), part.begin(), part.end());
    }
    wd::SeeTally tally;
    for (const std::string& t : texts) compress_word(t, vd, tables, &tally);
    std::printf(
        "// The word method's primed escape estimates (See in word_models.h), one per\n"
        "// cell in 1/65536 (0: the cell starts from the first context that reads it).\n"
        "// Written by tools/word_see.cpp from %zu short texts of the training corpus;\n"
        "// part of the stream's definition.\n"
        "#pragma once\n\n#include <array>\n#include <cstdint>\n\n#include \"word_format.h\"\n\n"
        "namespace tessik::wd {\n\n// clang-format off\ninline constexpr std::array<uint16_t, SEE_CELLS> SEE_START = {",
        texts.size());
    for (int k = 0; k < wd::SEE_CELLS; ++k) {
        const uint64_t n = tally.trials[k], e = tally.escapes[k];
        uint64_t p = 0;
        if (n >= 16) p = std::clamp<uint64_t>((e * 65536 + n / 2) / n, 64, 65536 - 64);
        std::printf("%s%llu,", k % 16 == 0 ? "\n    " : " ", static_cast<unsigned long long>(p));
    }
    std::printf("\n};\ninline constexpr std::array<uint16_t, LINE_CELLS> LINE_START = {");
    for (uint32_t k = 0; k < wd::LINE_CELLS; ++k) {
        const uint64_t n = tally.spacings[k], e = tally.line_feeds[k];
        uint64_t p = 0;
        if (n >= 16) p = std::clamp<uint64_t>((e * 65536 + n / 2) / n, 64, 65536 - 64);
        std::printf("%s%llu,", k % 16 == 0 ? "\n    " : " ", static_cast<unsigned long long>(p));
    }
    std::printf("\n};\n// clang-format on\n\n}  // namespace tessik::wd\n");
    return 0;
}
