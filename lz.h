// Repeat search: tokens as integer keys, and the search for the longest
// earlier run of tokens that repeats the tokens at a position (the COPY
// record's distance and length).
#pragma once

#include <algorithm>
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
// The keys of tokenize_views(text, vocab_to_idx) without the list of views
// (8 bytes per token instead of 36).
InternedTokens intern_text(std::string_view text, const VocabIndex& vocab_to_idx);

// The newest position of each distinct token (or pair of tokens) seen so
// far: an open-addressing table of positions with linear probing, grown with
// the number of distinct ones (at most FILL_PERCENT full), not with the
// text. `hash_at(pos)` and `same(a, b)` say what a position stands for;
// both read the caller's tokens, so a slot is 4 bytes.
template <class HashAt, class Same, int FILL_PERCENT = 50>
struct NewestPositions {
    HashAt hash_at;
    Same same;
    std::vector<int> slots;  // position + 1; 0 when empty
    size_t count = 0;

    // Records `pos` as the newest of its kind; returns the one it replaces,
    // or -1 when there is none.
    int replace(int pos) { return replace(pos, hash_at(pos)); }
    int replace(int pos, uint64_t hash) {
        if (100 * (count + 1) > FILL_PERCENT * slots.size()) grow();
        const size_t mask = slots.size() - 1;
        for (size_t s = hash & mask;; s = (s + 1) & mask) {
            const int at = slots[s];
            if (at == 0) {
                slots[s] = pos + 1;
                ++count;
                return -1;
            }
            if (same(at - 1, pos)) {
                slots[s] = pos + 1;
                return at - 1;
            }
        }
    }
    // Where `hash` starts probing, for a prefetch.
    const int* home(uint64_t hash) const { return slots.empty() ? nullptr : &slots[hash & (slots.size() - 1)]; }

private:
    void grow() {
        std::vector<int> old = std::move(slots);
        slots.assign(std::max<size_t>(64, 2 * old.size()), 0);
        const size_t mask = slots.size() - 1;
        for (int at : old) {
            if (at == 0) continue;
            size_t s = hash_at(at - 1) & mask;
            while (slots[s]) s = (s + 1) & mask;
            slots[s] = at;
        }
    }
};

struct MatchResult {
    int dist;    // how many tokens back the repeated run starts (>= 1)
    int length;  // how many tokens it covers (>= 1)
};

// Earlier coding-step positions, for one compressor call. The positions a
// search may try for a word are the max_chain newest coding steps that began
// with that word (within max_window tokens). Rather than walking all of
// them, the cache chains positions by the pair (token, next token): only
// those can start a repeat of two tokens or more; for the one-token case
// the newest position of the same token is enough. A position's step number
// within its word tells whether it is still among the word's newest steps.
// Pair chains are hash buckets; entries of other pairs in a bucket are
// skipped.
struct LZCache {
    // What a recorded position contributes, kept together so that trying a
    // candidate touches one place.
    struct Link {
        int step;       // the word's step number at this position
        int pair_prev;  // older position in the same pair bucket, -1 at the end
    };
    struct KeyHash {
        const std::vector<TokenKey>* tokens = nullptr;
        uint64_t operator()(int pos) const { return mix64((*tokens)[pos]); }
    };
    struct SameKey {
        const std::vector<TokenKey>* tokens = nullptr;
        bool operator()(int a, int b) const { return (*tokens)[a] == (*tokens)[b]; }
    };
    std::vector<int> word_steps;  // by word id: coding steps begun with that word so far
    std::vector<Link> links;      // by position
    std::vector<int> pair_head;   // by bucket: newest position, -1 when empty
    NewestPositions<KeyHash, SameKey> newest_key;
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
