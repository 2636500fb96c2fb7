// Times the engine without Python in the way.
//   engine_bench FILE [ROUNDS]
//     tokenize, compress and decompress throughput on one file in MB/s (10^6
//     bytes of the input per second, best of ROUNDS); checks the round trip
//     and prints a digest of the compressed bytes.
//   engine_bench --decompress FILE ROUNDS
//     compresses once, then only decompresses ROUNDS times (for profilers).
//   engine_bench FILE ROUNDS LEVEL
//     the same at a compression level other than 1.
//   engine_bench --peak FILE [LEVEL]
//     the most heap one compress call holds at once (every operator new
//     counted, touched or not), in bytes and as a multiple of the input's
//     size, and the call's peak RSS over the RSS before it (Linux); no timing.
//   engine_bench --calls FILE BYTES CALLS [--engine-only]
//     microseconds per compress and per decompress call on the first BYTES
//     bytes of FILE (cut back to a space), averaged over CALLS calls; then
//     the same through the loose-asset calls (which build an engine per
//     call) unless --engine-only.
// All build one CodecEngine first, as a long-lived codec object would, and
// time the calls the module makes with it.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <fstream>
#include <iostream>
#include <iterator>
#include <malloc.h>
#include <memory>
#include <string>

#include "codec.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

using namespace tessik;

// Heap accounting for --peak: every allocation carries its size in a
// 16-byte prefix, so that the delete without a size can count it back.
namespace heap {
std::atomic<size_t> live{0}, peak{0};

void* take(size_t n) {
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    const size_t now = live.fetch_add(n) + n;
    size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return static_cast<char*>(p) + 16;
}

void give(void* q) {
    if (!q) return;
    void* p = static_cast<char*>(q) - 16;
    live.fetch_sub(*static_cast<size_t*>(p));
    std::free(p);
}
}  // namespace heap

void* operator new(size_t n) { return heap::take(n); }
void* operator new[](size_t n) { return heap::take(n); }
// malloc's blocks and the prefix keep 16-byte alignment, the most the engine asks for.
void* operator new(size_t n, std::align_val_t a) { return static_cast<size_t>(a) <= 16 ? heap::take(n) : throw std::bad_alloc(); }
void* operator new[](size_t n, std::align_val_t a) { return static_cast<size_t>(a) <= 16 ? heap::take(n) : throw std::bad_alloc(); }
void operator delete(void* p) noexcept { heap::give(p); }
void operator delete[](void* p) noexcept { heap::give(p); }
void operator delete(void* p, size_t) noexcept { heap::give(p); }
void operator delete[](void* p, size_t) noexcept { heap::give(p); }
void operator delete(void* p, std::align_val_t) noexcept { heap::give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { heap::give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { heap::give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { heap::give(p); }

namespace {

// A field of /proc/self/status in KiB, or 0 where there is none.
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string_view as_view(const std::vector<uint8_t>& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

struct Assets {
    std::shared_ptr<const VocabData> vd;
    TransitionMatrix matrix;
    CodecEngine engine;
};

Assets load_assets() {
    Assets a;
    std::cerr.setstate(std::ios::failbit);  // silence the loaders
    a.vd = std::make_shared<const VocabData>(load_and_partition_wordlist(""));
    a.matrix = load_router("", a.vd->expert_count);
    std::cerr.clear();
    a.engine = make_codec_engine(a.vd, a.matrix);
    return a;
}

// FNV-1a of the compressed bytes: two builds that must write the same bytes print the same digest.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

int time_calls(const std::string& file_text, size_t bytes, int calls, bool with_loose) {
    std::string text = file_text.substr(0, bytes);
    const size_t cut = text.rfind(' ');
    if (text.size() < file_text.size() && cut != std::string::npos && cut > 0) text.resize(cut);
    const Assets a = load_assets();
    std::vector<uint8_t> packed;
    std::string back;
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < calls; ++k) packed = compress_text(text, a.engine);
    const double comp = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < calls; ++k) back = decompress_text(as_view(packed), a.engine);
    const double decomp = seconds_since(t0);
    std::cout << text.size() << " bytes -> " << packed.size() << " | compress " << comp / calls * 1e6
              << " us | decompress " << decomp / calls * 1e6 << " us | round trip " << (back == text ? "ok" : "FAILED");
    if (!with_loose) {
        std::cout << "\n";
        return back == text ? 0 : 1;
    }
    // The same through the loose-asset calls, which build an engine each time:
    // what a caller pays that does not keep one.
    const VocabData& vd = *a.vd;
    t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < calls; ++k)
        packed = compress_adaptive_moe(text, vd.vocab_to_idx, a.matrix, vd.expert_count, vd.expert_size);
    const double loose_comp = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < calls; ++k)
        back = decompress_adaptive_moe(as_view(packed), vd.vocab, vd.vocab_to_idx, a.matrix, vd.expert_count,
                                       vd.expert_size);
    const double loose_decomp = seconds_since(t0);
    std::cout << " | loose-asset calls " << loose_comp / calls * 1e6 << " + " << loose_decomp / calls * 1e6
              << " us | round trip " << (back == text ? "ok" : "FAILED") << "\n";
    return back == text ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::string(argv[1]) == "--calls" && argc < 5)) {
        std::cerr << "usage: engine_bench FILE [ROUNDS] | engine_bench --calls FILE BYTES CALLS\n";
        return 2;
    }
    const bool calls_mode = std::string(argv[1]) == "--calls";
    const bool decompress_mode = std::string(argv[1]) == "--decompress";
    const bool peak_mode = std::string(argv[1]) == "--peak";
    if (peak_mode && argc < 3) return 2;
    std::ifstream f(argv[calls_mode || peak_mode || decompress_mode ? 2 : 1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (calls_mode) return time_calls(text, std::stoul(argv[3]), std::stoi(argv[4]), argc < 6 || std::string(argv[5]) != "--engine-only");
    if (peak_mode) {
        const int level = argc > 3 ? std::stoi(argv[3]) : 1;
        const Assets a = load_assets();
        malloc_trim(0);
        // Linux: VmHWM restarts from the present RSS after writing 5 to clear_refs.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long rss_before = status_kib("VmRSS");
        const size_t before = heap::live.load();
        heap::peak.store(before);
        const size_t packed_size = compress_text(text, a.engine, level).size();
        const size_t peak = heap::peak.load() - before;
        const long rss_peak = status_kib("VmHWM") - rss_before;
        const CodedText coded = code_text(text, a.engine, level);
        std::cout << "level " << level << " | input " << text.size() << " | output " << packed_size
                  << " | compress peak heap " << peak << " bytes = " << static_cast<double>(peak) / text.size()
                  << " x input | peak RSS " << static_cast<double>(rss_peak) * 1024 / text.size() << " x input | "
                  << coded.token_count << " tokens, coder log "
                  << static_cast<double>(coded.stream.log_bytes()) / std::max<size_t>(1, coded.token_count)
                  << " bytes per token\n";
        return 0;
    }

    if (decompress_mode) {
        const Assets a = load_assets();
        const std::vector<uint8_t> packed = compress_text(text, a.engine);
        const int rounds = argc > 3 ? std::stoi(argv[3]) : 10;
        double best = 1e9;
        std::string back;
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            back = decompress_text(as_view(packed), a.engine);
            best = std::min(best, seconds_since(t0));
        }
        std::cout << "decompress " << text.size() / 1e6 / best << " MB/s | round trip " << (back == text ? "ok" : "FAILED") << "\n";
        return back == text ? 0 : 1;
    }

    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    const int level = argc > 3 ? std::stoi(argv[3]) : 1;
    auto t0 = std::chrono::steady_clock::now();
    const Assets a = load_assets();
    const double init_s = seconds_since(t0);

    double tok = 1e9, comp = 1e9, decomp = 1e9;
    std::vector<uint8_t> packed;
    std::string back;
    for (int r = 0; r < rounds; ++r) {
        t0 = std::chrono::steady_clock::now();
        const TokenizedView tv = tokenize_views(text, a.vd->vocab_to_idx);
        tok = std::min(tok, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        packed = compress_text(text, a.engine, level);
        comp = std::min(comp, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        back = decompress_text(as_view(packed), a.engine);
        decomp = std::min(decomp, seconds_since(t0));
    }
    const double mb = text.size() / 1e6;
    std::cout << "init " << init_s * 1000 << " ms | tokenize " << mb / tok << " MB/s | compress " << mb / comp
              << " MB/s | decompress " << mb / decomp << " MB/s | " << 8.0 * packed.size() / text.size()
              << " bits/byte | round trip " << (back == text ? "ok" : "FAILED") << " | digest " << std::hex
              << fnv1a(packed) << std::dec << "\n";
    return back == text ? 0 : 1;
}
