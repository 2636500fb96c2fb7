#include "lz.h"

#include <algorithm>
#include <utility>

namespace tessik {

namespace {

// Spacing ids: 0 for "", 1 for " ", interned ids from 2 on. A new spacing
// is copied into `store` when there is one.
uint32_t spacing_id(ViewInterner& spacing_ids, std::string_view sp, TextStore* store = nullptr) {
    if (sp.empty()) return 0;
    if (sp.size() == 1 && sp[0] == ' ') return 1;
    bool added;
    const uint32_t id = intern(spacing_ids, sp, added);
    if (added && store) spacing_ids.items[id] = store->keep(sp);
    return id + 2;
}

std::vector<std::string_view> spacing_table(ViewInterner& spacing_ids) {
    std::vector<std::string_view> spacings = {std::string_view(), std::string_view(" ")};
    spacings.insert(spacings.end(), spacing_ids.items.begin(), spacing_ids.items.end());
    return spacings;
}

}  // namespace

TokenKey FormInterner::other_key(uint32_t word, uint32_t spacing) {
    if (2 * (other_count + 1) > others.size()) {
        std::vector<uint32_t> old = std::move(others);
        others.assign(std::max<size_t>(64, 2 * old.size()), 0);
        for (uint32_t at : old)
            if (at) place(forms[at - 1], at);
    }
    const size_t mask = others.size() - 1;
    for (size_t s = home({word, spacing}, mask);; s = (s + 1) & mask) {
        const uint32_t at = others[s];
        if (at == 0) {
            ++other_count;
            others[s] = add(word, spacing) + 1;
            return others[s] - 1;
        }
        if (forms[at - 1].word == word && forms[at - 1].spacing == spacing) return at - 1;
    }
}

size_t FormInterner::home(TokenForm form, size_t mask) {
    return mix64(static_cast<uint64_t>(form.word) << 32 | form.spacing) & mask;
}

void FormInterner::place(TokenForm form, uint32_t key_plus_one) {
    const size_t mask = others.size() - 1;
    size_t s = home(form, mask);
    while (others[s]) s = (s + 1) & mask;
    others[s] = key_plus_one;
}

InternedTokens intern_tokens(TokenizedView& tv) {
    InternedTokens out;
    out.keys.reserve(tv.tokens.size());
    ViewInterner spacing_ids;
    FormInterner forms;
    for (size_t k = 0; k < tv.tokens.size(); ++k)
        out.keys.push_back(forms.key(tv.word_ids[k], spacing_id(spacing_ids, tv.tokens[k].second)));
    out.forms = std::move(forms.forms);
    out.words = std::move(tv.words);
    out.spacings = spacing_table(spacing_ids);
    return out;
}

namespace {

// Gives each token its key as the tokenizer hands it over.
struct KeySink : TokenSink {
    InternedTokens& out;
    TextStore* store;  // where new spacings are copied, if anywhere
    ViewInterner spacing_ids;
    FormInterner forms;
    KeySink(InternedTokens& to, TextStore* keep_in) : out(to), store(keep_in) {}
    void expect(size_t tokens) override { out.keys.reserve(tokens); }
    void token(std::string_view, std::string_view spacing, uint32_t word_id) override {
        out.keys.push_back(forms.key(word_id, spacing_id(spacing_ids, spacing, store)));
    }
    void finish() {
        out.forms = std::move(forms.forms);
        out.spacings = spacing_table(spacing_ids);
    }
};

}  // namespace

InternedTokens intern_text(std::string_view text, const VocabIndex& vocab_to_idx) {
    InternedTokens out;
    KeySink sink(out, nullptr);
    out.words = tokenize(text, vocab_to_idx, sink, &out.entry_indexes);
    sink.finish();
    return out;
}

InternedTokens intern_parts(TextParts& parts, const VocabIndex& vocab_to_idx, std::string& leading_ws) {
    InternedTokens out;
    KeySink sink(out, &out.store);
    out.words = tokenize(parts, vocab_to_idx, sink, out.store, leading_ws, &out.entry_indexes);
    sink.finish();
    return out;
}

MatchResult longest_repeat(const InternedTokens& interned, int current_idx, LZCache& lz_cache, int max_window,
                           int max_chain, int good_enough_len) {
    LZCache& c = lz_cache;
    const std::vector<TokenKey>& tokens = interned.keys;
    const int n = static_cast<int>(tokens.size());
    if (c.pair_head.empty()) {
        // Which bucket a pair falls in never changes a result (chains skip
        // other pairs), so the tables follow the text: short texts clear
        // little. One bucket per two to four tokens: fewer distinct pairs
        // than tokens, and a bucket shared by two pairs costs a skipped step.
        size_t buckets = 16;
        while (4 * buckets < tokens.size()) buckets <<= 1;
        c.pair_head.assign(buckets, 0);
        c.pair_prev.assign(tokens.size(), 0);
        // Positions + 1 up to tokens.size() - 1; the tag takes the rest, about
        // half for the pair and half for the token after it.
        c.position_bits = 1;
        while (c.position_bits < 31 && (size_t{1} << c.position_bits) < tokens.size()) ++c.position_bits;
        c.third_bits = (32 - c.position_bits) / 2;
        c.word_next.assign(tokens.size(), -1);
        c.newest.assign(interned.forms.size(), -1);
        // By word id, for every word a token has.
        uint32_t word_count = 0;
        for (const TokenForm& form : interned.forms) word_count = std::max(word_count, form.word + 1);
        c.word_steps.assign(word_count, {});
        c.word_step_counts.assign(word_count, 0);
    }
    const size_t mask = c.pair_head.size() - 1;
    const TokenKey key = tokens[current_idx];
    const uint32_t word = interned.forms[key].word;

    // Positions of this word below its floor are no longer among its
    // max_chain newest steps.
    LZCache::WordSteps& steps = c.word_steps[word];
    const int floor = steps.floor;
    // Moving the floor on at the end reads the word's next step from there.
    if (floor >= 0) __builtin_prefetch(&c.word_next[floor]);
    const int start_search = current_idx > max_window ? current_idx - max_window : 0;
    const int max_possible = n - current_idx;
    const bool has_next = max_possible >= 2;
    const uint64_t pair_hash = has_next ? token_pair_hash(key, tokens[current_idx + 1]) : 0;
    const size_t pair_bucket = static_cast<size_t>(pair_hash) & mask;
    // This position's tag (see LZCache), in place above its position bits:
    // the pair's bits from the top of its hash (the bucket took the bottom),
    // the third token's from a multiplicative hash of its key.
    const int position_bits = c.position_bits;
    const int tag_bits = 32 - position_bits;
    const int third_bits = c.third_bits;
    const uint64_t third_hash =
        max_possible >= 3 ? static_cast<uint32_t>(tokens[current_idx + 2] * 0x9E3779B1u) : 0;
    const uint32_t tag = static_cast<uint32_t>(
        (((pair_hash >> (64 - (tag_bits - third_bits))) << third_bits | third_hash >> (32 - third_bits))
         << position_bits) & 0xFFFFFFFFu);
    int best_len = 0, best_dist = 0;
    // The bucket heads are random accesses into large tables: start loading
    // those of the next position, usually the next search, while this one runs.
    if (current_idx + 2 < n) {
        __builtin_prefetch(&c.newest[tokens[current_idx + 1]]);
        __builtin_prefetch(&interned.forms[tokens[current_idx + 1]]);
        __builtin_prefetch(&c.pair_head[token_pair_hash(tokens[current_idx + 1], tokens[current_idx + 2]) & mask]);
    }

    // Runs of two tokens or more start where this token and the next repeat.
    if (has_next) {
        const TokenKey next = tokens[current_idx + 1];
        // Chains run from newer positions to older ones, so once a step lies
        // below the word's floor (whatever pair it holds) every entry of this
        // pair further on does too: the walk stops there without reading the
        // step's tokens.
        const int oldest = std::max(start_search, floor);
        const uint32_t position_mask = (uint32_t{1} << position_bits) - 1;
        // Tag bits that must agree: the pair's, and once a run of two or more
        // is found, the third token's as well.
        const uint32_t pair_tag_mask = ~position_mask & ~(((uint32_t{1} << third_bits) - 1) << position_bits);
        uint32_t tag_mask = pair_tag_mask;
        const auto position_of = [position_mask](LZCache::Link link) { return static_cast<int>(link & position_mask) - 1; };
        for (LZCache::Link link = c.pair_head[pair_bucket]; position_of(link) >= oldest; link = c.pair_prev[position_of(link)]) {
            if ((link ^ tag) & tag_mask) continue;
            const int j = position_of(link);
            if (tokens[j] != key || tokens[j + 1] != next) continue;
            const int limit = std::min(max_possible, current_idx - j);
            if (limit < 2) continue;  // the source would overlap the current position
            if (limit <= best_len || tokens[j + best_len] != tokens[current_idx + best_len]) continue;
            int length = 2;
            while (length < limit && tokens[j + length] == tokens[current_idx + length]) ++length;
            if (length > best_len) {
                best_len = length;
                best_dist = current_idx - j;
                tag_mask = ~position_mask;
                if (best_len >= good_enough_len) break;
            }
        }
    }
    // Otherwise the newest equal token gives a run of one.
    const int same = std::exchange(c.newest[key], current_idx);
    if (best_len == 0 && same >= start_search && same >= floor) {
        best_len = 1;
        best_dist = current_idx - same;
    }

    // The word's steps: this one is the newest, and once there are more
    // than max_chain the floor moves on to the next.
    if (steps.last >= 0) c.word_next[steps.last] = current_idx;
    steps.last = current_idx;
    uint8_t& count = c.word_step_counts[word];
    if (count <= max_chain) ++count;
    if (steps.floor < 0)
        steps.floor = current_idx;
    else if (count > max_chain)
        steps.floor = c.word_next[steps.floor];
    if (has_next) {
        c.pair_prev[current_idx] = c.pair_head[pair_bucket];
        c.pair_head[pair_bucket] = (static_cast<uint32_t>(current_idx) + 1) | tag;
    }
    return MatchResult{best_dist, best_len};
}

MatchResult longest_run(const std::vector<TokenKey>& keys, int i, RunChains& chains, int max_window, int max_chain,
                        int good_enough) {
    const int n = static_cast<int>(keys.size());
    const int max_possible = n - i;
    if (max_possible < RunChains::RUN) return {0, 0};
    const TokenKey* const at = keys.data() + i;
    const uint64_t hash = chains.next_at == i ? chains.next_hash : RunChains::hash_of(at);
    // The buckets are random reads of a table as large as the text: start
    // loading the next position's, usually the next search, while this
    // token is coded.
    if (max_possible > RunChains::RUN) {
        chains.next_hash = RunChains::hash_of(at + 1);
        chains.next_at = i + 1;
        __builtin_prefetch(&chains.bucket_of(chains.next_hash));
    }
    RunChains::Bucket& bucket = chains.bucket_of(hash);
    const uint32_t check = static_cast<uint32_t>(hash >> 32);
    const int newest = bucket.check == check ? bucket.newest : -1;
    const int start = i > max_window ? i - max_window : 0;
    int best_len = 0, best_dist = 0;
    int tries = max_chain;
    for (int j = newest; j >= start && tries > 0; j = chains.prev[j], --tries) {
        const int limit = std::min(max_possible, i - j);
        if (limit <= std::max(best_len, RunChains::RUN - 1)) continue;
        const TokenKey* const from = keys.data() + j;
        if (from[0] != at[0] || from[1] != at[1] || from[2] != at[2] || from[3] != at[3]) continue;
        if (from[best_len] != at[best_len]) continue;
        int length = RunChains::RUN;
        while (length < limit && from[length] == at[length]) ++length;
        if (length > best_len) {
            best_len = length;
            best_dist = i - j;
            if (best_len >= good_enough) break;
        }
    }
    chains.prev[i] = newest;
    bucket = {check, i};
    return {best_dist, best_len};
}

}  // namespace tessik
