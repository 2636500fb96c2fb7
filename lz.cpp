#include "lz.h"

#include <algorithm>

namespace tessik {

namespace {

// Spacing ids: 0 for "", 1 for " ", interned ids from 2 on.
uint32_t spacing_id(ViewInterner& spacing_ids, std::string_view sp) {
    if (sp.empty()) return 0;
    if (sp.size() == 1 && sp[0] == ' ') return 1;
    bool added;
    return intern(spacing_ids, sp, added) + 2;
}

std::vector<std::string_view> spacing_table(ViewInterner& spacing_ids) {
    std::vector<std::string_view> spacings = {std::string_view(), std::string_view(" ")};
    spacings.insert(spacings.end(), spacing_ids.items.begin(), spacing_ids.items.end());
    return spacings;
}

}  // namespace

InternedTokens intern_tokens(TokenizedView& tv) {
    InternedTokens out;
    out.keys.reserve(tv.tokens.size());
    ViewInterner spacing_ids;
    for (size_t k = 0; k < tv.tokens.size(); ++k)
        out.keys.push_back((static_cast<TokenKey>(tv.word_ids[k]) << 32) | spacing_id(spacing_ids, tv.tokens[k].second));
    out.words = std::move(tv.words);
    out.spacings = spacing_table(spacing_ids);
    return out;
}

InternedTokens intern_text(std::string_view text, const VocabIndex& vocab_to_idx) {
    struct KeySink : TokenSink {
        InternedTokens& out;
        ViewInterner spacing_ids;
        explicit KeySink(InternedTokens& to) : out(to) {}
        void expect(size_t tokens) override { out.keys.reserve(tokens); }
        void token(std::string_view, std::string_view spacing, uint32_t word_id) override {
            out.keys.push_back((static_cast<TokenKey>(word_id) << 32) | spacing_id(spacing_ids, spacing));
        }
    };
    InternedTokens out;
    KeySink sink(out);
    out.words = tokenize(text, vocab_to_idx, sink);
    out.spacings = spacing_table(sink.spacing_ids);
    return out;
}

std::optional<MatchResult> find_best_token_match(const std::vector<TokenKey>& tokens, int current_idx,
                                                 LZCache& lz_cache, int max_window, int max_chain,
                                                 int good_enough_len) {
    LZCache& c = lz_cache;
    const int n = static_cast<int>(tokens.size());
    if (c.pair_head.empty()) {
        // Which bucket a key falls in never changes a result (chains skip
        // other keys), so the tables follow the text: short texts clear
        // little.
        size_t buckets = 16;
        while (buckets < tokens.size()) buckets <<= 1;
        c.pair_head.assign(buckets, -1);
        c.links.assign(tokens.size(), LZCache::Link{-1, -1});
        c.newest_key.hash_at.tokens = &tokens;
        c.newest_key.same.tokens = &tokens;
    }
    const size_t mask = c.pair_head.size() - 1;
    const TokenKey key = tokens[current_idx];
    const uint32_t word = word_id_of(key);
    if (c.word_steps.size() <= word) c.word_steps.resize(word + 1, 0);

    // Positions of this word whose step number is below ring_floor are no
    // longer among its max_chain newest steps.
    const int ring_floor = c.word_steps[word] - max_chain;
    const int start_search = current_idx > max_window ? current_idx - max_window : 0;
    const int max_possible = n - current_idx;
    const bool has_next = max_possible >= 2;
    const uint64_t key_hash = mix64(key);
    const size_t pair_bucket = has_next ? (key_hash ^ mix64(tokens[current_idx + 1] + 0x9E3779B97F4A7C15ull)) & mask : 0;
    int best_len = 0, best_dist = 0;
    // The bucket heads are random accesses into large tables: start loading
    // those of the next position, usually the next search, while this one runs.
    if (current_idx + 2 < n) {
        const uint64_t next_mix = mix64(tokens[current_idx + 1]);
        if (const int* slot = c.newest_key.home(next_mix)) __builtin_prefetch(slot);
        __builtin_prefetch(&c.pair_head[(next_mix ^ mix64(tokens[current_idx + 2] + 0x9E3779B97F4A7C15ull)) & mask]);
    }

    // Runs of two tokens or more start where this token and the next repeat.
    if (has_next) {
        const TokenKey next = tokens[current_idx + 1];
        for (int j = c.pair_head[pair_bucket]; j >= start_search; j = c.links[j].pair_prev) {
            if (tokens[j] != key || tokens[j + 1] != next) continue;
            if (c.links[j].step < ring_floor) break;
            const int limit = std::min(max_possible, current_idx - j);
            if (limit < 2) continue;  // the source would overlap the current position
            if (limit <= best_len || tokens[j + best_len] != tokens[current_idx + best_len]) continue;
            int length = 2;
            while (length < limit && tokens[j + length] == tokens[current_idx + length]) ++length;
            if (length > best_len) {
                best_len = length;
                best_dist = current_idx - j;
                if (best_len >= good_enough_len) break;
            }
        }
    }
    // Otherwise the newest equal token gives a run of one.
    const int same = c.newest_key.replace(current_idx, key_hash);
    if (best_len == 0 && same >= start_search && c.links[same].step >= ring_floor) {
        best_len = 1;
        best_dist = current_idx - same;
    }

    LZCache::Link& link = c.links[current_idx];
    link.step = c.word_steps[word]++;
    if (has_next) {
        link.pair_prev = c.pair_head[pair_bucket];
        c.pair_head[pair_bucket] = current_idx;
    }
    if (best_len > 0) return MatchResult{best_dist, best_len};
    return std::nullopt;
}

}  // namespace tessik
