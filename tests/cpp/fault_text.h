// Small deterministic text generator for searching texts that hit the
// encoder fault; tests/test_robustness.py carries the same generator in
// Python. A 64-bit LCG (Knuth's MMIX constants), top 31 bits per draw.
#pragma once

#include <cstdint>
#include <string>

using namespace tessik;

// kind 0: words of 1..7 lower-case letters; kind 1: runs of 1..7 printable
// ASCII bytes (0x21..0x7E); kind 2: runs of 1..7 box-drawing characters
// U+2500..U+257F (three UTF-8 bytes each), which no word list holds, so every
// token is coded raw and the coded actions do not depend on the vocabulary
// or the router. Words are separated by a space, one in eight by a newline.
// The text ends after the first word that reaches `bytes`.
inline std::string fault_text(int kind, uint64_t seed, size_t bytes) {
    uint64_t s = seed;
    auto next = [&s]() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    };
    std::string out;
    while (out.size() < bytes) {
        const uint32_t len = 1 + next() % 7;
        for (uint32_t i = 0; i < len; ++i) {
            const uint32_t r = next();
            if (kind == 0) {
                out += static_cast<char>('a' + r % 26);
            } else if (kind == 1) {
                out += static_cast<char>(0x21 + r % 94);
            } else {
                const uint32_t cp = 0x2500 + r % 128;
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        out += next() % 8 == 0 ? '\n' : ' ';
    }
    return out;
}
