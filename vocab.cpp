#include "vocab.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <unordered_set>

#include "embedded_assets.h"

const std::array<const char*, 37> COMMON_PHRASES = {
    "of the",    "in the",   "to the",   "on the",     "and the",   "for the",      "to be",
    "it is",     "that the", "with the", "at the",     "by the",    "from the",     "this is",
    "will be",   "he is",    "she is",   "john smith", "mary jane", "peter parker", "new york",
    "united states", "one of", "out of", "as a",       "in a",      "for a",        "to a",
    "with a",    "of his",   "in his",   "to his",     "and his",   "for his",      "he has",
    "has been",  "have been",
};

const std::array<const char*, 40> COMMON_WORDS = {
    "the",  "be",   "to",  "of",   "and",  "a",    "in",  "that",  "have",  "i",
    "it",   "for",  "not", "on",   "with", "he",   "as",  "you",   "do",    "at",
    "this", "but",  "his", "by",   "from", "they", "we",  "say",   "her",   "she",
    "or",   "an",   "will", "my",  "one",  "all",  "would", "there", "their", "what",
};

const std::array<const char*, 20> COMMON_AFFIXES = {
    "ing", "ed",  "ly",  "tion", "ment", "ness", "able", "ible", "ous", "ist",
    "ism", "ity", "ers", "est",  "pre",  "pro",  "dis",  "mis",  "un",  "re",
};

namespace {

// Only A-Z change; every other byte, including all of 0x80-0xFF, stays.
std::string to_lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

using StringSet = std::unordered_set<std::string, StringViewHash, std::equal_to<>>;

// Normalises one line and, if it is new, records it.
void accept_line(std::string_view line, std::vector<std::string>& raw_words, StringSet& seen) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) return;
    std::string entry = to_lower(line);
    if (seen.insert(entry).second) raw_words.push_back(std::move(entry));
}

// Splits at line feeds; a last line without a line feed counts too.
void read_lines(std::string_view text, std::vector<std::string>& raw_words, StringSet& seen) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        accept_line(text.substr(start, end - start), raw_words, seen);
        start = end + 1;
    }
}

}  // namespace

std::string embedded_wordlist_text() {
    std::string text;
    for (const char* chunk : EMBEDDED_VOCAB_CHUNKS) text += chunk;
    return text;
}

VocabData load_and_partition_wordlist(const std::string& filepath) {
    std::vector<std::string> raw_words;
    StringSet seen;
    raw_words.reserve(65536);
    seen.reserve(65536);

    std::ifstream file;
    if (!filepath.empty()) file.open(filepath, std::ios::binary);
    if (!file.is_open()) {
        std::cerr << "'" << filepath << "' not found on disk. Loading embedded vocabulary chunks from binary...\n";
        read_lines(embedded_wordlist_text(), raw_words, seen);
    } else {
        std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        file.close();
        read_lines(content, raw_words, seen);
    }

    for (const char* affix : COMMON_AFFIXES)
        if (seen.insert(affix).second) raw_words.emplace_back(affix);
    for (const char* phrase : COMMON_PHRASES)
        if (seen.insert(phrase).second) raw_words.emplace_back(phrase);

    const int total_words = static_cast<int>(raw_words.size());
    std::cerr << "Loaded " << total_words << " unique tokens (including N-Grams).\n";

    // Front: phrases, then the common words the list holds, then affixes.
    std::vector<std::string> sorted_vocab;
    sorted_vocab.reserve(raw_words.size());
    StringSet already;
    already.reserve(raw_words.size());
    auto place_front = [&](const char* entry) {
        if (seen.count(std::string_view(entry)) && already.insert(entry).second) sorted_vocab.emplace_back(entry);
    };
    for (const char* p : COMMON_PHRASES) place_front(p);
    for (const char* w : COMMON_WORDS) place_front(w);
    for (const char* a : COMMON_AFFIXES) place_front(a);
    for (std::string& w : raw_words)
        if (!already.count(std::string_view(w))) {
            already.insert(w);
            sorted_vocab.push_back(std::move(w));
        }

    VocabData vd;
    vd.expert_count = 32;
    vd.expert_size = (total_words + 31) / 32;
    std::cerr << "Experts: " << vd.expert_count << " | Capacity/Exp: " << vd.expert_size << "\n";

    const int padded_size = vd.expert_size * vd.expert_count;
    vd.vocab = std::move(sorted_vocab);
    vd.vocab.reserve(static_cast<size_t>(padded_size));
    for (int i = total_words; i < padded_size; ++i) vd.vocab.push_back("padding" + std::to_string(i));

    // A later index overwrites an earlier one with the same text; only a list
    // entry spelled like a padding entry can collide.
    vd.vocab_to_idx.reserve(static_cast<size_t>(padded_size));
    for (int i = 0; i < padded_size; ++i) vd.vocab_to_idx.insert_or_assign(vd.vocab[i], i);
    return vd;
}
