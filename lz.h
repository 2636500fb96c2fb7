// Repeat search: tokens as integer keys, and the search for the longest
// earlier run of tokens that repeats the tokens at a position (the COPY
// record's distance and length).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pages.h"
#include "tokenizer.h"
#include "vocab.h"

namespace tessik {

// A token as one integer: the index of its (word id, spacing id) pair among
// the distinct pairs of the text, numbered from 0 in order of first
// appearance. Two tokens are equal (same word bytes and same spacing bytes)
// exactly when their keys are equal; 4 bytes per token.
using TokenKey = uint32_t;

// What a key stands for.
struct TokenForm {
    uint32_t word;     // interned word id
    uint32_t spacing;  // interned spacing id: 0 for "", 1 for " ", others from 2 on
};

struct InternedTokens {
    std::vector<TokenKey> keys;              // one per token
    std::vector<TokenForm> forms;            // by key
    std::vector<std::string_view> words;     // distinct words, by word id
    std::vector<std::string_view> spacings;  // distinct spacings, by spacing id
    // By word id, what the tokenizer learned of the word in the vocabulary
    // (see tokenize); empty when the tokens did not come from it.
    std::vector<int32_t> entry_indexes;
    TextStore store;                         // the bytes of words and spacings of a text read in parts

    uint32_t word_id(size_t token) const { return forms[keys[token]].word; }
    uint32_t spacing_id(size_t token) const { return forms[keys[token]].spacing; }
};

// Gives keys to (word id, spacing id) pairs. Nearly every token is followed
// by one space or none, so those two forms of a word are found by its id;
// other spacings go through a small hash table.
class FormInterner {
public:
    std::vector<TokenForm> forms;  // by key

    TokenKey key(uint32_t word, uint32_t spacing) {
        if (spacing < 2) {
            if (word >= plain.size()) plain.resize(std::max<size_t>({word + 1, 2 * plain.size(), 64}), {0, 0});
            uint32_t& slot = plain[word][spacing];
            if (slot == 0) slot = add(word, spacing) + 1;
            return slot - 1;
        }
        return other_key(word, spacing);
    }

private:
    TokenKey add(uint32_t word, uint32_t spacing) {
        // Short texts take their room at once rather than in six doublings.
        if (forms.size() == forms.capacity()) forms.reserve(std::max<size_t>(64, 2 * forms.size()));
        forms.push_back({word, spacing});
        return static_cast<TokenKey>(forms.size() - 1);
    }
    TokenKey other_key(uint32_t word, uint32_t spacing);
    static size_t home(TokenForm form, size_t mask);
    void place(TokenForm form, uint32_t key_plus_one);

    PagedVector<std::array<uint32_t, 2>> plain;  // by word id: key + 1 of its forms with spacing 0 and 1, 0 when unseen
    std::vector<uint32_t> others;                // key + 1 of the other forms, open addressing; 0 when empty
    size_t other_count = 0;
};

// The keys of a tokenization, reusing the word ids the tokenizer assigned;
// moves the words out of `tv`.
InternedTokens intern_tokens(TokenizedView& tv);
// The keys of tokenize_views(text, vocab_to_idx) without the list of views
// (4 bytes per token instead of 36).
InternedTokens intern_text(std::string_view text, const VocabIndex& vocab_to_idx);
// The same for a text in parts, whose words and spacings are copied into
// the result's store; the leading whitespace is copied into `leading_ws`.
InternedTokens intern_parts(TextParts& parts, const VocabIndex& vocab_to_idx, std::string& leading_ws);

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

// The hash of two tokens in a row, which both repeat searches start from.
inline uint64_t token_pair_hash(TokenKey first, TokenKey second) {
    return mix64(static_cast<uint64_t>(first) << 32 | second);
}

struct MatchResult {
    int dist;    // how many tokens back the repeated run starts (>= 1)
    int length;  // how many tokens it covers (>= 1)
};

// Earlier coding-step positions, for one compressor call. The positions a
// search may try for a word are the max_chain newest coding steps that began
// with that word (within max_window tokens). Rather than walking all of
// them, the cache chains positions by the pair (token, next token): only
// those can start a repeat of two tokens or more; for the one-token case
// the newest position of the same token is enough. Pair chains are hash
// buckets; entries of other pairs in a bucket are skipped.
// Whether a position is still among its word's max_chain newest steps is
// told by the oldest such position of the word (its floor): the word's
// steps are kept in order of position, linked forward, and the floor moves
// one step on each time the word begins another. So a chain step reads its
// link only (4 bytes), not a step number beside it.
// A link (a chain entry in pair_prev or pair_head) also carries, in the bits
// its position leaves free, a few bits of a hash of the pair the position
// it points to begins and a few of the token after that pair. A step whose
// pair bits differ from the search's belongs to another pair, and once a
// run of two is found a step whose third-token bits differ cannot beat it:
// either is passed over from the link alone, without reading the step's
// tokens (most steps on large texts, each a cache miss).
struct LZCache {
    // A link: (position + 1) in the low position_bits bits, 0 at the end,
    // the tag above them.
    using Link = uint32_t;
    int position_bits = 0;
    int third_bits = 0;  // the low part of the tag; the pair's bits above it
    struct WordSteps {
        int last = -1;   // position of the newest coding step begun with the word
        int floor = -1;  // position of the oldest of its newest max_chain steps
    };
    std::vector<WordSteps> word_steps;  // by word id
    // By word id: coding steps begun with the word so far, counted up to
    // max_chain + 1 (past that the floor moves on at every step), so a byte
    // holds it while max_chain is below 255.
    std::vector<uint8_t> word_step_counts;
    std::vector<Link> pair_prev;        // by position: link to the older position in the same pair bucket
    std::vector<int> word_next;         // by position: the word's next coding step, once there is one
    std::vector<Link> pair_head;        // by bucket: link to the newest position
    std::vector<int> newest;            // by key: newest position of that token, -1 before it
};

// Finds the longest run of tokens starting at current_idx that repeats a run
// starting at one of the tried earlier positions (the newest max_chain coding
// steps that began with the same word, no more than max_window tokens back),
// visiting them newest first and keeping a candidate only when it is
// strictly longer, and stopping at the first of good_enough_len tokens or
// more. The source run always ends before current_idx. Records current_idx
// in the cache whatever it returns. Calls must come in increasing order of
// current_idx over the same tokens, with the same max_chain (1 to 254).
// A length of 0 means no run was found.
MatchResult longest_repeat(const InternedTokens& tokens, int current_idx, LZCache& lz_cache, int max_window,
                           int max_chain, int good_enough_len);

// The same, with no value when nothing repeats. Inline, so that the result
// stays in registers: returned from the search itself, the optional was
// built in memory by parts and read back whole (a store the load could not
// take its value from).
inline std::optional<MatchResult> find_best_token_match(const InternedTokens& tokens, int current_idx,
                                                        LZCache& lz_cache, int max_window, int max_chain,
                                                        int good_enough_len) {
    const MatchResult m = longest_repeat(tokens, current_idx, lz_cache, max_window, max_chain, good_enough_len);
    if (m.length > 0) return m;
    return std::nullopt;
}

// The context method's repeat search. Earlier coding steps of one
// compressor call, chained by the run of RUN tokens that starts at each: a
// copy is never shorter than that, so only a step whose first RUN tokens
// repeat this one's can be its source. Runs are hashed into buckets (about one per token, at least 64
// so that a short text's runs seldom share one, at most 2^24); a bucket
// holds the steps of one run only, told by a check of 32 more bits of the
// hash, and a step of another run that falls in it starts a new chain
// there. So a search whose run is new (most of them, in running text) reads
// one bucket and no chain, and a chain step is a candidate, not another
// run's entry. A run that loses its bucket to another loses its older
// steps: the copies found then are a little fewer, never wrong (the keys
// are compared).
struct RunChains {
    struct Bucket {
        uint32_t check = 0;
        int32_t newest = -1;  // newest step position of the run, -1 when empty
    };
    std::vector<Bucket> buckets;
    std::vector<int32_t> prev;  // by position: the run's older step, -1 at the end
    // The hash of the run at next_at, computed for its prefetch by the
    // search before it.
    uint64_t next_hash = 0;
    int next_at = -1;

    static constexpr size_t MAX_BUCKETS = size_t{1} << 24;
    // The tokens of the run a step is chained by: the shortest copy.
    static constexpr int RUN = 4;

    explicit RunChains(size_t tokens) {
        size_t count = 64;
        while (count < tokens && count < MAX_BUCKETS) count <<= 1;
        buckets.assign(count, {});
        prev.assign(tokens, -1);
    }

    static_assert(RUN == 4, "hash_of and longest_run read runs of four tokens");
    static uint64_t hash_of(const TokenKey* run) {
        return mix64(token_pair_hash(run[0], run[1]) ^ (static_cast<uint64_t>(run[2]) << 32 | run[3]));
    }
    Bucket& bucket_of(uint64_t hash) { return buckets[hash & (buckets.size() - 1)]; }
};


// The longest run of at least RunChains::RUN tokens from position i that
// repeats one starting at an earlier step of the same run (at most
// max_window tokens back, ending before i), trying at most max_chain of
// them, newest first, and stopping at one of good_enough tokens or more.
// Records i as a step. Calls come in increasing order of i. A length of 0
// means no run was found.
MatchResult longest_run(const std::vector<TokenKey>& keys, int i, RunChains& chains, int max_window, int max_chain,
                        int good_enough);

}  // namespace tessik
