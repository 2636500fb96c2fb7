// Tokenizer: raw tokens and casing, phrase merging and vocabulary-guided
// word splitting, joining tokens back into text, and the expert of a word.
// Byte classes and case mapping are in format.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format.h"
#include "vocab.h"

namespace tessik {

// (token text, whitespace that follows it), as views into the tokenized text.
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

// True when the string holds an ASCII letter, i.e. to_lower(s) != to_upper(s).
bool has_casing(std::string_view s);

// The whitespace run that starts a text.
std::string_view leading_whitespace(std::string_view text);
// Cuts text (after its leading whitespace) into runs of word bytes or of
// other bytes, each with the whitespace run that follows it.
std::vector<TokenView> raw_token_views(std::string_view rest);
// The casing class of a word (see Casing in format.h): 0 lower (or no
// letters), 1 capitalized, 2 upper, 3 title, -1 mixed.
int get_casing(std::string_view w);

// Raw tokens, phrases of two or three words that are vocabulary entries, and
// long words outside the vocabulary split into vocabulary pieces. One more
// rule serves texts beyond the format's limits: a token or spacing longer
// than MAX_TOKEN_BYTES is cut into consecutive tokens of at most that size
// (extra spacing runs ride on tokens with an empty text). Texts within the
// limits are unaffected by it.
// Returns views into `text` (no copies of token text).
TokenizedView tokenize_views(std::string_view text, const VocabIndex& vocab_to_idx);

// Takes the tokens of tokenize_views one at a time, for callers that keep
// less than two views per token.
struct TokenSink {
    virtual ~TokenSink() = default;
    // At most how many tokens are coming (more only where tokens are cut at
    // MAX_TOKEN_BYTES).
    virtual void expect(size_t tokens) = 0;
    // The next token; equal texts have equal ids, numbered from 0 in order
    // of first appearance.
    virtual void token(std::string_view word, std::string_view spacing, uint32_t word_id) = 0;
};
// The tokens of tokenize_views (after the leading whitespace) into `sink`;
// returns the distinct token texts by id.
std::vector<std::string_view> tokenize(std::string_view text, const VocabIndex& vocab_to_idx, TokenSink& sink);

int get_actual_expert(std::string_view w, const VocabIndex& vocab_to_idx, int expert_size);

}  // namespace tessik
