// Engine state shared by the fuzz harnesses: the built-in vocabulary and
// router, loaded once per process with the loaders' messages swallowed.
#pragma once

#include <iostream>
#include <sstream>

#include "router.h"
#include "vocab.h"

struct FuzzEngine {
    VocabData vd;
    TransitionMatrix matrix;

    FuzzEngine() {
        std::ostringstream sink;
        std::streambuf* old = std::cerr.rdbuf(sink.rdbuf());
        vd = load_and_partition_wordlist("");
        matrix = load_router("", vd.expert_count);
        std::cerr.rdbuf(old);
    }
};

inline const FuzzEngine& fuzz_engine() {
    static const FuzzEngine engine;
    return engine;
}
