// What the context and word encoders know of a text's tokens before coding
// them: each distinct surface word's key, casing and symbol, each spacing's
// alphabet index, and per token form (word and spacing) the facts one coding
// step reads. Spelled-out keys and spacings get their symbol or index when
// first coded (the loops write them back here).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "context_models.h"
#include "context_tables.h"
#include "lz.h"
#include "tokenizer.h"
#include "vocab.h"

namespace tessik::ctx {

struct EncoderTokens {
    // What a coding step reads of a token, by its form: one read per token,
    // where the form, the word's surface and the key's symbol were three
    // dependent reads at random.
    struct FormFacts {
        static constexpr uint16_t UNKNOWN_SPACING = UINT16_MAX;
        uint32_t sym;  // UINT32_MAX: a key spelled out, whose symbol is not known yet
        uint16_t sp;   // alphabet index, or UNKNOWN_SPACING: not known yet
        int8_t casing;
        uint8_t newline;  // the spacing holds a newline
    };
    // A distinct surface word: its key and casing.
    struct Surface {
        int32_t key_index;  // into keys
        int8_t casing;
    };

    const InternedTokens& interned;
    std::vector<Surface> surfaces;
    std::vector<std::string> keys;  // never reallocated: key_ids holds views into it
    std::vector<uint32_t> key_sym;  // by key index; UINT32_MAX until assigned
    ViewInterner key_ids;
    std::vector<uint32_t> spacing_index;  // by spacing id; NO_SPACING until coded
    std::vector<FormFacts> facts;         // by form

    EncoderTokens(const InternedTokens& tokens, const VocabData& vd, const ContextTables& tables, const CallModels& m);
    EncoderTokens(const EncoderTokens&) = delete;  // key_ids points into keys
    EncoderTokens& operator=(const EncoderTokens&) = delete;

    // Token i's symbol (UINT32_MAX for a key spelled out later), casing,
    // spacing index (NO_SPACING when not in the alphabet yet) and whether its
    // spacing holds a newline. A symbol or spacing not known yet is looked up
    // the long way and written into facts once coded.
    void parts(int i, uint32_t& sym, int& casing, uint32_t& sp, bool& newline) const {
        const FormFacts f = facts[interned.keys[i]];
        sym = f.sym;
        casing = f.casing;
        sp = f.sp;
        newline = f.newline;
        if (sym == UINT32_MAX) [[unlikely]]
            sym = key_sym[surfaces[interned.word_id(i)].key_index];
        if (sp == FormFacts::UNKNOWN_SPACING) [[unlikely]]
            sp = spacing_index[interned.spacing_id(i)];
    }

    // A token's facts are a read at random: asked for ahead of use.
    void prefetch(int i) const { __builtin_prefetch(&facts[interned.keys[i]]); }

    // Token i's key was spelled out and coded as sym.
    void learn_key(int i, uint32_t sym) {
        const int32_t key_index = surfaces[interned.word_id(i)].key_index;
        key_sym[key_index] = sym;
        facts[interned.keys[i]].sym = sym;
    }
    // Token i's spacing was spelled out and took alphabet index sp.
    void learn_spacing(int i, uint32_t sp) {
        spacing_index[interned.spacing_id(i)] = sp;
        facts[interned.keys[i]].sp = static_cast<uint16_t>(sp);
    }
    const std::string& spelled_key(int i) const { return keys[surfaces[interned.word_id(i)].key_index]; }
};
static_assert(MAX_SPACING_ALPHABET < EncoderTokens::FormFacts::UNKNOWN_SPACING);

}  // namespace tessik::ctx
