/*
 * Turns a text's interned words, spacings and forms into the tables an encoder reads per token.
 * Words are reduced to a key and a casing, and equal keys share one id and one symbol. Forms come
 * last because each combines its word's key symbol with its spacing's index. Whatever has no
 * symbol or index yet keeps a sentinel, which learn_key and learn_spacing later replace.
 */
#include "context_tokens.h"

#include "context_keys.h"

namespace tessik::ctx {

EncoderTokens::EncoderTokens(const InternedTokens& tokens, const VocabData& vd, const ContextTables& tables,
                             const CallModels& m)
    : interned(tokens) {
    surfaces.reserve(interned.words.size());
    // Each word adds at most one key, so this capacity is enough for the loop and the views in
    // key_ids stay valid.
    keys.reserve(interned.words.size());
    reserve_interned(key_ids, interned.words.size());
    for (size_t word = 0; word < interned.words.size(); ++word) {
        const std::string_view w = interned.words[word];
        auto [key, casing] = key_of(w);
        int64_t id = find_interned(key_ids, key);
        if (id < 0) {
            bool added;
            keys.push_back(std::move(key));
            // Interned from the stored string, not the local one, which dies with this iteration.
            id = intern(key_ids, keys.back(), added);
            const std::string& key = keys.back();
            // The tokenizer asked the vocabulary about most words' lower-case
            // forms; a key with no ASCII capital is that form.
            const int32_t answer = word < interned.entry_indexes.size() ? interned.entry_indexes[word] : NOT_LOOKED_UP;
            // A negative answer also counts: sym stays UINT32_MAX and the vocabulary is not
            // searched again.
            const bool answered = answer != NOT_LOOKED_UP && !has_capital(key);
            uint32_t sym = UINT32_MAX;
            if (answered) {
                if (answer >= 0) sym = static_cast<uint32_t>(answer);
            } else if (const int32_t* v = vd.vocab_to_idx.find_value(key)) {
                sym = static_cast<uint32_t>(*v);
            }
            // Extra keys are numbered from start_sym + 1: with start_sym 100, extra index 3
            // becomes symbol 104.
            if (sym == UINT32_MAX && m.new_base > m.start_sym + 1) {
                const auto e = tables.extra_index.find(key);
                if (e != tables.extra_index.end()) sym = m.start_sym + 1 + e->second;
            }
            key_sym.push_back(sym);
        }
        // Pushed for repeated keys too, so that surfaces can be indexed by word id.
        surfaces.push_back({static_cast<int32_t>(id), static_cast<int8_t>(casing)});
    }
    // Spacing ids of the text -> alphabet indexes (NO_SPACING until coded).
    spacing_index.assign(interned.spacings.size(), NO_SPACING);
    std::vector<uint8_t> spacing_newline;
    for (size_t k = 0; k < interned.spacings.size(); ++k) {
        spacing_newline.push_back(interned.spacings[k].find('\n') != std::string_view::npos);
        spacing_index[k] = m.find_spacing(interned.spacings[k]);
    }
    facts.resize(interned.forms.size());
    for (size_t k = 0; k < interned.forms.size(); ++k) {
        const TokenForm form = interned.forms[k];
        const Surface& s = surfaces[form.word];
        const uint32_t sp = spacing_index[form.spacing];
        // NO_SPACING needs its own 16-bit marker here; on meeting it, parts() reads spacing_index
        // instead.
        facts[k] = {key_sym[s.key_index], sp == NO_SPACING ? FormFacts::UNKNOWN_SPACING : static_cast<uint16_t>(sp),
                    s.casing, spacing_newline[form.spacing]};
    }
}

}  // namespace tessik::ctx
