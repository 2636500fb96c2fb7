// String forms of the tokenizer's stages and the casing mappings, which the
// tests compare against; the engine itself works on views.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format.h"
#include "tokenizer.h"

using namespace tessik;

// (token text, whitespace that follows it)
using Token = std::pair<std::string, std::string>;

// Copies each view's bytes into owned strings, so the result stays valid after the viewed text is
// gone.
inline std::vector<Token> to_tokens(const std::vector<TokenView>& views) {
    std::vector<Token> tokens;
    tokens.reserve(views.size());
    for (const TokenView& t : views) tokens.emplace_back(std::string(t.first), std::string(t.second));
    return tokens;
}

inline std::pair<std::string, std::vector<Token>> raw_tokenize(const std::string& text) {
    const std::string_view lead = leading_whitespace(text);
    // The lead is cut off first because the raw tokenizer starts a token at its first byte
    // whatever its class; " a b" gives lead " " and tokens ("a", " "), ("b", "").
    return {std::string(lead), to_tokens(raw_token_views(std::string_view(text).substr(lead.size())))};
}

inline std::pair<std::string, std::vector<Token>> tokenize(const std::string& text, const VocabIndex& vocab_to_idx) {
    const TokenizedView tv = tokenize_views(text, vocab_to_idx);
    return {std::string(tv.leading_ws), to_tokens(tv.tokens)};
}

// Inverse of raw_tokenize: its lead and tokens tile the text, so joining them in order restores
// every byte.
inline std::string detokenize(const std::string& leading_ws, const std::vector<Token>& tokens) {
    std::string result = leading_ws;
    for (const Token& t : tokens) result += t.first + t.second;
    return result;
}

inline std::string to_upper(const std::string& s) {
    std::string r(s);
    for (char& c : r) c = upper_byte(c);
    return r;
}

inline std::string capitalize(const std::string& s) {
    // The write to r[0] below needs a first byte.
    if (s.empty()) return {};
    std::string r = to_lower(s);
    // Later words stay lower-case: "new YORK" becomes "New york", where to_title gives "New York".
    r[0] = upper_byte(r[0]);
    return r;
}

inline std::string to_title(const std::string& s) {
    std::string r(s);
    bool cap_next = true;
    for (char& c : r) {
        if (is_space_byte(static_cast<unsigned char>(c))) {
            cap_next = true;
        } else {
            // Any non-space byte uses up the flag, even a digit: "3D o'NEIL" becomes "3d O'neil".
            c = cap_next ? upper_byte(c) : lower_byte(c);
            cap_next = false;
        }
    }
    return r;
}
