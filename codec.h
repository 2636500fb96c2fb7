// Codec: the compressed byte format, the compressor, the decompressor and the
// search for repeated runs of tokens.
//
// Format: varint token count, varint length L of the leading whitespace, the
// L bytes of leading whitespace, then the rANS payload holding one record per
// coding step: 0 hit (local index, casing, spacing), 1 miss (expert, local
// index, casing, spacing), 2 raw (byte count, bytes, spacing), 3 copy
// (distance, length). An empty text compresses to zero bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ans.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

enum Tag { TAG_HIT = 0, TAG_MISS = 1, TAG_RAW = 2, TAG_COPY = 3 };

// The nine models of one call; compressor and decompressor build them with
// the same start values.
struct CodecModels {
    AdaptiveModel tag_model{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel casing_model{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel expert_model;
    AdaptiveModel spacing_model{std::vector<int>{8, 2, 1}};
    AdaptiveModel char_model{256};
    AdaptiveModel local_idx_bits{std::vector<int>{1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1}};
    AdaptiveModel dist_bits{32};
    AdaptiveModel len_bits{32};
    AdaptiveModel char_len_bits{std::vector<int>{1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1}};

    explicit CodecModels(int expert_count) : expert_model(expert_count) {}
};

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

InternedTokens intern_tokens(const std::vector<TokenView>& tokens);
// The same from a tokenization, reusing the word ids the tokenizer assigned;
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

// The compressor's coding pass: the text tokenized and every record written
// into a stream of recorded actions, not yet run through the rANS encoder.
struct CodedText {
    ANSStream stream;
    size_t token_count = 0;
    std::string_view leading_ws;  // a view into the text
    long long hits = 0, misses = 0, raw = 0;
    long long copies = 0, copied_tokens = 0;
};

// A text with no tokens and no leading whitespace gives an empty stream.
// `level` 1 is the greedy parse; 2 to 9 choose copies and words by their
// cost (parse.h). Throws std::invalid_argument for another level.
CodedText code_text(std::string_view text, const VocabIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                    int expert_count, int expert_size, int level = 1);
// Fields 1 to 3 of the format: both varints and the leading whitespace.
std::vector<uint8_t> coded_header(const CodedText& coded);

std::vector<uint8_t> compress_adaptive_moe(std::string_view text, const VocabIndex& vocab_to_idx,
                                           const TransitionMatrix& initial_matrix, int expert_count,
                                           int expert_size, bool verbose, int level = 1);

// Throws std::invalid_argument for data this vocabulary and matrix cannot
// have produced (indexes, distances or lengths out of range, bytes left over,
// or a coder state that no compressor run ends in).
std::string decompress_adaptive_moe(std::string_view packed_bytes, const std::vector<std::string>& vocab,
                                    const VocabIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                                    int expert_count, int expert_size);

void write_spacing(ANSStream& stream, std::string_view sp, AdaptiveModel& sp_model, AdaptiveModel& len_model,
                   AdaptiveModel& char_model);
std::string read_spacing(ANSDecoder& stream, AdaptiveModel& sp_model, AdaptiveModel& len_model,
                         AdaptiveModel& char_model);
