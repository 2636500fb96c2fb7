// Tokenizer: raw tokens and casing, phrase merging and vocabulary-guided
// word splitting, joining tokens back into text, and the expert of a word.
// Byte classes and case mapping are in format.h.
#pragma once

#include <cstdint>
#include <memory>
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
// True when the string holds an ASCII capital (then its lower-case form
// differs); 8 bytes at a time.
bool has_capital(std::string_view s);

// The whitespace run that starts a text.
std::string_view leading_whitespace(std::string_view text);
// Cuts text (after its leading whitespace) into runs of word bytes or of
// other bytes, each with the whitespace run that follows it.
std::vector<TokenView> raw_token_views(std::string_view rest);
// The casing class of a word (see Casing in format.h): 0 lower (or no
// letters), 1 capitalized, 2 upper, 3 title, -1 mixed.
int get_casing(std::string_view w);
// Applies a casing class (CASING_CAPITALIZED, CASING_UPPER, CASING_TITLE; any
// other value leaves it) to the lower-case word that ends `text` from `start`.
void restore_casing(std::string& text, size_t start, int casing);
// The same for the n bytes of a word at w.
void restore_casing(char* w, size_t n, int casing);

// Raw tokens, phrases of two or three words that are vocabulary entries, and
// long words outside the vocabulary split into vocabulary pieces. One more
// rule serves texts beyond the format's limits: a token or spacing longer
// than MAX_TOKEN_BYTES is cut into consecutive tokens of at most that size
// (extra spacing runs ride on tokens with an empty text). Texts within the
// limits are unaffected by it.
// Returns views into `text` (no copies of token text).
TokenizedView tokenize_views(std::string_view text, const VocabIndex& vocab_to_idx);

// A text read a part at a time, so that the whole of it need not be held
// at once (a str that is not ASCII is turned into UTF-8 part by part).
// Every part after the first starts with a byte that is not whitespace,
// right after the line feed that ends the part before it. No token or
// phrase spans such a place (phrases join words over one space only), so
// the parts give the tokens of the whole text. The first part holds a byte
// that is not whitespace unless it is the only part, so the leading
// whitespace lies within it.
struct TextParts {
    virtual ~TextParts() = default;
    virtual size_t count() const = 0;
    // The bytes of every part together.
    virtual size_t total_size() const = 0;
    // Part k's bytes, valid until the next call. Each part is asked for
    // twice, in order both times.
    virtual std::string_view part(size_t k) = 0;
    // Called once the second reading is over: no part is asked for again.
    virtual void release() {}
};

// Copies of the words and spacings of a text read in parts, which outlive
// the parts. Blocks never move, so the views it hands out stay valid while
// it lives (moves included).
class TextStore {
public:
    std::string_view keep(std::string_view s);

private:
    static constexpr size_t BLOCK = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    char* free_at = nullptr;
    size_t free_bytes = 0;
};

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
// What the tokenizer learned of a word's lower-case form in the vocabulary,
// by word id: the entry's index, NOT_AN_ENTRY, or NOT_LOOKED_UP when it had
// no need to ask (short words, pieces of split words, and the like).
constexpr int32_t NOT_AN_ENTRY = -1;
constexpr int32_t NOT_LOOKED_UP = -2;

// The tokens of tokenize_views (after the leading whitespace) into `sink`;
// returns the distinct token texts by id, and when `entry_indexes` is given,
// fills it with what the tokenizer learned of each of them (see above), so
// that the coder need not look the words up again.
std::vector<std::string_view> tokenize(std::string_view text, const VocabIndex& vocab_to_idx, TokenSink& sink,
                                       std::vector<int32_t>* entry_indexes = nullptr);
// The same over a text in parts: the tokens are those of the parts joined.
// The words it returns and the views it hands the sink are copies kept in
// `store` (the sink keeps in it what it holds on to); the leading whitespace
// is copied into `leading_ws`. Throws std::invalid_argument when the parts
// are not cut as TextParts says.
std::vector<std::string_view> tokenize(TextParts& parts, const VocabIndex& vocab_to_idx, TokenSink& sink,
                                       TextStore& store, std::string& leading_ws,
                                       std::vector<int32_t>* entry_indexes = nullptr);

int get_actual_expert(std::string_view w, const VocabIndex& vocab_to_idx, int expert_size);

}  // namespace tessik
