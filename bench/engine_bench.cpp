// Times the engine's stages on one file, without Python in the way:
//   engine_bench FILE [ROUNDS]
// Prints tokenize, compress and decompress throughput in MB/s (10^6 bytes of
// the input per second, best of ROUNDS) and checks the round trip.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "codec.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

namespace {
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: engine_bench FILE [ROUNDS]\n";
        return 2;
    }
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    std::ifstream f(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    auto t0 = std::chrono::steady_clock::now();
    std::cerr.setstate(std::ios::failbit);  // silence the loaders
    const VocabData vd = load_and_partition_wordlist("");
    const TransitionMatrix matrix = load_router("", vd.expert_count);
    std::cerr.clear();
    const double init_s = seconds_since(t0);

    double tok = 1e9, comp = 1e9, decomp = 1e9;
    std::vector<uint8_t> packed;
    std::string back;
    for (int r = 0; r < rounds; ++r) {
        t0 = std::chrono::steady_clock::now();
        const TokenizedView tv = tokenize_views(text, vd.vocab_to_idx);
        tok = std::min(tok, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        packed = compress_adaptive_moe(text, vd.vocab_to_idx, matrix, vd.expert_count, vd.expert_size);
        comp = std::min(comp, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        back = decompress_adaptive_moe(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()),
                                       vd.vocab, vd.vocab_to_idx, matrix, vd.expert_count, vd.expert_size);
        decomp = std::min(decomp, seconds_since(t0));
    }
    const double mb = text.size() / 1e6;
    std::cout << "init " << init_s * 1000 << " ms | tokenize " << mb / tok << " MB/s | compress " << mb / comp
              << " MB/s | decompress " << mb / decomp << " MB/s | " << 8.0 * packed.size() / text.size()
              << " bits/byte | round trip " << (back == text ? "ok" : "FAILED") << "\n";
    return back == text ? 0 : 1;
}
