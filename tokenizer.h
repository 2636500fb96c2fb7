// Tokenizer: raw tokens and casing, phrase merging and vocabulary-guided
// word splitting, joining tokens back into text, and the expert of a word.
//
// Text is bytes. Byte classes and case mapping are fixed ASCII rules:
// word bytes are A-Z a-z 0-9 and '_'; whitespace is ' ' and 0x09-0x0D;
// every other byte (punctuation, controls, 0x7F, 0x80-0xFF) is "other".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vocab.h"

// (token text, whitespace that follows it)
using Token = std::pair<std::string, std::string>;
// The same, as views into the tokenized text.
using TokenView = std::pair<std::string_view, std::string_view>;

struct TokenizedView {
    std::string_view leading_ws;
    std::vector<TokenView> tokens;
    // The distinct token texts met while tokenizing, and each token's index
    // among them (equal texts, equal ids), so that the compressor need not
    // hash every token again.
    std::vector<std::string_view> words;
    std::vector<uint32_t> word_ids;
};

// The expert given to every word the vocabulary cannot restore.
constexpr int FALLBACK_EXPERT = 31;

// Longest raw word or spacing run the compressed format can hold (its byte
// count is coded with 15-bit lengths).
constexpr size_t MAX_TOKEN_BYTES = 32767;

enum ByteClass : uint8_t { OTHER_BYTE = 0, WORD_BYTE = 1, SPACE_BYTE = 2 };

inline constexpr std::array<uint8_t, 256> BYTE_CLASS = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') t[c] = WORD_BYTE;
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) t[c] = SPACE_BYTE;
    }
    return t;
}();

inline bool is_word_byte(unsigned char c) { return BYTE_CLASS[c] == WORD_BYTE; }
inline bool is_space_byte(unsigned char c) { return BYTE_CLASS[c] == SPACE_BYTE; }
inline char lower_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char upper_byte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
// True when the string holds an ASCII letter, i.e. to_lower(s) != to_upper(s).
bool has_casing(std::string_view s);

std::pair<std::string, std::vector<Token>> raw_tokenize(const std::string& text);
std::string to_lower(const std::string& s);
std::string to_upper(const std::string& s);
std::string capitalize(const std::string& s);
std::string to_title(const std::string& s);
bool is_all_nonword(const std::string& s);
// 0 lower (or no letters), 1 capitalized, 2 upper, 3 title, -1 mixed.
int get_casing(std::string_view w);

// Raw tokens, phrases of two or three words that are vocabulary entries, and
// long words outside the vocabulary split into vocabulary pieces. One more
// rule serves texts beyond the format's limits: a token or spacing longer
// than MAX_TOKEN_BYTES is cut into consecutive tokens of at most that size
// (extra spacing runs ride on tokens with an empty text). Texts within the
// limits are unaffected by it.
std::pair<std::string, std::vector<Token>> tokenize(const std::string& text, const VocabIndex& vocab_to_idx);

// The same tokenization as views into `text` (no copies of token text).
TokenizedView tokenize_views(std::string_view text, const VocabIndex& vocab_to_idx);

std::string detokenize(const std::string& leading_ws, const std::vector<Token>& tokens);

int get_actual_expert(std::string_view w, const VocabIndex& vocab_to_idx, int expert_size);
