#include "word.h"
#include "errors.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "context_coder.h"
#include "context_keys.h"
#include "context_models.h"
#include "context_records.h"
#include "context_store.h"
#include "context_tokens.h"
#include "lz.h"
#include "range_coder.h"
#include "tokenizer.h"
#include "word_models.h"
#include "word_records.h"
#include "word_spell.h"

namespace tessik {

using namespace ctx;

// ------------------------------------------------------------ compressor

namespace {

// What the copy decision counts for a word or a spacing that would be
// spelled out (the estimate does not price the bytes).
constexpr double SPELLED_COST_BITS = 16;

static_assert(COPY_MIN == RunChains::RUN, "the repeat search chains steps by the shortest copy");

}  // namespace

std::vector<uint8_t> compress_word(std::string_view text, const VocabData& vd, const ContextTables& tables,
                                   wd::SeeTally* tally) {
    if (tables.vocab_size != vd.vocab.size()) throw AssetError("context tables of another vocabulary");
    // One pass gives every token its key; no list of token views is built.
    const std::string_view leading_ws = leading_whitespace(text);
    const InternedTokens interned = intern_text(text, vd.vocab_to_idx);
    const size_t n = interned.keys.size();
    if (n == 0 && leading_ws.empty()) return {};
    constexpr size_t INT_LIMIT = static_cast<size_t>(std::numeric_limits<int>::max());
    if (n >= INT_LIMIT) throw LimitError("text too large: 2^31 tokens or more");
    if (leading_ws.size() >= INT_LIMIT) throw LimitError("text too large: leading whitespace of 2 GiB or more");

    CallModels m(tables, vd, true, n, true);  // primed contexts read from the tables, not copied
    wd::Exclusion exclusion;
    wd::SpellModels spell;
    wd::See see(m.primed, tally);
    wd::LineBreaks lines(m.primed, tally);
    wd::CasingRows casings(m);
    RangeEncoder enc;
    enc.out.reserve(text.size() / 3 + 16);
    write_priming(enc, true);
    write_leading(enc, m, leading_ws, n > 0);
    if (n == 0) return enc.finish();
    // Bytes from the last line feed to where the next token starts.
    uint64_t column = 0;
    auto past_spacing = [](uint64_t at, std::string_view spacing) {
        const size_t nl = spacing.rfind('\n');
        return nl == std::string_view::npos ? at + spacing.size() : spacing.size() - nl - 1;
    };
    column = past_spacing(0, leading_ws);
    auto word_bytes = [&](int i) { return uint64_t{interned.words[interned.word_id(i)].size()}; };

    EncoderTokens tokens(interned, vd, tables, m);

    RunChains chains(n);
    const auto search = [&](int i) {
        return longest_run(interned.keys, i, chains, CONTEXT_LZ_WINDOW, CONTEXT_LZ_CHAIN, CONTEXT_LZ_GOOD_ENOUGH);
    };
    const int count = static_cast<int>(n);

    auto token_parts = [&](int i, uint32_t& sym, int& casing, uint32_t& sp, bool& newline) {
        tokens.parts(i, sym, casing, sp, newline);
    };

    // Ideal cost of coding `len` tokens from i with the models as they are,
    // or a value above `bound` once the cost is known to pass it (every
    // token adds a cost of zero or more). The models do not learn; the
    // cursor moves and is put back.
    auto model_cost = [&](int i, int len, double bound) {
        CostSink cost;
        const Cursor saved = m.cur;
        for (int k = 0; k < len && cost.bits <= bound; ++k) {
            uint32_t sym, sp;
            int casing;
            bool newline;
            token_parts(i + k, sym, casing, sp, newline);
            WordPositions unused;
            WordState& ws = m.state(sym);
            Context& c2 = m.order2_for_cost(m.cur.s2, m.cur.s1);
            Context& c1 = m.context1();
            if (!wd::code_word(cost, m, exclusion, see, c2, c1, sym, &ws, unused)) cost.bits += SPELLED_COST_BITS;
            if (casing >= 0) wd::write_casing(cost, m, casings, ws, casing);
            code_end_flag(cost, m, ws, false);
            if (sp == NO_SPACING)
                cost.bits += SPELLED_COST_BITS;
            else
                code_spacing(cost, m, ws, sp);
            m.cur.advance(sym, ws, newline);
        }
        m.cur = saved;
        return cost.bits;
    };

    int i = 0;
    while (i < count) {
        // A token's facts are a read at random: started two tokens ahead.
        if (i + 2 < count) tokens.prefetch(i + 2);
        if (i >= COPY_MIN) {
            const MatchResult match = search(i);
            bool copy = false;
            if (match.length >= COPY_MIN) {
                if (match.length >= COPY_ALWAYS) {
                    copy = true;
                } else {
                    const double bits =
                        copy_cost(m, static_cast<uint32_t>(match.dist), static_cast<uint32_t>(match.length));
                    copy = bits < model_cost(i, match.length, bits);
                }
            }
            write_copy_flag(enc, m, copy);
            if (copy) {
                write_copy(enc, m, static_cast<uint32_t>(match.dist), static_cast<uint32_t>(match.length));
                for (int k = 0; k < match.length; ++k, ++i) {
                    uint32_t sym, sp;
                    int casing;
                    bool newline;
                    token_parts(i, sym, casing, sp, newline);
                    Context& c2 = m.context2();
                    Context& c1 = m.context1();
                    casings.learn(m, casing);
                    m.update(c2, c1, m.state(sym), sym, casing, sp, newline);
                    column = past_spacing(column + word_bytes(i), interned.spacings[interned.spacing_id(i)]);
                }
                write_end_after_copy(enc, m, i == count);
                continue;
            }
        } else {
            search(i);
        }

        uint32_t sym, sp;
        int casing;
        bool newline;
        token_parts(i, sym, casing, sp, newline);
        Context& c2 = m.context2();
        Context& c1 = m.context1();
        WordPositions at;
        WordState* known = sym == UINT32_MAX ? nullptr : &m.state(sym);
        if (!wd::code_word(enc, m, exclusion, see, c2, c1, sym, known, at)) {
            const uint32_t coded = wd::write_new_key(enc, m, spell, sym, tokens.spelled_key(i));
            if (coded != sym) {
                sym = coded;
                tokens.learn_key(i, sym);
            }
        }
        // A word spelled out for the first time gets its state now.
        WordState& ws = known ? *known : m.state(sym);
        if (casing >= 0) wd::write_casing(enc, m, casings, ws, casing);
        const bool last = i + 1 == count;
        write_end_flag(enc, m, ws, last);
        // The last spacing may be said by its class alone; the models learn
        // it only if it is in the alphabet.
        const uint32_t sid = interned.spacing_id(i);
        const uint64_t word_end = column + word_bytes(i);
        if (!last) {
            const uint32_t coded = wd::write_spacing(enc, m, lines, ws, word_end, sp, interned.spacings[sid], newline);
            if (sp == NO_SPACING && coded != NO_SPACING) tokens.learn_spacing(i, coded);
            sp = coded;
        } else if (!write_end_spacing(enc, m, interned.spacings[sid])) {
            if (sp != NO_SPACING) {
                write_spacing(enc, m, ws, sp);
            } else {
                sp = write_spelled_spacing(enc, m, ws, interned.spacings[sid]);
                if (sp != NO_SPACING) tokens.learn_spacing(i, sp);
            }
        }
        if (last) break;
        casings.learn(m, casing);
        m.update(c2, c1, ws, sym, casing, sp, newline, at);
        column = past_spacing(word_end, interned.spacings[sid]);
        ++i;
    }
    return enc.finish();
}

// ------------------------------------------------------------ decompressor

namespace {

// A spacing is a byte or two: a loop, rather than a call to memchr.
bool has_newline(std::string_view spacing) {
    for (char c : spacing)
        if (c == '\n') return true;
    return false;
}

}  // namespace

std::string decompress_word(std::string_view packed, const VocabData& vd, const ContextTables& tables,
                            size_t max_length) {
    if (packed.empty()) return {};
    if (tables.vocab_size != vd.vocab.size()) throw AssetError("context tables of another vocabulary");
    try {
        RangeDecoder dec(packed);
        const bool use_priming = read_priming(dec);
        CallModels m(tables, vd, use_priming, packed.size(), true);
        wd::Exclusion exclusion;
        wd::SpellModels spell;
        wd::See see(m.primed);
        wd::LineBreaks lines(m.primed);
        wd::CasingRows casings(m);
        std::string out;
        out.reserve(std::min({max_length, packed.size() * 8 + 64, size_t{1} << 28}));
        // Where the line the next byte goes to starts.
        size_t line_start = 0;
        auto note_line = [&](size_t from) {
            const size_t nl = std::string_view(out).rfind('\n');
            if (nl != std::string_view::npos && nl >= from) line_start = nl + 1;
        };
        if (!read_leading(dec, m, out, max_length)) {
            if (!dec.ended_cleanly()) corrupt_context("bytes left after the end");
            return out;
        }
        note_line(0);

        // What a copy needs of every decoded token (16 bytes: a long text
        // keeps one per token, written to fresh memory, so every byte less
        // is fewer cache lines and pages to fetch).
        static_assert(MAX_TOKEN_BYTES <= UINT16_MAX && MAX_SPACING_ALPHABET < UINT16_MAX);
        constexpr uint16_t DECODED_NO_SPACING = UINT16_MAX;
        struct Decoded {
            uint32_t start_low;  // of the position of its first byte (the rest: wide_starts)
            uint32_t sym;
            uint16_t word_len, space_len;
            uint16_t sp;  // alphabet index or DECODED_NO_SPACING
            int8_t casing;
            bool newline;
        };
        static_assert(sizeof(Decoded) == 16);
        std::vector<Decoded> decoded;
        decoded.reserve(std::min({packed.size(), max_length, MAX_TOKENS_GUESS}));
        // Tokens start in increasing order: wide_starts[h] is the first
        // token that starts at (h + 1) * 2^32 or later (empty for outputs
        // below 4 GiB).
        std::vector<size_t> wide_starts;
        auto note_start = [&](size_t token, size_t start) {
            while ((start >> 32) > wide_starts.size()) wide_starts.push_back(token);
        };
        auto start_of = [&](size_t token) {
            size_t high = 0;
            while (high < wide_starts.size() && wide_starts[high] <= token) ++high;
            return (high << 32) | decoded[token].start_low;
        };
        std::unordered_map<std::string, uint32_t> new_key_syms;

        for (;;) {
            const size_t i = decoded.size();
            if (i >= COPY_MIN && read_copy_flag(dec, m)) {
                size_t dist, len;
                read_copy(dec, m, i, dist, len);
                for (size_t k = 0; k < len; ++k) {
                    Decoded src = decoded[i - dist + k];
                    const size_t bytes = src.word_len + src.space_len;
                    const size_t at = out.size();
                    if (bytes > max_length - at) too_long(max_length);
                    const size_t from = start_of(i - dist + k);
                    out.resize(at + bytes);
                    std::copy_n(out.data() + from, bytes, out.data() + at);
                    if (src.newline) note_line(at);
                    src.start_low = static_cast<uint32_t>(at);
                    note_start(decoded.size(), at);
                    decoded.push_back(src);
                    Context& c2 = m.context2();
                    Context& c1 = m.context1();
                    casings.learn(m, src.casing);
                    m.update(c2, c1, m.state(src.sym), src.sym, src.casing,
                             src.sp == DECODED_NO_SPACING ? NO_SPACING : src.sp, src.newline);
                }
                if (read_end_after_copy(dec, m)) break;
                continue;
            }

            Context& c2 = m.context2();
            Context& c1 = m.context1();
            WordPositions at;
            const int64_t got = wd::read_word(dec, m, exclusion, see, c2, c1, at);
            const uint32_t sym =
                got >= 0 ? static_cast<uint32_t>(got)
                         : wd::read_new_key(dec, m, spell, new_key_syms, max_length - out.size(), max_length);
            if (sym == m.start_sym) corrupt_context("text start symbol inside the text");
            WordState& ws = m.state(sym);
            const std::string_view key = m.key_of_symbol(sym);
            const size_t start = out.size();
            if (key.size() > max_length - start) too_long(max_length);
            out += key;
            int casing = -1;
            if (ws.takes_casing) {
                casing = wd::read_casing(dec, m, casings, ws);
                restore_casing(out, start, casing);
            }
            const bool last = read_end_flag(dec, m, ws);
            const int end_class = last ? read_end_spacing(dec, m) : END_OTHER_SPACING;
            uint32_t sp = NO_SPACING;
            if (end_class == END_NEWLINE) {
                if (max_length - out.size() < 1) too_long(max_length);
                out.push_back('\n');
            } else if (end_class == END_OTHER_SPACING) {
                sp = last ? read_spacing(dec, m, ws, out, max_length, last)
                          : wd::read_spacing(dec, m, lines, ws, start + key.size() - line_start, out, max_length);
            }
            const size_t word_len = key.size();
            const size_t space_len = out.size() - start - word_len;
            if (word_len + space_len == 0) corrupt_context("empty token");
            if (last) break;
            const bool newline = has_newline(std::string_view(out).substr(start + word_len));
            if (newline) note_line(start + word_len);
            // Field by field into the vector: a braced temporary was built
            // on the stack with narrow stores and then read back whole,
            // which the store buffer cannot forward (a stall per token).
            note_start(decoded.size(), start);
            Decoded& d = decoded.emplace_back();
            d.start_low = static_cast<uint32_t>(start);
            d.sym = sym;
            d.word_len = static_cast<uint16_t>(word_len);
            d.space_len = static_cast<uint16_t>(space_len);
            d.sp = sp == NO_SPACING ? DECODED_NO_SPACING : static_cast<uint16_t>(sp);
            d.casing = static_cast<int8_t>(casing);
            d.newline = newline;
            casings.learn(m, casing);
            m.update(c2, c1, ws, sym, casing, sp, newline, at);
        }
        if (!dec.ended_cleanly()) corrupt_context("bytes left after the last token");
        return out;
    } catch (const RangeDataError& e) {
        corrupt_context(e.what());
    }
}

}  // namespace tessik
