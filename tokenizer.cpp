#include "tokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errors.h"
#include "pages.h"

namespace tessik {

namespace {

// The ASCII capitals among the 8 bytes of x, as 0x20 in each such byte
// (and 0 elsewhere): x | capital_bits(x) lower-cases all 8 at once, with no
// branch on any byte. Bytes of 0x80 and up are never capitals.
uint64_t capital_bits(uint64_t x) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    const uint64_t low7 = x & (0x7F * ONES);
    // Neither sum carries into the next byte (at most 0x7F + 0x3F).
    const uint64_t at_least_a = low7 + (0x80 - 'A') * ONES;
    const uint64_t beyond_z = low7 + (0x80 - 'Z' - 1) * ONES;
    return ((at_least_a & ~beyond_z & ~x) & (0x80 * ONES)) >> 2;
}

}  // namespace

bool has_capital(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    uint64_t caps = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) caps |= capital_bits(key_hash::load64(p + i));
    if (i < n) {
        uint64_t tail = 0;
        std::memcpy(&tail, p + i, n - i);
        caps |= capital_bits(tail);
    }
    return caps != 0;
}

namespace {

bool contains(const VocabIndex& vocab_to_idx, std::string_view key) {
    return vocab_to_idx.find_value(key) != nullptr;
}

// Lower-cases `s` into `buf` (reused across calls) and returns a view of it.
std::string_view lower_into(std::string_view s, std::string& buf) {
    const size_t n = s.size();
    buf.resize(n);
    const char* p = s.data();
    char* out = buf.data();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = key_hash::load64(p + i);
        const uint64_t lowered = x | capital_bits(x);
        std::memcpy(out + i, &lowered, 8);
    }
    if (i < n) {
        uint64_t tail = 0;
        std::memcpy(&tail, p + i, n - i);
        tail |= capital_bits(tail);
        std::memcpy(out + i, &tail, n - i);
    }
    return buf;
}

// Splits a word outside the vocabulary into the fewest pieces, where every
// piece is a single byte or a vocabulary entry of 3 to 20 bytes; then joins
// runs of short pieces that are not entries. Appends the piece lengths.
// A long word costs 2 bytes per byte here: its lower-case form and the length
// of the piece ending at each position (the piece before it ends where this
// one starts; in `piece_ending_at`, room the caller reuses). The fewest
// pieces up to a position are needed only while pieces can still end past
// it, so they live in a ring.
void split_word(std::string_view w, const VocabIndex& vocab_to_idx, std::string& lower,
                std::vector<uint8_t>& piece_ending_at, PagedVector<uint32_t>& piece_lengths) {
    const int n_len = static_cast<int>(w.size());
    lower_into(w, lower);
    const std::string_view w_lower = lower;
    constexpr int RING = 32;
    static_assert(RING > MAX_PIECE_BYTES && MAX_PIECE_BYTES < 256);
    std::array<int, RING> fewest;
    fewest.fill(INT_MAX);
    fewest[0] = 0;
    piece_ending_at.assign(static_cast<size_t>(n_len) + 1, 0);
    for (int i = 0; i < n_len; ++i) {
        // Position i + MAX_PIECE_BYTES is first reached now; its slot last
        // held a position already passed.
        fewest[(i + MAX_PIECE_BYTES) % RING] = INT_MAX;
        const int through = fewest[i % RING] + 1;
        auto reach = [&](int len) {
            if (through < fewest[(i + len) % RING]) {
                fewest[(i + len) % RING] = through;
                piece_ending_at[i + len] = static_cast<uint8_t>(len);
            }
        };
        reach(1);
        const int max_len = std::min(n_len - i, MAX_PIECE_BYTES);
        if (max_len < MIN_PIECE_BYTES || !vocab_to_idx.may_start_piece(w_lower.substr(i, MIN_PIECE_BYTES))) continue;
        // Longer pieces are tried only while some entry starts with the
        // bytes so far (most stop after a byte or two instead of at 20).
        uint64_t prefix = VocabIndex::piece_hash(w_lower.substr(i, MIN_PIECE_BYTES));
        for (int len = MIN_PIECE_BYTES; len <= max_len; ++len) {
            if (len > MIN_PIECE_BYTES) {
                prefix = VocabIndex::piece_hash_step(prefix, static_cast<unsigned char>(w_lower[i + len - 1]));
                if (!vocab_to_idx.may_start_with(prefix)) break;
            }
            if (through < fewest[(i + len) % RING] && contains(vocab_to_idx, w_lower.substr(i, len))) reach(len);
        }
    }

    // From the last piece back: consecutive short pieces outside the
    // vocabulary are adjacent in the word and join into one.
    const size_t first = piece_lengths.size();
    uint32_t short_run = 0;
    for (int end = n_len; end > 0;) {
        const int len = piece_ending_at[end];
        end -= len;
        // Pieces are single bytes or entries of MIN_PIECE_BYTES or more.
        static_assert(MIN_PIECE_BYTES > 2);
        if (len == 1 && !vocab_to_idx.is_one_byte_entry(static_cast<unsigned char>(w_lower[end]))) {
            short_run += static_cast<uint32_t>(len);
            continue;
        }
        if (short_run) piece_lengths.push_back(short_run);
        short_run = 0;
        piece_lengths.push_back(static_cast<uint32_t>(len));
    }
    if (short_run) piece_lengths.push_back(short_run);
    std::reverse(piece_lengths.begin() + static_cast<std::ptrdiff_t>(first), piece_lengths.end());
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

std::string_view leading_whitespace(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && is_space_byte(static_cast<unsigned char>(text[n]))) ++n;
    return text.substr(0, n);
}

namespace {

// A raw token as the lengths of its run and of the whitespace after it:
// raw tokens tile the text, so their places follow from the lengths.
struct RawToken {
    size_t word_len;
    size_t space_len;
};

// The raw tokens of a text, 4 bytes each: both lengths in one word, and
// the rare token whose lengths do not fit (a run of 4 MiB or more, or
// whitespace of 1023 bytes or more) in a list of its own.
class RawTokens {
public:
    size_t size() const { return packed.size(); }
    RawToken operator[](size_t k) const {
        const uint32_t p = packed[k];
        if (p == ESCAPE) [[unlikely]]
            return std::lower_bound(long_ones.begin(), long_ones.end(), k,
                                    [](const auto& e, size_t at) { return e.first < at; })->second;
        return {p >> SPACE_BITS, p & SPACE_MASK};
    }
    void reserve(size_t n) { packed.reserve(n); }
    void push_back(RawToken t) {
        if (t.word_len < (ESCAPE >> SPACE_BITS) && t.space_len <= SPACE_MASK) {
            packed.push_back(static_cast<uint32_t>(t.word_len << SPACE_BITS | t.space_len));
        } else {
            long_ones.emplace_back(packed.size(), t);
            packed.push_back(ESCAPE);
        }
    }

private:
    static constexpr int SPACE_BITS = 10;
    static constexpr uint32_t SPACE_MASK = (1u << SPACE_BITS) - 1;
    static constexpr uint32_t ESCAPE = UINT32_MAX;
    PagedVector<uint32_t> packed;
    std::vector<std::pair<size_t, RawToken>> long_ones;  // by index, increasing
};

// The word bytes and whitespace bytes among 64 bytes of a text from `at`,
// as bit masks (bytes past the end count as other bytes).
struct ClassMasks {
    uint64_t word;
    uint64_t space;
};

ClassMasks class_masks(std::string_view text, size_t at) {
    alignas(16) unsigned char tail[64];
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data()) + at;
    if (text.size() - at < 64) {
        std::memcpy(tail, bytes, text.size() - at);
        std::memset(tail + (text.size() - at), 0, 64 - (text.size() - at));
        bytes = tail;
    }
    ClassMasks m{0, 0};
#if defined(__SSE2__)
    // x <= limit, unsigned, as min(x, limit) == x.
    const auto at_most = [](__m128i x, char limit) { return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(limit)), x); };
    for (int i = 0; i < 64; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i letter = at_most(_mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a')), 'z' - 'a');
        const __m128i digit = at_most(_mm_sub_epi8(v, _mm_set1_epi8('0')), 9);
        const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
        const __m128i blank =
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), at_most(_mm_sub_epi8(v, _mm_set1_epi8(0x09)), 0x0D - 0x09));
        m.word |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(word))) << i;
        m.space |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(blank))) << i;
    }
#else
    for (int i = 0; i < 64; ++i) {
        m.word |= static_cast<uint64_t>(BYTE_CLASS[bytes[i]] == WORD_BYTE) << i;
        m.space |= static_cast<uint64_t>(BYTE_CLASS[bytes[i]] == SPACE_BYTE) << i;
    }
#endif
    return m;
}

// A raw token is a run of word bytes or of other bytes and the whitespace
// run after it. The bytes are classed 64 at a time, and the tokens read off
// the bits of the bytes that start one: bytes other than whitespace after
// whitespace or after a byte of the other class (one step per token instead
// of a branch per byte). A token's word ends after its last byte that is not
// whitespace, the highest such bit below the next token's start; its spacing
// is the rest.
// Appends the raw tokens of `rest` to `tokens`.
void append_raw_tokens(std::string_view rest, RawTokens& tokens) {
    if (rest.empty()) return;
    // The first byte starts a token whatever its class: a text that starts
    // with whitespace (tokenize takes it off first) starts with a token
    // whose word is that whitespace.
    if (is_space_byte(static_cast<unsigned char>(rest[0]))) {
        const size_t lead = leading_whitespace(rest).size();
        tokens.push_back({lead, 0});
        rest.remove_prefix(lead);
        if (rest.empty()) return;
    }
    const size_t n = rest.size();
    size_t token_start = 0;
    size_t word_end_before = 0;  // one past the last byte before the block that is not whitespace, 0 when none
    uint64_t word_before = 0, space_before = 0;  // the class of the byte before the block, in bit 0
    for (size_t base = 0; base < n; base += 64) {
        const ClassMasks m = class_masks(rest, base);
        const uint64_t valid = n - base < 64 ? (uint64_t{1} << (n - base)) - 1 : ~uint64_t{0};
        const uint64_t solid = ~m.space & valid;  // neither whitespace nor past the end
        uint64_t starts = solid & ((m.space << 1 | space_before) | (m.word ^ (m.word << 1 | word_before)));
        if (base == 0) starts &= ~uint64_t{1};
        word_before = m.word >> 63;
        space_before = m.space >> 63;
        for (; starts; starts &= starts - 1) {
            const int i = std::countr_zero(starts);
            const size_t pos = base + static_cast<size_t>(i);
            const uint64_t below = solid & ((uint64_t{1} << i) - 1);
            const size_t word_end = below ? base + 64 - static_cast<size_t>(std::countl_zero(below)) : word_end_before;
            tokens.push_back({word_end - token_start, pos - word_end});
            token_start = pos;
        }
        if (solid) word_end_before = base + 64 - static_cast<size_t>(std::countl_zero(solid));
    }
    tokens.push_back({word_end_before - token_start, n - word_end_before});
}

RawTokens raw_token_lengths(std::string_view rest) {
    RawTokens tokens;
    tokens.reserve(rest.size() / 4 + 1);
    append_raw_tokens(rest, tokens);
    return tokens;
}

}  // namespace

std::vector<TokenView> raw_token_views(std::string_view rest) {
    std::vector<TokenView> tokens;
    size_t pos = 0;
    const RawTokens raw = raw_token_lengths(rest);
    for (size_t k = 0; k < raw.size(); ++k) {
        const RawToken t = raw[k];
        tokens.emplace_back(rest.substr(pos, t.word_len), rest.substr(pos + t.word_len, t.space_len));
        pos += t.word_len + t.space_len;
    }
    return tokens;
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

// Applies a casing class to the lower-case word that ends `text`.
void restore_casing(std::string& text, size_t start, int casing) {
    restore_casing(text.data() + start, text.size() - start, casing);
}

void restore_casing(char* w, size_t n, int casing) {
    switch (casing) {
        case CASING_CAPITALIZED:
            w[0] = upper_byte(w[0]);
            break;
        case CASING_UPPER:
            for (size_t i = 0; i < n; ++i) w[i] = upper_byte(w[i]);
            break;
        case CASING_TITLE: {
            bool cap_next = true;
            for (size_t i = 0; i < n; ++i) {
                if (is_space_byte(static_cast<unsigned char>(w[i]))) {
                    cap_next = true;
                } else {
                    if (cap_next) w[i] = upper_byte(w[i]);
                    cap_next = false;
                }
            }
            break;
        }
        default:
            break;
    }
}

namespace {

// What the tokenizer learns once per distinct raw token text.
struct RawWordInfo {
    bool may_start_phrase;  // a vocabulary entry may begin with this word and a space
    bool keep_whole;        // not split: an entry, at most 3 bytes, or a run of other bytes
    int32_t first_piece;    // split words: index of the first piece length, -1 for the others
    int32_t piece_count;
};

// What phrase merging learned about pairs of raw word ids: an
// open-addressing table of small flag sets, the pairs and their flags in
// two arrays (9 bytes a slot instead of a padded 16).
struct PairMemo {
    static constexpr uint8_t KNOWN = 1;             // looked at already
    static constexpr uint8_t ENTRY = 2;             // the two words joined by a space are an entry
    static constexpr uint8_t MAY_START_TRIPLE = 4;  // an entry may start with them and a space

    std::vector<uint64_t> keys;
    std::vector<uint8_t> flags;  // by slot; 0: empty
    size_t count = 0;

    static uint64_t key_of(uint32_t a, uint32_t b) { return static_cast<uint64_t>(a) << 32 | b; }
    static size_t home(uint64_t key, size_t mask) {
        const uint64_t h = key * GOLDEN_GAMMA;
        return static_cast<size_t>(h ^ (h >> 32)) & mask;
    }

    uint8_t find(uint32_t a, uint32_t b) const {
        if (keys.empty()) return 0;
        const uint64_t key = key_of(a, b);
        const size_t mask = keys.size() - 1;
        for (size_t i = home(key, mask);; i = (i + 1) & mask) {
            if (!flags[i]) return 0;
            if (keys[i] == key) return flags[i];
        }
    }

    void add(uint32_t a, uint32_t b, uint8_t pair_flags) {
        if (2 * (count + 1) > keys.size()) {
            const std::vector<uint64_t> old_keys = std::move(keys);
            const std::vector<uint8_t> old_flags = std::move(flags);
            keys.assign(std::max<size_t>(64, old_keys.size() * 2), 0);
            flags.assign(keys.size(), 0);
            for (size_t i = 0; i < old_keys.size(); ++i)
                if (old_flags[i]) place(old_keys[i], old_flags[i]);
        }
        place(key_of(a, b), pair_flags);
        ++count;
    }

private:
    void place(uint64_t key, uint8_t pair_flags) {
        const size_t mask = keys.size() - 1;
        size_t i = home(key, mask);
        while (flags[i]) i = (i + 1) & mask;
        keys[i] = key;
        flags[i] = pair_flags;
    }
};

}  // namespace

namespace {

// The text of one part after the leading whitespace (which the first part
// holds), checked against the cuts TextParts promises.
std::string_view part_text(TextParts& parts, size_t k, char& last_byte, std::string* leading_ws) {
    std::string_view text = parts.part(k);
    if (k == 0 && leading_ws) leading_ws->assign(leading_whitespace(text));
    if (parts.count() > 1) {
        const bool cut_right = k == 0 ? leading_whitespace(text).size() < text.size()
                                      : !text.empty() && !is_space_byte(static_cast<unsigned char>(text[0])) &&
                                            last_byte == '\n';
        if (!cut_right) throw ArgumentError("text parts cut where a token may continue");
        last_byte = text.empty() ? '\0' : text.back();
    }
    return k == 0 ? text.substr(leading_whitespace(text).size()) : text;
}

// The tokens of the parts; new words (and, through the sink, spacings) are
// kept in `store` when there is one, else the views point into the parts.
std::vector<std::string_view> tokenize_parts(TextParts& parts, const VocabIndex& vocab_to_idx, TokenSink& sink,
                                              TextStore* store, std::string* leading_ws,
                                              std::vector<int32_t>* entry_indexes) {
    const size_t part_count = parts.count();
    RawTokens raw;
    raw.reserve(parts.total_size() / 4 + 1);
    std::vector<size_t> part_ends;  // by part: one past its last raw token
    part_ends.reserve(part_count);
    std::string_view rest;
    // Each raw token is unpacked once where it is looked at.
    // (Raw tokens tile `rest`, so these stay within it without substr's checks.)
    auto word_at = [&](size_t start, RawToken t) { return std::string_view(rest.data() + start, t.word_len); };
    auto spacing_at = [&](size_t start, RawToken t) {
        return std::string_view(rest.data() + start + t.word_len, t.space_len);
    };
    auto one_space_after = [&](size_t start, RawToken t) { return t.space_len == 1 && rest[start + t.word_len] == ' '; };

    // Each distinct word is looked up once; repeated words reuse the answer
    // and, for split words, the pieces.
    ViewInterner words;
    // By word id: the vocabulary's answer for the word, where it was asked.
    std::vector<int32_t> entry_of;
    // The id of a word, kept in the store when it is new.
    auto word_id = [&](std::string_view w, uint64_t hash, bool& added) {
        const uint32_t id = intern(words, w, hash, added);
        if (added) {
            if (store) words.items[id] = store->keep(w);
            entry_of.push_back(NOT_LOOKED_UP);
        }
        return id;
    };
    PagedVector<RawWordInfo> infos;
    PagedVector<uint32_t> raw_ids;
    raw_ids.reserve(parts.total_size() / 4 + 1);
    PagedVector<uint32_t> piece_lengths;
    std::string buf;
    std::vector<uint8_t> piece_ends;  // split_word's room, reused from word to word
    // With every word's pieces known, the tokens are at most one per piece
    // (phrases only merge; only tokens past MAX_TOKEN_BYTES add more), so the
    // sink takes its room once instead of growing by copies.
    size_t most_tokens = 0;
    // One-byte words (punctuation, mostly) are a large share of raw tokens:
    // their ids by byte, id + 1, 0 before the byte is met.
    std::array<uint32_t, 256> one_byte_ids{};
    char last_byte = '\0';
    // A new word that needs the vocabulary's answer is looked at only
    // LOOKAHEAD such words later. Its slot in the vocabulary is fetched as
    // it is met, and the record the slot points to halfway, so the fetches
    // of several words overlap instead of each lookup waiting for its own
    // two in turn. (Repeated words are counted into most_tokens once every
    // word is known, in a pass of its own.)
    constexpr size_t LOOKAHEAD = 8;
    struct PendingWord {
        uint32_t id;
        bool has_capital;
        uint64_t hash;  // of its lower-case form
    };
    std::array<PendingWord, LOOKAHEAD> pending;
    size_t pending_first = 0, pending_count = 0;
    auto look_at = [&](const PendingWord& word) {
        const std::string_view w = words.items[word.id];
        const std::string_view w_lower = word.has_capital ? lower_into(w, buf) : w;
        const int32_t* entry = vocab_to_idx.find_value(w_lower, word.hash);
        entry_of[word.id] = entry ? *entry : NOT_AN_ENTRY;
        RawWordInfo info = infos[word.id];
        info.keep_whole = entry != nullptr;
        if (!entry) {
            info.first_piece = static_cast<int32_t>(piece_lengths.size());
            split_word(w, vocab_to_idx, buf, piece_ends, piece_lengths);
            info.piece_count = static_cast<int32_t>(piece_lengths.size()) - info.first_piece;
        }
        infos[word.id] = info;
    };
    for (size_t p = 0; p < part_count; ++p) {
        rest = part_text(parts, p, last_byte, leading_ws);
        append_raw_tokens(rest, raw);
        part_ends.push_back(raw.size());
        if (p == 0) {
            // There are no more distinct words than raw tokens: a short text
            // (a line, a message) takes the room for its words at once
            // instead of growing it by doubling; a long one grows from there.
            constexpr size_t FIRST_ROOM = 256;
            const size_t room = std::min(raw.size(), FIRST_ROOM);
            reserve_interned(words, room);
            entry_of.reserve(room);
            infos.reserve(room);
        }
        for (size_t k = raw_ids.size(), start = 0; k < raw.size(); ++k) {
            const RawToken t = raw[k];
            const std::string_view w = word_at(start, t);
            // Most words are hashed off the 16 bytes from their start, when
            // the text holds that many.
            const bool hash_in_window = w.size() <= 16 && rest.size() - start >= 16;
            start += t.word_len + t.space_len;
            bool added;
            uint32_t id;
            uint64_t hash = 0;  // of w, when it is new
            if (w.size() == 1) {
                uint32_t& known = one_byte_ids[static_cast<unsigned char>(w[0])];
                added = known == 0;
                if (added) {
                    hash = hash_bytes(w);
                    known = word_id(w, hash, added) + 1;
                }
                id = known - 1;
            } else {
                hash = hash_in_window ? key_hash::short_in_window(w.data(), w.size()) : hash_bytes(w);
                id = word_id(w, hash, added);
            }
            raw_ids.push_back(id);
            if (!added) continue;
            // The vocabulary hashes keys as the interner does, so a word
            // without capitals (most new words) is hashed once for both.
            const bool capital = has_capital(w);
            const uint64_t lower_hash = capital ? VocabIndex::hash_of(lower_into(w, buf)) : hash;
            const bool may_start_phrase = vocab_to_idx.may_start_phrase_hashed(lower_hash);
            if (w.size() <= KEEP_WHOLE_BYTES || !is_word_byte(static_cast<unsigned char>(w[0]))) {
                infos.push_back(RawWordInfo{may_start_phrase, true, -1, 0});
                continue;
            }
            infos.push_back(RawWordInfo{may_start_phrase, false, -1, 0});  // the rest filled in by look_at
            vocab_to_idx.prefetch(lower_hash);
            if (pending_count == LOOKAHEAD) {
                look_at(pending[pending_first]);
                pending_first = (pending_first + 1) % LOOKAHEAD;
                --pending_count;
            }
            pending[(pending_first + pending_count++) % LOOKAHEAD] = {id, capital, lower_hash};
            if (pending_count > LOOKAHEAD / 2)
                vocab_to_idx.prefetch_record(pending[(pending_first + pending_count - 1 - LOOKAHEAD / 2) % LOOKAHEAD].hash);
        }
        // The words still pending are looked at before the next part.
        for (; pending_count > 0; --pending_count, pending_first = (pending_first + 1) % LOOKAHEAD)
            look_at(pending[pending_first]);
    }
    for (const uint32_t id : raw_ids) most_tokens += infos[id].keep_whole ? 1 : static_cast<size_t>(infos[id].piece_count);
    // A long word left its lower-case copy here; what follows lowers
    // phrases of three words at most.
    if (buf.capacity() > 4096) std::string().swap(buf);
    std::vector<uint8_t>().swap(piece_ends);
    sink.expect(most_tokens);
    std::vector<TokenView> cut;
    PairMemo pairs;
    // Appends a token whose text has the given id (or has yet to be interned,
    // and then `entry` is the vocabulary's answer for it, where known).
    auto emit = [&](const TokenView& t, int64_t id, int32_t entry) {
        if (t.first.size() > MAX_TOKEN_BYTES || t.second.size() > MAX_TOKEN_BYTES) {
            cut.clear();
            append_within_limits(t, cut);
            for (const TokenView& piece : cut) {
                bool added;
                const uint32_t piece_id = word_id(piece.first, hash_bytes(piece.first), added);
                sink.token(words.items[piece_id], piece.second, piece_id);
            }
            return;
        }
        if (id >= 0) {
            sink.token(words.items[id], t.second, static_cast<uint32_t>(id));
            return;
        }
        bool added;
        const uint32_t word = word_id(t.first, hash_bytes(t.first), added);
        if (added) entry_of[word] = entry;
        sink.token(words.items[word], t.second, word);
    };

    size_t idx = 0;
    size_t pos = 0;  // where raw[idx] starts in `rest`
    // Steps past `count` raw tokens.
    auto advance = [&](size_t count) {
        for (; count > 0; --count, ++idx) pos += raw[idx].word_len + raw[idx].space_len;
    };
    for (size_t p = 0; p < part_count; ++p) {
        // Tokens join within a part only (see TextParts).
        const size_t n = part_ends[p];
        rest = part_count == 1 ? rest : part_text(parts, p, last_byte, nullptr);
        pos = 0;
        while (idx < n) {
            // Phrase merging: greedy, three words before two, single spaces only.
            // What two words allow depends only on the words, so each pair of
            // raw word ids is looked at once; a triple is looked up only after
            // a filter of three-word entries lets its first two words through.
            const RawWordInfo& info = infos[raw_ids[idx]];
            const RawToken first = raw[idx];
            if (info.may_start_phrase && idx + 1 < n && one_space_after(pos, first)) {
                const RawToken next = raw[idx + 1];
                const size_t second = pos + first.word_len + 1;
                const size_t two_len = first.word_len + 1 + next.word_len;
                uint8_t pair = pairs.find(raw_ids[idx], raw_ids[idx + 1]);
                // The pair's entry, when it was looked up just now.
                int32_t pair_entry = NOT_LOOKED_UP;
                if (!pair) {
                    const std::string_view two = lower_into(std::string_view(rest.data() + pos, two_len), buf);
                    pair = PairMemo::KNOWN;
                    if (vocab_to_idx.may_start_phrase_pair(two)) {
                        if (vocab_to_idx.may_start_phrase_triple(two)) pair |= PairMemo::MAY_START_TRIPLE;
                        if (const int32_t* entry = vocab_to_idx.find_value(two)) {
                            pair |= PairMemo::ENTRY;
                            pair_entry = *entry;
                        }
                    }
                    pairs.add(raw_ids[idx], raw_ids[idx + 1], pair);
                }
                if ((pair & PairMemo::MAY_START_TRIPLE) && idx + 3 <= n && one_space_after(second, next)) {
                    const RawToken last = raw[idx + 2];
                    const size_t third = second + next.word_len + 1;
                    const std::string_view three(rest.data() + pos, two_len + 1 + last.word_len);
                    if (const int32_t* entry = vocab_to_idx.find_value(lower_into(three, buf))) {
                        emit(TokenView(three, spacing_at(third, last)), -1, *entry);
                        advance(3);
                        continue;
                    }
                }
                if (pair & PairMemo::ENTRY) {
                    emit(TokenView(std::string_view(rest.data() + pos, two_len), spacing_at(second, next)), -1, pair_entry);
                    advance(2);
                    continue;
                }
            }

            // Refinement: words outside the vocabulary are split into pieces.
            const TokenView t(word_at(pos, first), spacing_at(pos, first));
            if (info.keep_whole) {
                // Nearly every token: straight to the sink.
                if (t.first.size() <= MAX_TOKEN_BYTES && t.second.size() <= MAX_TOKEN_BYTES) [[likely]]
                    sink.token(words.items[raw_ids[idx]], t.second, raw_ids[idx]);
                else
                    emit(t, raw_ids[idx], NOT_LOOKED_UP);
            } else {
                size_t offset = 0;
                for (int32_t p = 0; p < info.piece_count; ++p) {
                    const uint32_t len = piece_lengths[info.first_piece + p];
                    const bool last = p + 1 == info.piece_count;
                    emit(TokenView(t.first.substr(offset, len), last ? t.second : std::string_view()), -1,
                         NOT_LOOKED_UP);
                    offset += len;
                }
            }
            pos += first.word_len + first.space_len;
            ++idx;
        }
    }
    parts.release();
    if (entry_indexes) *entry_indexes = std::move(entry_of);
    return std::move(words.items);
}

// One text as a single part.
struct WholeText : TextParts {
    std::string_view text;
    explicit WholeText(std::string_view t) : text(t) {}
    size_t count() const override { return 1; }
    size_t total_size() const override { return text.size(); }
    std::string_view part(size_t) override { return text; }
};

}  // namespace

std::string_view TextStore::keep(std::string_view s) {
    if (s.size() > free_bytes) {
        const size_t size = std::max(BLOCK, s.size());
        blocks.push_back(std::make_unique<char[]>(size));
        free_at = blocks.back().get();
        free_bytes = size;
    }
    std::memcpy(free_at, s.data(), s.size());
    const std::string_view kept(free_at, s.size());
    free_at += s.size();
    free_bytes -= s.size();
    return kept;
}

std::vector<std::string_view> tokenize(std::string_view text, const VocabIndex& vocab_to_idx, TokenSink& sink,
                                       std::vector<int32_t>* entry_indexes) {
    WholeText whole(text);
    return tokenize_parts(whole, vocab_to_idx, sink, nullptr, nullptr, entry_indexes);
}

std::vector<std::string_view> tokenize(TextParts& parts, const VocabIndex& vocab_to_idx, TokenSink& sink,
                                       TextStore& store, std::string& leading_ws,
                                       std::vector<int32_t>* entry_indexes) {
    leading_ws.clear();
    return tokenize_parts(parts, vocab_to_idx, sink, &store, &leading_ws, entry_indexes);
}

TokenizedView tokenize_views(std::string_view text, const VocabIndex& vocab_to_idx) {
    struct ViewSink : TokenSink {
        TokenizedView& tv;
        explicit ViewSink(TokenizedView& out) : tv(out) {}
        void expect(size_t tokens) override {
            tv.tokens.reserve(tokens);
            tv.word_ids.reserve(tokens);
        }
        void token(std::string_view word, std::string_view spacing, uint32_t word_id) override {
            tv.tokens.emplace_back(word, spacing);
            tv.word_ids.push_back(word_id);
        }
    };
    TokenizedView result;
    result.leading_ws = leading_whitespace(text);
    ViewSink sink(result);
    result.words = tokenize(text, vocab_to_idx, sink);
    return result;
}

int get_actual_expert(std::string_view w, const VocabIndex& vocab_to_idx, int expert_size) {
    std::string lower;
    const int32_t* entry = vocab_to_idx.find_value(lower_into(w, lower));
    if (entry && get_casing(w) != -1) return *entry / expert_size;
    return FALLBACK_EXPERT;
}

}  // namespace tessik
