// The records of the context method's stream (layout in FORMAT.md), each
// with its writer and its reader side by side, so that the compressor and
// the decompressor (context.cpp) are loops over the same definitions.
// Writers code into a RangeEncoder (those used by the copy decision also
// into a CostSink) and learn what their models learn; readers take the
// values back in the same order and throw (corrupt_context) for values no
// compressor writes. Inline, so that each loop compiles to one function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "context_coder.h"
#include "context_keys.h"
#include "context_models.h"
#include "context_store.h"
#include "format.h"
#include "range_coder.h"

namespace tessik::ctx {

// ---------------------------------------------------------------- priming flag
// The stream's first symbol: whether the priming tables are used.

inline void write_priming(RangeEncoder& e, bool primed) {
    if (primed)
        e.encode(0, PRIMED_SHARE, PRIMING_TOTAL);
    else
        e.encode(PRIMED_SHARE, PRIMING_TOTAL - PRIMED_SHARE, PRIMING_TOTAL);
}

inline bool read_priming(RangeDecoder& d) {
    const bool primed = d.decode_slot(PRIMING_TOTAL) < PRIMED_SHARE;
    d.consume(primed ? 0 : PRIMED_SHARE, primed ? PRIMED_SHARE : PRIMING_TOTAL - PRIMED_SHARE);
    return primed;
}

// ---------------------------------------------------------------- whitespace bytes
// Bytes of a spelled spacing (and of the leading whitespace), each one of
// SPACE_BYTES by one adaptive model.

[[gnu::always_inline]] inline void write_space_bytes(RangeEncoder& e, CallModels& m, std::string_view bytes) {
    for (char c : bytes) write_symbol(e, m.spacing_byte, static_cast<size_t>(space_byte_index(c)));
}

[[gnu::always_inline]] inline void read_space_bytes(RangeDecoder& d, CallModels& m, size_t n, std::string& to) {
    for (size_t k = 0; k < n; ++k) to.push_back(SPACE_BYTES[read_symbol(d, m.spacing_byte)]);
}

// ---------------------------------------------------------------- leading whitespace
// Its length (a fixed model), its bytes, and when there are any, whether a
// token follows.

inline void write_leading(RangeEncoder& e, CallModels& m, std::string_view lead, bool has_tokens) {
    code_number(e, leading_length_model(), static_cast<uint32_t>(lead.size()));
    write_space_bytes(e, m, lead);
    if (!lead.empty()) code_small(e, m.has_tokens, has_tokens ? 1 : 0);
}

// Appends the leading whitespace to `out`; false when no token follows.
inline bool read_leading(RangeDecoder& d, CallModels& m, std::string& out, size_t max_length) {
    NumberModel lead_model = leading_length_model();
    const size_t lead = read_number(d, lead_model);
    if (lead > max_length) too_long(max_length);
    read_space_bytes(d, m, lead, out);
    return lead == 0 || decode_small(d, m.has_tokens) != 0;
}

// ---------------------------------------------------------------- copy
// From the COPY_MIN-th token on, each step opens with a flag: a copy of
// earlier tokens, or one token. A copy is its distance back and its length
// (less COPY_MIN) in tokens, and after it a flag: does the text end there.

[[gnu::always_inline]] inline
void write_copy_flag(RangeEncoder& e, CallModels& m, bool copy) { write_symbol(e, m.copy_flag, copy ? 1 : 0); }

[[gnu::always_inline]] inline
bool read_copy_flag(RangeDecoder& d, CallModels& m) { return read_symbol(d, m.copy_flag) != 0; }

// The cost of a copy, for comparing it with coding its tokens.
inline double copy_cost(const CallModels& m, uint32_t dist, uint32_t length) {
    CostSink c;
    code_small(c, m.copy_flag, 1);
    code_number(c, m.copy_dist, dist);
    code_number(c, m.copy_len, length - COPY_MIN);
    return c.bits;
}

[[gnu::always_inline]] inline void write_copy(RangeEncoder& e, CallModels& m, uint32_t dist, uint32_t length) {
    write_number(e, m.copy_dist, dist);
    write_number(e, m.copy_len, length - COPY_MIN);
}

// A copy of `length` tokens from `dist` back, `tokens` decoded so far.
[[gnu::always_inline]] inline
void read_copy(RangeDecoder& d, CallModels& m, size_t tokens, size_t& dist, size_t& length) {
    dist = read_number(d, m.copy_dist);
    length = read_number(d, m.copy_len) + COPY_MIN;
    if (dist < length || dist > tokens) corrupt_context("copy distance out of range");
}

[[gnu::always_inline]] inline
void write_end_after_copy(RangeEncoder& e, CallModels& m, bool end) { write_symbol(e, m.end_after_copy, end ? 0 : 1); }

[[gnu::always_inline]] inline
bool read_end_after_copy(RangeDecoder& d, CallModels& m) { return read_symbol(d, m.end_after_copy) == 0; }

// ---------------------------------------------------------------- word
// A word's symbol in its order-2 context, escaping to its order-1 context,
// escaping to the text's order-0 context; false (and the escapes coded)
// when it must be coded as a new key. ws: the word's state (null for a key
// spelled out for the first time). `at` records where coding found it.

template <class Sink>
bool code_word(Sink& sink, CallModels& m, Context& c2, Context& c1, uint32_t sym, const WordState* ws, WordPositions& at) {
    if (code_in_context(sink, m.store, c2, sym, at.order2) || code_in_context(sink, m.store, c1, sym, at.order1)) return true;
    at.order0 = m.order0_position(sym, ws);
    return code_at_position(sink, m.store, m.order0, at.order0);
}

// The symbol, or -1 after the three escapes.
[[gnu::always_inline]] inline
int64_t read_word(RangeDecoder& d, CallModels& m, Context& c2, Context& c1, WordPositions& at) {
    int64_t got = decode_in_context(d, m.store, c2, at.order2);
    if (got < 0) got = decode_in_context(d, m.store, c1, at.order1);
    if (got < 0) got = decode_in_context(d, m.store, m.order0, at.order0);
    return got;
}

// ---------------------------------------------------------------- new key
// A key met in no context: its kind (NewKind), then a vocabulary entry's
// index bucket and low bits, an extra key's rank, or the key's length and
// bytes (each by the class of the byte before). A spelled key gets the next
// new symbol.

// Returns the symbol: `sym` itself, or the new one of a spelled key
// (`sym` then UINT32_MAX or a symbol past the extra keys).
[[gnu::always_inline]] inline
uint32_t write_new_key(RangeEncoder& e, CallModels& m, uint32_t sym, const std::string& key) {
    if (sym < m.start_sym) {
        write_symbol(e, m.new_kind, NEW_VOCABULARY);
        const IndexBucket ib = vocab_bucket(sym);
        write_symbol(e, m.vocab_index_model(), static_cast<size_t>(ib.bucket));
        code_raw_bits(e, ib.low, ib.low_bits);
        return sym;
    }
    if (sym != UINT32_MAX && sym < m.new_base) {
        write_symbol(e, m.new_kind, NEW_EXTRA);
        write_number(e, m.extra_rank, sym - m.start_sym - 1);
        return sym;
    }
    write_symbol(e, m.new_kind, NEW_SPELLED);
    write_number(e, m.raw_length, static_cast<uint32_t>(key.size()));
    int prev = -1;
    for (char c : key) {
        write_symbol(e, m.raw_byte_model(byte_class_of(prev)), static_cast<uint8_t>(c));
        prev = static_cast<uint8_t>(c);
    }
    m.new_keys.push_back(key);
    return m.new_base + static_cast<uint32_t>(m.new_keys.size() - 1);
}

// `new_key_syms`: the keys spelled so far (none may come twice); `room`:
// how many bytes the output may still grow by.
[[gnu::always_inline]] inline
uint32_t read_new_key(RangeDecoder& d, CallModels& m, std::unordered_map<std::string, uint32_t>& new_key_syms,
                      size_t room, size_t max_length) {
    const size_t kind = read_symbol(d, m.new_kind);
    if (kind == NEW_VOCABULARY) {
        const size_t bucket = read_symbol(d, m.vocab_index_model());
        uint32_t first_q;
        int low_bits;
        if (!bucket_start(static_cast<int>(bucket), first_q, low_bits)) corrupt_context("index bucket out of range");
        const uint64_t index = static_cast<uint64_t>(first_q) - 1 + decode_raw_bits(d, low_bits);
        if (index >= m.start_sym) corrupt_context("vocabulary index out of range");
        return static_cast<uint32_t>(index);
    }
    if (kind == NEW_EXTRA) {
        const uint64_t rank = read_number(d, m.extra_rank);
        if (rank >= m.new_base - m.start_sym - 1) corrupt_context("extra key out of range");
        return m.start_sym + 1 + static_cast<uint32_t>(rank);
    }
    const size_t len = read_number(d, m.raw_length);
    if (len > MAX_TOKEN_BYTES) corrupt_context("word length out of range");
    if (len > room) too_long(max_length);
    std::string key;
    int prev = -1;
    for (size_t k = 0; k < len; ++k) {
        const size_t b = read_symbol(d, m.raw_byte_model(byte_class_of(prev)));
        key.push_back(static_cast<char>(b));
        prev = static_cast<int>(b);
    }
    if (m.vd.vocab_to_idx.find(key)) corrupt_context("spelled-out word is a vocabulary word");
    if (m.new_base > m.start_sym + 1 && m.tables.extra_index.count(key)) corrupt_context("spelled-out word is an extra key");
    const uint32_t sym = m.new_base + static_cast<uint32_t>(m.new_keys.size());
    if (!new_key_syms.try_emplace(key, sym).second) corrupt_context("spelled-out word repeated");
    m.new_keys.push_back(std::move(key));
    return sym;
}

// ---------------------------------------------------------------- casing
// For a key that takes casing: a casing (CASING_*) by the word's own counts and its
// class's (the casing models learn it in update()).

template <class Sink>
void code_casing(Sink& sink, const CallModels& m, const WordState& ws, int casing) {
    const std::array<uint32_t, 4> f = m.casing_freqs(ws);
    uint32_t cum = 0;
    for (int k = 0; k < casing; ++k) cum += f[k];
    sink.encode(cum, f[casing], f[0] + f[1] + f[2] + f[3]);
}

[[gnu::always_inline]] inline int read_casing(RangeDecoder& d, const CallModels& m, const WordState& ws) {
    const std::array<uint32_t, 4> f = m.casing_freqs(ws);
    const uint32_t slot = d.decode_slot(f[0] + f[1] + f[2] + f[3]);
    uint32_t cum = 0;
    int casing = 0;
    while (slot >= cum + f[casing]) cum += f[casing++];
    d.consume(cum, f[casing]);
    return casing;
}

// ---------------------------------------------------------------- end of text
// After each token's word a flag (by its word class): does the text end
// after this token. The last token's spacing then opens with its class
// (EndSpacing): none and a line feed are complete; any other goes on as
// every token's spacing does.

template <class Sink>
void code_end_flag(Sink& sink, const CallModels& m, const WordState& ws, bool last) {
    code_small(sink, m.end_flag[ws.word_class], last ? 0 : 1);
}

[[gnu::always_inline]] inline void write_end_flag(RangeEncoder& e, CallModels& m, const WordState& ws, bool last) {
    write_symbol(e, m.end_flag[ws.word_class], last ? 0 : 1);
}

[[gnu::always_inline]] inline bool read_end_flag(RangeDecoder& d, CallModels& m, const WordState& ws) {
    return read_symbol(d, m.end_flag[ws.word_class]) == 0;
}

inline int end_spacing_class(std::string_view sp) {
    if (sp.empty()) return END_NO_SPACING;
    if (sp == "\n") return END_NEWLINE;
    return END_OTHER_SPACING;
}

// True when the class says all (no spacing record follows).
[[gnu::always_inline]] inline bool write_end_spacing(RangeEncoder& e, CallModels& m, std::string_view spacing) {
    const int c = end_spacing_class(spacing);
    write_symbol(e, m.end_spacing, static_cast<size_t>(c));
    return c != END_OTHER_SPACING;
}

[[gnu::always_inline]] inline
int read_end_spacing(RangeDecoder& d, CallModels& m) { return static_cast<int>(read_symbol(d, m.end_spacing)); }

// ---------------------------------------------------------------- spacing
// One of the alphabet by the word's own spacing counts and its class's, or
// the escape (the symbol after the alphabet) and the spacing spelled out:
// its length, then its bytes. A spelled spacing joins the alphabet while
// that holds fewer than MAX_SPACING_ALPHABET.

template <class Sink>
void code_spacing(Sink& sink, const CallModels& m, const WordState& ws, size_t sp) {
    uint32_t cum, freq;
    m.spacing_range(ws, sp, cum, freq);
    sink.encode(cum, freq, m.spacing_total(ws));
}

[[gnu::always_inline]] inline
void write_spacing(RangeEncoder& e, const CallModels& m, const WordState& ws, uint32_t sp) {
    code_spacing(e, m, ws, sp);
}

// A spacing not in the alphabet; returns its index once it has joined it
// (NO_SPACING when the alphabet is full).
[[gnu::always_inline]] inline
uint32_t write_spelled_spacing(RangeEncoder& e, CallModels& m, const WordState& ws, std::string_view spacing) {
    code_spacing(e, m, ws, m.spacing_count);
    write_number(e, m.spacing_length, static_cast<uint32_t>(spacing.size()));
    write_space_bytes(e, m, spacing);
    return m.spacing_count < MAX_SPACING_ALPHABET ? m.add_spacing(spacing) : NO_SPACING;
}

// Appends the spacing to `out`; `last`: of the last token, whose class
// said it is neither empty nor a line feed.
[[gnu::always_inline]] inline
uint32_t read_spacing(RangeDecoder& d, CallModels& m, const WordState& ws, std::string& out, size_t max_length,
                      bool last) {
    const uint32_t slot = d.decode_slot(m.spacing_total(ws));
    uint32_t cum, freq;
    const size_t sp = m.spacing_at(ws, slot, cum, freq);
    d.consume(cum, freq);
    if (sp == m.spacing_count) {
        const size_t len = read_number(d, m.spacing_length);
        if (len > MAX_TOKEN_BYTES) corrupt_context("spacing length out of range");
        if (len > max_length - out.size()) too_long(max_length);
        std::string spelled;
        read_space_bytes(d, m, len, spelled);
        if (m.find_spacing(spelled) != NO_SPACING) corrupt_context("spelled-out spacing repeated");
        if (last && end_spacing_class(spelled) != END_OTHER_SPACING) corrupt_context("last spacing coded the long way");
        out += spelled;
        return m.spacing_count < MAX_SPACING_ALPHABET ? m.add_spacing(spelled) : NO_SPACING;
    }
    const std::string_view s = m.spacing(sp);
    if (last && end_spacing_class(s) != END_OTHER_SPACING) corrupt_context("last spacing coded the long way");
    if (s.size() > max_length - out.size()) too_long(max_length);
    out += s;
    return static_cast<uint32_t>(sp);
}

}  // namespace tessik::ctx
