// Searches generated texts for one whose rANS encoding from start state 1 has
// a step that emits a word and leaves the state below L (the compressor must
// then retry from another start state).
//
//   find_fault survey KIND BYTES COUNT      fault rate over COUNT seeds, all 64 start states
//   find_fault search KIND BYTES FIRST COUNT  seeds in FIRST.. whose start state 1 faults
//
// The generator is tests/cpp/fault_text.h, mirrored in tests/test_robustness.py.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "router.h"
#include "tests/cpp/codec_actions.h"
#include "tests/cpp/fault_text.h"
#include "vocab.h"

using namespace tessik;

// Both modes run the same chain for each seed: fault_text builds a text, record turns it into
// coder actions, and trace replays those actions from a start state. Nothing is carried from seed
// to seed except the survey's sums, so a reported seed can be rerun alone with the same KIND and
// BYTES.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: find_fault survey KIND BYTES COUNT | search KIND BYTES FIRST COUNT\n";
        return 2;
    }
    const std::string mode = argv[1];
    const int kind = std::atoi(argv[2]);
    const size_t bytes = std::strtoull(argv[3], nullptr, 10);

    VocabData vd;
    TransitionMatrix matrix;
    {
        std::ostringstream sink;
        std::streambuf* old = std::cerr.rdbuf(sink.rdbuf());
        // An empty path makes the word list come from the embedded chunks. The vocabulary has to
        // be loaded first because load_router needs its expert_count.
        vd = load_and_partition_wordlist("");
        matrix = load_router("", vd.expert_count);
        // This must run before the block ends: sink dies there, and std::cerr would be left
        // pointing at a destroyed buffer.
        std::cerr.rdbuf(old);
    }

    if (mode == "survey") {
        const uint64_t count = std::strtoull(argv[4], nullptr, 10);
        uint64_t actions = 0, emitting = 0, faults = 0, faulty_texts = 0;
        double expected = 0.0;
        for (uint64_t seed = 0; seed < count; ++seed) {
            const std::string text = fault_text(kind, seed, bytes);
            const codec_actions::Recorded rec = codec_actions::record(text, vd, matrix);
            // Added once per text, while emitting and faults below grow once per start state.
            actions += rec.stream.actions.size();
            expected += codec_actions::expected_faults(rec.stream);
            bool any = false;
            for (int k = 0; k < ANS_START_STATE_COUNT; ++k) {
                const uint64_t s = ans_start_state(k);
                const codec_actions::Trajectory t = codec_actions::trace(rec.stream, s);
                emitting += t.emitting_steps;
                faults += t.faults;
                // Only start state 1 marks a text as faulty, the same test that search mode
                // applies.
                if (s == 1 && t.faults) any = true;
            }
            faulty_texts += any;
        }
        // Actions were counted once per text, so their rate also divides by the number of start
        // states: 32 faults over 1,000,000 actions and 64 states give 0.5 per million. The
        // emitting steps already cover every state and need no such factor.
        std::printf(
            "kind %d bytes %zu texts %llu: actions/text %.0f, faults per M actions %.4f, per M emitting steps %.3f, "
            "texts faulting at start 1: %llu; expected faults per text %.3g (per M actions %.4f)\n",
            kind, bytes, static_cast<unsigned long long>(count), static_cast<double>(actions) / count,
            1e6 * faults / (static_cast<double>(actions) * ANS_START_STATE_COUNT),
            1e6 * faults / static_cast<double>(emitting), static_cast<unsigned long long>(faulty_texts),
            expected / count, 1e6 * expected / actions);
        return 0;
    }

    if (argc < 6) return 2;
    const uint64_t first = std::strtoull(argv[4], nullptr, 10);
    const uint64_t count = std::strtoull(argv[5], nullptr, 10);
    // The end is exclusive: FIRST 100 with COUNT 3 tries seeds 100, 101 and 102.
    for (uint64_t seed = first; seed < first + count; ++seed) {
        const std::string text = fault_text(kind, seed, bytes);
        const codec_actions::Recorded rec = codec_actions::record(text, vd, matrix);
        const codec_actions::Trajectory t = codec_actions::trace(rec.stream, 1);
        if (t.faults) {
            // The start used is printed as 0 when no start state gives a decodable stream.
            std::printf("kind %d bytes %zu seed %llu: %llu fault(s) at start 1, start used %llu, actions %zu\n", kind,
                        text.size(), static_cast<unsigned long long>(seed), static_cast<unsigned long long>(t.faults),
                        static_cast<unsigned long long>(codec_actions::first_decodable_start(rec.stream)),
                        rec.stream.actions.size());
            // Flushed per hit, so results show during a long search even through a pipe.
            std::fflush(stdout);
        }
    }
    // A search without hits also returns 0; only the printed lines tell.
    return 0;
}
