// Measures how often the rANS encoder leaves a state below L right after
// emitting a word (a step the decoder would misread), on whole texts.
//
//   fault_rate [--starts N] [--no-roundtrip] [--vocab FILE --router FILE] TEXT...
//
// For every text file: the coded actions, the emitting steps and words, the
// faulting steps from start state 1 (all of them, not only the first), the
// start state the compressor settles on, how many of the start states 1..N
// give a decodable stream (and how many of the widely spaced start states
// k * 2^40 would), the fault count the model of fault_chance() expects, and,
// unless --no-roundtrip, a check that the
// engine's own output equals the mirrored encoding and decodes back to the
// text. One JSON object per line on stdout, progress on stderr.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec.h"
#include "router.h"
#include "tests/cpp/codec_actions.h"
#include "vocab.h"

using namespace tessik;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    int starts = ANS_START_STATE_COUNT;
    bool roundtrip = true;
    std::string vocab_path, router_path;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--starts" && i + 1 < argc) {
            starts = std::stoi(argv[++i]);
        } else if (a == "--no-roundtrip") {
            roundtrip = false;
        } else if (a == "--vocab" && i + 1 < argc) {
            vocab_path = argv[++i];
        } else if (a == "--router" && i + 1 < argc) {
            router_path = argv[++i];
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        std::cerr << "usage: fault_rate [--starts N] [--no-roundtrip] [--vocab FILE --router FILE] TEXT...\n";
        return 2;
    }

    std::shared_ptr<const VocabData> vocab;
    TransitionMatrix matrix;
    {
        // The loaders talk on std::cerr; keep the progress output readable.
        std::ostringstream sink;
        std::streambuf* old = std::cerr.rdbuf(sink.rdbuf());
        vocab = std::make_shared<const VocabData>(load_and_partition_wordlist(vocab_path));
        matrix = load_router(router_path, vocab->expert_count);
        std::cerr.rdbuf(old);
    }
    const VocabData& vd = *vocab;
    // The engine the module codes with, built once for every file.
    const CodecEngine engine = make_codec_engine(vocab, matrix);

    int failures = 0;
    for (const std::string& path : files) {
        auto t0 = std::chrono::steady_clock::now();
        std::string text = read_file(path);
        codec_actions::Recorded rec = codec_actions::record(text, vd, matrix);
        const double t_record = seconds_since(t0);
        const size_t n_actions = rec.stream.actions.size();

        t0 = std::chrono::steady_clock::now();
        const codec_actions::Trajectory t1 = codec_actions::trace(rec.stream, 1);
        const double t_trace = seconds_since(t0);

        // How many of the start states 1..starts are fault-free. Small start
        // states differ only in bits that the first emitted word takes away,
        // so their trajectories mostly merge and share their faults; start
        // states k * 2^40 stay apart, and show what independent attempts give.
        int clean_starts = 0, clean_wide = 0;
        uint64_t faults_sum = 0, faults_wide = 0;
        for (int s = 1; s <= starts; ++s) {
            const codec_actions::Trajectory t = s == 1 ? t1 : codec_actions::trace(rec.stream, static_cast<uint64_t>(s));
            faults_sum += t.faults;
            if (t.faults == 0) ++clean_starts;
            const codec_actions::Trajectory w = codec_actions::trace(rec.stream, static_cast<uint64_t>(s) << 40);
            faults_wide += w.faults;
            if (w.faults == 0) ++clean_wide;
        }
        const double expected = codec_actions::expected_faults(rec.stream);

        std::vector<uint8_t> mirrored;
        const uint64_t used = codec_actions::first_decodable_start(rec.stream, &mirrored);
        const size_t tokens = rec.tokens, copies = rec.copies, copied = rec.copied_tokens, raw = rec.raw;
        std::vector<uint8_t> header = std::move(rec.header);
        rec = codec_actions::Recorded{};  // free the actions before the engine runs

        std::string status = "ok";
        double t_comp = 0, t_decomp = 0;
        size_t packed_size = 0;
        if (roundtrip) {
            t0 = std::chrono::steady_clock::now();
            std::vector<uint8_t> packed;
            try {
                packed = compress_text(text, engine);
            } catch (const std::exception& e) {
                status = std::string("compress failed: ") + e.what();
            }
            t_comp = seconds_since(t0);
            packed_size = packed.size();
            if (status == "ok") {
                header.insert(header.end(), mirrored.begin(), mirrored.end());
                if (used != 0 && header != packed) status = "mirrored encoding differs from the engine's";
                mirrored.clear();
                mirrored.shrink_to_fit();
                header.clear();
                header.shrink_to_fit();
                t0 = std::chrono::steady_clock::now();
                try {
                    const std::string back = decompress_text(
                        std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()), engine);
                    if (back != text) status = "round trip differs";
                } catch (const std::exception& e) {
                    status = std::string("decompress failed: ") + e.what();
                }
                t_decomp = seconds_since(t0);
            }
        }
        if (status != "ok") ++failures;

        std::printf(
            "{\"file\": \"%s\", \"bytes\": %zu, \"tokens\": %zu, \"copy_records\": %zu, \"copied_tokens\": %zu, "
            "\"raw_words\": %zu, \"actions\": %zu, \"emitting_steps\": %llu, \"words\": %llu, "
            "\"faults_start1\": %llu, \"faults_mean_over_starts\": %.3f, \"starts_tried\": %d, "
            "\"clean_starts\": %d, \"faults_mean_wide_starts\": %.3f, \"clean_wide_starts\": %d, "
            "\"expected_faults\": %.3f, \"start_used\": %llu, \"packed_bytes\": %zu, \"record_s\": %.2f, "
            "\"trace_s\": %.2f, \"compress_s\": %.2f, \"decompress_s\": %.2f, \"status\": \"%s\"}\n",
            path.c_str(), text.size(), tokens, copies, copied, raw, n_actions,
            static_cast<unsigned long long>(t1.emitting_steps), static_cast<unsigned long long>(t1.words),
            static_cast<unsigned long long>(t1.faults), static_cast<double>(faults_sum) / starts, starts,
            clean_starts, static_cast<double>(faults_wide) / starts, clean_wide, expected,
            static_cast<unsigned long long>(used), packed_size, t_record, t_trace, t_comp, t_decomp,
            status.c_str());
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
