// Times the context method without Python in the way.
//   context_bench FILE... [--rounds N]
//     compress and decompress MB/s per file and over all files (10^6 bytes
//     of input per second, best of N rounds), round trip checked.
//     --decompress-only: compress once, then time only the decompressions
//     (so that a profiler sees the decoder alone).
//   context_bench --lines FILE [--min BYTES] [--count N] [--rounds N]
//     microseconds per compress and per decompress call, each non-empty line
//     (of at least BYTES bytes; the first N such lines) compressed alone.
// --cpu-time (either form): time by the process's CPU clock instead of the
// wall clock, so that time spent waiting for a core on a loaded machine is
// not counted.
// --word (either form): the word method instead of the context method.
// Both print a digest of every compressed output, so two builds that must
// write the same bytes can be compared.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "context.h"
#include "word.h"
#include "vocab.h"

using namespace tessik;

namespace {

bool use_cpu_time = false;
bool word_method = false;

std::vector<uint8_t> compress_with(std::string_view text, const VocabData& vd, const ContextTables& tables) {
    return word_method ? compress_word(text, vd, tables) : compress_context(text, vd, tables);
}

std::string decompress_with(std::string_view packed, const VocabData& vd, const ContextTables& tables) {
    return word_method ? decompress_word(packed, vd, tables) : decompress_context(packed, vd, tables);
}

// Seconds on the chosen clock.
double now() {
    if (use_cpu_time) {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string_view as_view(const std::vector<uint8_t>& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

std::string read_input(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// FNV-1a over the lengths and bytes of the outputs.
struct Digest {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(std::string_view bytes) {
        for (uint64_t n = bytes.size(), k = 0; k < 8; ++k, n >>= 8) step(static_cast<uint8_t>(n));
        for (char c : bytes) step(static_cast<uint8_t>(c));
    }
    void step(uint8_t b) { h = (h ^ b) * 0x100000001b3ull; }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    std::string lines_file;
    size_t min_bytes = 1, count = SIZE_MAX;
    int rounds = 3;
    bool decompress_only = false;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--rounds" && k + 1 < argc)
            rounds = std::stoi(argv[++k]);
        else if (a == "--lines" && k + 1 < argc)
            lines_file = argv[++k];
        else if (a == "--min" && k + 1 < argc)
            min_bytes = std::stoul(argv[++k]);
        else if (a == "--count" && k + 1 < argc)
            count = std::stoul(argv[++k]);
        else if (a == "--decompress-only")
            decompress_only = true;
        else if (a == "--cpu-time")
            use_cpu_time = true;
        else if (a == "--word")
            word_method = true;
        else
            files.push_back(a);
    }
    if (files.empty() == lines_file.empty()) {
        std::cerr
            << "usage: context_bench FILE... [--rounds N] [--decompress-only] [--cpu-time] [--word] | context_bench --lines FILE [--min B] [--count N] [--rounds N] [--cpu-time] [--word]\n";
        return 2;
    }
    std::cerr.setstate(std::ios::failbit);  // silence the loaders
    const VocabData vd = load_and_partition_wordlist("");
    std::cerr.clear();
    const ContextTables tables =
        load_context_tables(word_method ? embedded_word_tables() : embedded_context_tables(), vd);
    Digest digest;
    bool ok = true;

    if (!lines_file.empty()) {
        const std::string text = read_input(lines_file);
        std::vector<std::string> lines;
        for (size_t pos = 0; pos < text.size() && lines.size() < count;) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            if (end - pos >= min_bytes) lines.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        std::vector<std::vector<uint8_t>> packed(lines.size());
        double comp = 1e9, decomp = 1e9;
        size_t in_bytes = 0, out_bytes = 0;
        for (int r = 0; r < rounds; ++r) {
            double t0 = now();
            for (size_t k = 0; k < lines.size(); ++k) packed[k] = compress_with(lines[k], vd, tables);
            comp = std::min(comp, now() - t0);
            t0 = now();
            for (size_t k = 0; k < lines.size(); ++k) ok &= decompress_with(as_view(packed[k]), vd, tables) == lines[k];
            decomp = std::min(decomp, now() - t0);
        }
        for (size_t k = 0; k < lines.size(); ++k) {
            digest.add(as_view(packed[k]));
            in_bytes += lines[k].size();
            out_bytes += packed[k].size();
        }
        const double n = static_cast<double>(lines.size());
        std::printf(
            "%zu lines, mean %.1f bytes -> %.1f | compress %.2f us | decompress %.2f us | round trip %s | digest %016llx\n",
            lines.size(), in_bytes / n, out_bytes / n, comp / n * 1e6, decomp / n * 1e6, ok ? "ok" : "FAILED",
            static_cast<unsigned long long>(digest.h));
        return ok ? 0 : 1;
    }

    double all_comp = 0, all_decomp = 0;
    size_t all_bytes = 0, all_packed = 0;
    for (const std::string& path : files) {
        const std::string text = read_input(path);
        std::vector<uint8_t> packed;
        std::string back;
        double comp = 1e9, decomp = 1e9;
        for (int r = 0; r < rounds; ++r) {
            double t0 = now();
            if (r == 0 || !decompress_only) packed = compress_with(text, vd, tables);
            comp = std::min(comp, now() - t0);
            t0 = now();
            back = decompress_with(as_view(packed), vd, tables);
            decomp = std::min(decomp, now() - t0);
        }
        ok &= back == text;
        digest.add(as_view(packed));
        all_comp += comp;
        all_decomp += decomp;
        all_bytes += text.size();
        all_packed += packed.size();
        const std::string name = path.substr(path.rfind('/') + 1);
        std::printf("%-48s %9zu -> %8zu | compress %6.2f MB/s | decompress %6.2f MB/s%s\n", name.c_str(), text.size(),
                    packed.size(), text.size() / comp / 1e6, text.size() / decomp / 1e6,
                    back == text ? "" : " | FAILED");
    }
    std::printf("all %zu -> %zu | compress %.2f MB/s | decompress %.2f MB/s | round trip %s | digest %016llx\n",
                all_bytes, all_packed, all_bytes / all_comp / 1e6, all_bytes / all_decomp / 1e6, ok ? "ok" : "FAILED",
                static_cast<unsigned long long>(digest.h));
    return ok ? 0 : 1;
}
