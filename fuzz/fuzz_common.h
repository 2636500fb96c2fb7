// Engine state shared by the fuzz harnesses: the built-in vocabulary and
// router, loaded once per process with the loaders' messages swallowed, and
// the CodecEngine made from them, the one object the module codes with.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "format.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

using namespace tessik;

struct FuzzEngine {
    std::shared_ptr<const VocabData> vd;
    TransitionMatrix matrix;
    CodecEngine engine;

    FuzzEngine() {
        std::ostringstream sink;
        std::streambuf* old = std::cerr.rdbuf(sink.rdbuf());
        vd = std::make_shared<const VocabData>(load_and_partition_wordlist(""));
        matrix = load_router("", vd->expert_count);
        std::cerr.rdbuf(old);
        engine = make_codec_engine(vd, matrix);
    }
    FuzzEngine(const FuzzEngine&) = delete;
    FuzzEngine& operator=(const FuzzEngine&) = delete;
};

inline const FuzzEngine& fuzz_engine() {
    static const FuzzEngine engine;
    return engine;
}

inline std::string_view as_view(const std::vector<uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A text in parts cut after a line feed and before a byte that is not
// whitespace, once a part has at least `min_size` bytes and holds such a
// byte: the cuts the module makes in a long str. Each part is handed out as
// a copy of its own, so that a read past its end is the sanitizer's to see.
struct LineParts : TextParts {
    std::string_view text;
    std::vector<size_t> starts{0};
    std::string buffer;

    LineParts(std::string_view t, size_t min_size) : text(t) {
        bool has_word = false;
        for (size_t p = 1; p < text.size(); ++p) {
            has_word = has_word || !is_space_byte(static_cast<unsigned char>(text[p - 1]));
            if (has_word && text[p - 1] == '\n' && !is_space_byte(static_cast<unsigned char>(text[p])) &&
                p - starts.back() >= min_size)
                starts.push_back(p);
        }
    }
    size_t count() const override { return starts.size(); }
    size_t total_size() const override { return text.size(); }
    std::string_view part(size_t k) override {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
        buffer.assign(text.substr(starts[k], end - starts[k]));
        buffer.shrink_to_fit();
        return buffer;
    }
};
