// The bytes of a key spelled out by the word method: each byte in the
// context of the word's two bytes before it (a hashed table learnt in the
// call), escaping to the byte before it alone, escaping to the primed
// tables by the class of the byte before; each lower context excludes the
// bytes a higher one offered. New keys are most of a web page's bytes and
// the class tables alone know little of their spelling.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "context_models.h"
#include "context_records.h"
#include "range_coder.h"

namespace tessik::wd {

constexpr size_t SPELL_LIST = 20;         // bytes kept per context
constexpr size_t SPELL_ORDER2_SLOTS = 512;  // hashed two-byte contexts
constexpr uint32_t SPELL_INCREMENT = 2;
constexpr uint32_t SPELL_LIMIT = 4000;

// The bytes seen after one context and their counts.
struct ByteList {
    uint32_t key = UINT32_MAX;
    uint32_t n = 0;
    uint32_t total = 0;
    std::array<uint8_t, SPELL_LIST> sym;
    std::array<uint16_t, SPELL_LIST> cnt;

    void learn(uint8_t b) {
        for (uint32_t k = 0; k < n; ++k)
            if (sym[k] == b) {
                cnt[k] += SPELL_INCREMENT;
                total += SPELL_INCREMENT;
                if (total > SPELL_LIMIT) {
                    total = 0;
                    for (uint32_t j = 0; j < n; ++j) total += (cnt[j] = static_cast<uint16_t>((cnt[j] + 1) / 2));
                }
                return;
            }
        if (n == SPELL_LIST) return;
        sym[n] = b;
        cnt[n++] = SPELL_INCREMENT;
        total += SPELL_INCREMENT;
    }
};

using Excluded = std::bitset<256>;

// A list's escape frequency: twice the number of bytes it offers (tried: once, three times).
inline uint32_t list_escape(uint32_t open) { return 2 * open; }

struct SpellModels {
    std::vector<ByteList> order2;  // allocated at the first spelled key
    std::array<ByteList, 257> order1{};  // by the byte before (or none)

    ByteList& context2(int p2, int p1) {
        if (order2.empty()) order2.resize(SPELL_ORDER2_SLOTS);
        const uint32_t key = static_cast<uint32_t>((p2 + 1) * 257 + (p1 + 1));
        ByteList& l = order2[(key * 2654435761u) >> 23];
        if (l.key != key) {
            l = ByteList{};
            l.key = key;
        }
        return l;
    }
};

// Codes b in list l (none of whose bytes are excluded when l is the first):
// true when coded, false after the escape (l's bytes then excluded).
inline bool code_in_list(RangeEncoder& e, const ByteList& l, Excluded& x, uint8_t b) {
    uint32_t total = 0, cum = 0, freq = 0, open = 0;
    for (uint32_t k = 0; k < l.n; ++k) {
        if (x[l.sym[k]]) continue;
        ++open;
        if (l.sym[k] == b) {
            cum = total;
            freq = l.cnt[k];
        }
        total += l.cnt[k];
    }
    if (open == 0) return false;
    if (freq) {
        e.encode(cum, freq, total + list_escape(open));
        return true;
    }
    e.encode(total, list_escape(open), total + list_escape(open));
    for (uint32_t k = 0; k < l.n; ++k) x[l.sym[k]] = true;
    return false;
}

// The byte, or -1 after the escape.
inline int decode_in_list(RangeDecoder& d, const ByteList& l, Excluded& x) {
    uint32_t total = 0, open = 0;
    for (uint32_t k = 0; k < l.n; ++k)
        if (!x[l.sym[k]]) {
            ++open;
            total += l.cnt[k];
        }
    if (open == 0) return -1;
    const uint32_t slot = d.decode_slot(total + list_escape(open));
    uint32_t cum = 0;
    for (uint32_t k = 0; k < l.n; ++k) {
        if (x[l.sym[k]]) continue;
        if (slot < cum + l.cnt[k]) {
            d.consume(cum, l.cnt[k]);
            return l.sym[k];
        }
        cum += l.cnt[k];
    }
    d.consume(total, list_escape(open));
    for (uint32_t k = 0; k < l.n; ++k) x[l.sym[k]] = true;
    return -1;
}

inline void code_in_table(RangeEncoder& e, const ctx::SmallModel<256>& t, const Excluded& x, uint8_t b) {
    uint32_t total = 0, cum = 0;
    for (uint32_t k = 0; k < 256; ++k) {
        if (x[k]) continue;
        if (k == b) cum = total;
        total += t.freq[k];
    }
    e.encode(cum, t.freq[b], total);
}

inline uint8_t decode_in_table(RangeDecoder& d, const ctx::SmallModel<256>& t, const Excluded& x) {
    uint32_t total = 0;
    for (uint32_t k = 0; k < 256; ++k)
        if (!x[k]) total += t.freq[k];
    const uint32_t slot = d.decode_slot(total);
    uint32_t cum = 0;
    for (uint32_t k = 0; k < 256; ++k) {
        if (x[k]) continue;
        if (slot < cum + t.freq[k]) {
            d.consume(cum, t.freq[k]);
            return static_cast<uint8_t>(k);
        }
        cum += t.freq[k];
    }
    ctx::corrupt_context("byte slot out of range");
}

// Every context learns the byte (the class table as the context method's does).
inline void learn_byte(ctx::CallModels& m, SpellModels& s, ByteList* l2, int p1, uint8_t b) {
    if (l2) l2->learn(b);
    s.order1[p1 + 1].learn(b);
    m.raw_byte_model(ctx::byte_class_of(p1)).update(b);
}

inline void write_spelled(RangeEncoder& e, ctx::CallModels& m, SpellModels& s, const std::string& key) {
    int p2 = -1, p1 = -1;
    for (char c : key) {
        const uint8_t b = static_cast<uint8_t>(c);
        Excluded x;
        ByteList* l2 = p1 >= 0 ? &s.context2(p2, p1) : nullptr;
        if (!(l2 && code_in_list(e, *l2, x, b)) && !code_in_list(e, s.order1[p1 + 1], x, b))
            code_in_table(e, m.raw_byte_model(ctx::byte_class_of(p1)), x, b);
        learn_byte(m, s, l2, p1, b);
        p2 = p1;
        p1 = b;
    }
}

inline void read_spelled(RangeDecoder& d, ctx::CallModels& m, SpellModels& s, size_t len, std::string& key) {
    int p2 = -1, p1 = -1;
    for (size_t k = 0; k < len; ++k) {
        Excluded x;
        ByteList* l2 = p1 >= 0 ? &s.context2(p2, p1) : nullptr;
        int b = l2 ? decode_in_list(d, *l2, x) : -1;
        if (b < 0) b = decode_in_list(d, s.order1[p1 + 1], x);
        if (b < 0) b = decode_in_table(d, m.raw_byte_model(ctx::byte_class_of(p1)), x);
        key.push_back(static_cast<char>(b));
        learn_byte(m, s, l2, p1, static_cast<uint8_t>(b));
        p2 = p1;
        p1 = b;
    }
}

// A new key as the context method codes one, its spelled bytes as above.
inline uint32_t write_new_key(RangeEncoder& e, ctx::CallModels& m, SpellModels& s, uint32_t sym,
                              const std::string& key) {
    using namespace ctx;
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
    write_spelled(e, m, s, key);
    m.new_keys.push_back(key);
    return m.new_base + static_cast<uint32_t>(m.new_keys.size() - 1);
}

inline uint32_t read_new_key(RangeDecoder& d, ctx::CallModels& m, SpellModels& s,
                             std::unordered_map<std::string, uint32_t>& new_key_syms, size_t room, size_t max_length) {
    using namespace ctx;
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
    read_spelled(d, m, s, len, key);
    if (m.vd.vocab_to_idx.find(key)) corrupt_context("spelled-out word is a vocabulary word");
    if (m.new_base > m.start_sym + 1 && m.tables.extra_index.count(key))
        corrupt_context("spelled-out word is an extra key");
    const uint32_t sym = m.new_base + static_cast<uint32_t>(m.new_keys.size());
    if (!new_key_syms.try_emplace(key, sym).second) corrupt_context("spelled-out word repeated");
    m.new_keys.push_back(std::move(key));
    return sym;
}

}  // namespace tessik::wd
