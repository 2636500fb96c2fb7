// Vocabulary: the word list (a file or the built-in list), merged with three
// small built-in tables, ordered, padded and cut into 32 equal experts.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Hash for string keys that also accepts std::string_view, so lookups with a
// view into the text never build a temporary std::string.
struct StringViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using VocabIndex = std::unordered_map<std::string, int, StringViewHash, std::equal_to<>>;

struct VocabData {
    std::vector<std::string> vocab;  // entries by global index
    VocabIndex vocab_to_idx;         // entry -> global index
    int expert_count = 0;            // always 32 once loaded
    int expert_size = 0;             // entries per expert
};

extern const std::array<const char*, 37> COMMON_PHRASES;
extern const std::array<const char*, 40> COMMON_WORDS;
extern const std::array<const char*, 20> COMMON_AFFIXES;

// The built-in word list as one text (the embedded chunks joined).
std::string embedded_wordlist_text();

// Reads the word list at `filepath` (the built-in list if it cannot be
// opened, with a warning on std::cerr), merges the tables and partitions the
// result. Writes two count lines to std::cerr. Never fails on its input.
VocabData load_and_partition_wordlist(const std::string& filepath);
