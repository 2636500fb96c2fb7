#include "tokenizer.h"

#include <algorithm>
#include <climits>

namespace {

constexpr int MIN_PIECE = 3;   // shortest vocabulary piece of a split word
constexpr int MAX_PIECE = 20;  // longest vocabulary piece of a split word

bool contains(const VocabIndex& vocab_to_idx, std::string_view key) {
    return vocab_to_idx.find(key) != vocab_to_idx.end();
}

// Lower-cases `s` into `buf` (reused across calls) and returns a view of it.
std::string_view lower_into(std::string_view s, std::string& buf) {
    buf.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) buf[i] = lower_byte(s[i]);
    return buf;
}

std::string_view leading_whitespace(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && is_space_byte(static_cast<unsigned char>(text[n]))) ++n;
    return text.substr(0, n);
}

// Cuts text (after its leading whitespace) into runs of word bytes or of
// other bytes, each with the whitespace run that follows it.
std::vector<TokenView> raw_token_views(std::string_view rest) {
    std::vector<TokenView> tokens;
    tokens.reserve(rest.size() / 4 + 1);
    size_t pos = 0;
    const size_t n = rest.size();
    while (pos < n) {
        const size_t start = pos;
        if (is_word_byte(static_cast<unsigned char>(rest[pos]))) {
            while (pos < n && is_word_byte(static_cast<unsigned char>(rest[pos]))) ++pos;
        } else {
            while (pos < n && !is_word_byte(static_cast<unsigned char>(rest[pos])) &&
                   !is_space_byte(static_cast<unsigned char>(rest[pos])))
                ++pos;
        }
        const size_t sp_start = pos;
        while (pos < n && is_space_byte(static_cast<unsigned char>(rest[pos]))) ++pos;
        tokens.emplace_back(rest.substr(start, sp_start - start), rest.substr(sp_start, pos - sp_start));
    }
    return tokens;
}

// Greedy left-to-right merge of 3-, then 2-token phrases separated by single
// spaces whose lower-case text is a vocabulary entry. A phrase is a view over
// the text, since its tokens stand next to each other with one space between.
std::vector<TokenView> merge_phrases(const std::vector<TokenView>& raw, const VocabIndex& vocab_to_idx,
                                     std::string& buf) {
    std::vector<TokenView> out;
    out.reserve(raw.size());
    const size_t n = raw.size();
    size_t idx = 0;
    while (idx < n) {
        bool matched = false;
        for (size_t length = 3; length >= 2 && !matched; --length) {
            if (idx + length > n) continue;
            bool valid_phrase = true;
            for (size_t k = idx; k + 1 < idx + length; ++k)
                if (raw[k].second != " ") valid_phrase = false;
            if (!valid_phrase) continue;
            const TokenView& last = raw[idx + length - 1];
            const char* begin = raw[idx].first.data();
            const std::string_view phrase(begin, static_cast<size_t>(last.first.data() + last.first.size() - begin));
            if (contains(vocab_to_idx, lower_into(phrase, buf))) {
                out.emplace_back(phrase, last.second);
                idx += length;
                matched = true;
            }
        }
        if (!matched) out.push_back(raw[idx++]);
    }
    return out;
}

// Splits a word outside the vocabulary into the fewest pieces, where every
// piece is a single byte or a vocabulary entry of 3 to 20 bytes; then joins
// runs of short pieces that are not entries. Appends the pieces to `out`.
void split_word(const TokenView& token, const VocabIndex& vocab_to_idx, std::string& lower,
                std::vector<TokenView>& out) {
    const std::string_view w = token.first;
    const int n_len = static_cast<int>(w.size());
    lower_into(w, lower);
    const std::string_view w_lower = lower;
    std::vector<int> dp_cost(n_len + 1, INT_MAX), dp_prev(n_len + 1, -1), dp_len(n_len + 1, 0);
    dp_cost[0] = 0;
    for (int i = 0; i < n_len; ++i) {
        if (dp_cost[i] + 1 < dp_cost[i + 1]) {
            dp_cost[i + 1] = dp_cost[i] + 1;
            dp_prev[i + 1] = i;
            dp_len[i + 1] = 1;
        }
        const int max_len = std::min(n_len - i, MAX_PIECE);
        for (int len = MIN_PIECE; len <= max_len; ++len) {
            if (dp_cost[i] + 1 < dp_cost[i + len] && contains(vocab_to_idx, w_lower.substr(i, len))) {
                dp_cost[i + len] = dp_cost[i] + 1;
                dp_prev[i + len] = i;
                dp_len[i + len] = len;
            }
        }
    }
    std::vector<std::string_view> chunks;
    for (int curr = n_len; curr > 0; curr = dp_prev[curr]) chunks.push_back(w.substr(dp_prev[curr], dp_len[curr]));
    std::reverse(chunks.begin(), chunks.end());

    // Consecutive short chunks outside the vocabulary are adjacent in the word,
    // so their join is again a view.
    std::vector<std::string_view> merged;
    const char* temp_begin = nullptr;
    size_t temp_len = 0;
    for (std::string_view c : chunks) {
        const bool is_short_oov = c.size() <= 2 && !contains(vocab_to_idx, lower_into(c, lower));
        if (is_short_oov) {
            if (temp_len == 0) temp_begin = c.data();
            temp_len += c.size();
        } else {
            if (temp_len) merged.emplace_back(temp_begin, temp_len);
            temp_len = 0;
            merged.push_back(c);
        }
    }
    if (temp_len) merged.emplace_back(temp_begin, temp_len);
    for (size_t k = 0; k < merged.size(); ++k)
        out.emplace_back(merged[k], k + 1 == merged.size() ? token.second : std::string_view());
}

// Keeps every token text and spacing within MAX_TOKEN_BYTES.
void append_within_limits(const TokenView& t, std::vector<TokenView>& out) {
    std::string_view w = t.first;
    while (w.size() > MAX_TOKEN_BYTES) {
        out.emplace_back(w.substr(0, MAX_TOKEN_BYTES), std::string_view());
        w.remove_prefix(MAX_TOKEN_BYTES);
    }
    std::string_view sp = t.second;
    out.emplace_back(w, sp.substr(0, std::min(sp.size(), MAX_TOKEN_BYTES)));
    sp.remove_prefix(std::min(sp.size(), MAX_TOKEN_BYTES));
    while (!sp.empty()) {
        const size_t take = std::min(sp.size(), MAX_TOKEN_BYTES);
        out.emplace_back(std::string_view(sp.data(), 0), sp.substr(0, take));
        sp.remove_prefix(take);
    }
}

}  // namespace

bool has_casing(std::string_view s) {
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

std::pair<std::string, std::vector<Token>> raw_tokenize(const std::string& text) {
    const std::string_view lead = leading_whitespace(text);
    std::vector<Token> tokens;
    for (const TokenView& t : raw_token_views(std::string_view(text).substr(lead.size())))
        tokens.emplace_back(std::string(t.first), std::string(t.second));
    return {std::string(lead), std::move(tokens)};
}

std::string to_lower(const std::string& s) {
    std::string r(s);
    for (char& c : r) c = lower_byte(c);
    return r;
}

std::string to_upper(const std::string& s) {
    std::string r(s);
    for (char& c : r) c = upper_byte(c);
    return r;
}

std::string capitalize(const std::string& s) {
    if (s.empty()) return {};
    std::string r = to_lower(s);
    r[0] = upper_byte(r[0]);
    return r;
}

std::string to_title(const std::string& s) {
    std::string r(s);
    bool cap_next = true;
    for (char& c : r) {
        if (is_space_byte(static_cast<unsigned char>(c))) {
            cap_next = true;
        } else {
            c = cap_next ? upper_byte(c) : lower_byte(c);
            cap_next = false;
        }
    }
    return r;
}

bool is_all_nonword(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (is_word_byte(static_cast<unsigned char>(c))) return false;
    return true;
}

int get_casing(std::string_view w) {
    // Equivalent to comparing w with to_lower, capitalize, to_upper and
    // to_title of itself in that order, without building the four strings.
    bool any_upper = false, any_lower = false;
    for (char c : w) {
        any_upper |= (c >= 'A' && c <= 'Z');
        any_lower |= (c >= 'a' && c <= 'z');
    }
    if (!any_upper) return 0;
    // capitalize: first byte upper-mapped, the rest lower-mapped
    bool cap = w[0] == upper_byte(w[0]);
    for (size_t i = 1; cap && i < w.size(); ++i) cap = w[i] == lower_byte(w[i]);
    if (cap) return 1;
    if (!any_lower) return 2;
    bool cap_next = true;
    for (char c : w) {
        if (is_space_byte(static_cast<unsigned char>(c))) {
            cap_next = true;
            continue;
        }
        if (c != (cap_next ? upper_byte(c) : lower_byte(c))) return -1;
        cap_next = false;
    }
    return 3;
}

TokenizedView tokenize_views(std::string_view text, const VocabIndex& vocab_to_idx) {
    TokenizedView result;
    result.leading_ws = leading_whitespace(text);
    std::string buf;
    const std::vector<TokenView> phrased =
        merge_phrases(raw_token_views(text.substr(result.leading_ws.size())), vocab_to_idx, buf);

    std::vector<TokenView> refined;
    refined.reserve(phrased.size() + phrased.size() / 8);
    std::vector<TokenView> pieces;
    for (const TokenView& t : phrased) {
        const std::string_view w = t.first;
        const bool skip_split = w.size() <= 3 || !is_word_byte(static_cast<unsigned char>(w[0])) ||
                                w.find(' ') != std::string_view::npos || contains(vocab_to_idx, lower_into(w, buf));
        pieces.clear();
        if (skip_split) {
            pieces.push_back(t);
        } else {
            split_word(t, vocab_to_idx, buf, pieces);
        }
        for (const TokenView& p : pieces) {
            if (p.first.size() > MAX_TOKEN_BYTES || p.second.size() > MAX_TOKEN_BYTES) {
                append_within_limits(p, refined);
            } else {
                refined.push_back(p);
            }
        }
    }
    result.tokens = std::move(refined);
    return result;
}

std::pair<std::string, std::vector<Token>> tokenize(const std::string& text, const VocabIndex& vocab_to_idx) {
    const TokenizedView tv = tokenize_views(text, vocab_to_idx);
    std::vector<Token> tokens;
    tokens.reserve(tv.tokens.size());
    for (const TokenView& t : tv.tokens) tokens.emplace_back(std::string(t.first), std::string(t.second));
    return {std::string(tv.leading_ws), std::move(tokens)};
}

std::string detokenize(const std::string& leading_ws, const std::vector<Token>& tokens) {
    std::string result = leading_ws;
    for (const Token& t : tokens) {
        result += t.first;
        result += t.second;
    }
    return result;
}

int get_actual_expert(std::string_view w, const VocabIndex& vocab_to_idx, int expert_size) {
    std::string lower;
    const auto it = vocab_to_idx.find(lower_into(w, lower));
    if (it != vocab_to_idx.end() && get_casing(w) != -1) return it->second / expert_size;
    return FALLBACK_EXPERT;
}
