// Repeat search: tokens as integer keys, and the search for the longest
// earlier run of tokens that repeats the tokens at a position (the COPY
// record's distance and length).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tokenizer.h"
#include "vocab.h"

namespace tessik {

// A token as one integer: interned word id in the high 32 bits, interned
// spacing id in the low 32 bits. Two tokens are equal (same word bytes and
// same spacing bytes) exactly when their keys are equal.
using TokenKey = uint64_t;

inline uint32_t word_id_of(TokenKey key) { return static_cast<uint32_t>(key >> 32); }

struct InternedTokens {
    std::vector<TokenKey> keys;              // one per token
    std::vector<std::string_view> words;     // distinct words, by word id
    std::vector<std::string_view> spacings;  // distinct spacings, by spacing id
};

inline uint32_t spacing_id_of(TokenKey key) { return static_cast<uint32_t>(key); }

// The keys of a tokenization, reusing the word ids the tokenizer assigned;
// moves the words out of `tv`.
InternedTokens intern_tokens(TokenizedView& tv);

struct MatchResult {
    int dist;    // how many tokens back the repeated run starts (>= 1)
    int length;  // how many tokens it covers (>= 1)
};

// Earlier coding-step positions, for one compressor call. The positions a
// search may try for a word are the max_chain newest coding steps that began
// with that word (within max_window tokens). Rather than walking all of
// them, the cache chains positions by the pair (token, next token): only
// those can start a repeat of two tokens or more, and a chain of positions
// with one token key serves the one-token case. A position's step number
// within its word tells whether it is still among the word's newest steps.
// Chains are hash buckets; entries of other keys in a bucket are skipped.
struct LZCache {
    // What a recorded position contributes, kept together so that trying a
    // candidate touches one place.
    struct Link {
        int step;       // the word's step number at this position
        int pair_prev;  // older position in the same pair bucket, -1 at the end
        int key_prev;   // older position in the same key bucket, -1 at the end
    };
    std::vector<int> word_steps;  // by word id: coding steps begun with that word so far
    std::vector<Link> links;      // by position
    std::vector<int> pair_head;   // by bucket: newest position, -1 when empty
    std::vector<int> key_head;
};

// Finds the longest run of tokens starting at current_idx that repeats a run
// starting at one of the tried earlier positions (the newest max_chain coding
// steps that began with the same word, no more than max_window tokens back),
// visiting them newest first and keeping a candidate only when it is
// strictly longer, and stopping at the first of good_enough_len tokens or
// more. The source run always ends before current_idx. Records current_idx
// in the cache whatever it returns. Calls must come in increasing order of
// current_idx over the same tokens.
std::optional<MatchResult> find_best_token_match(const std::vector<TokenKey>& tokens, int current_idx,
                                                 LZCache& lz_cache, int max_window, int max_chain,
                                                 int good_enough_len);

}  // namespace tessik
