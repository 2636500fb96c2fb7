// Engine state shared by the fuzz harnesses: the built-in vocabulary and
// router, loaded once per process with the loaders' messages swallowed, and
// the CodecEngine prepared from them.
#pragma once

#include <iostream>
#include <memory>
#include <sstream>

#include "codec.h"
#include "router.h"
#include "vocab.h"

using namespace tessik;

struct FuzzEngine {
    VocabData vd;
    TransitionMatrix matrix;
    CodecEngine engine;

    FuzzEngine() {
        std::ostringstream sink;
        std::streambuf* old = std::cerr.rdbuf(sink.rdbuf());
        vd = load_and_partition_wordlist("");
        matrix = load_router("", vd.expert_count);
        std::cerr.rdbuf(old);
        // The vocabulary lives as long as this object: a non-owning pointer.
        engine = make_codec_engine(std::shared_ptr<const VocabData>(std::shared_ptr<const VocabData>(), &vd), matrix);
    }
    FuzzEngine(const FuzzEngine&) = delete;
    FuzzEngine& operator=(const FuzzEngine&) = delete;
};

inline const FuzzEngine& fuzz_engine() {
    static const FuzzEngine engine;
    return engine;
}
