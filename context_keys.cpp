#include "context_keys.h"

#include "tokenizer.h"

namespace tessik::ctx {

std::pair<std::string, int> key_of(std::string_view w) {
    std::string key(w);
    const int casing = get_casing(w);
    if (casing < 0) return {key, -1};
    // Most words: no capital, so the key is the word and restores it.
    if (casing == CASING_LOWER) return {key, key_takes_casing(key) ? CASING_LOWER : -1};
    for (char& c : key) c = lower_byte(c);
    if (!key_takes_casing(key)) return {key, -1};
    std::string check = key;
    restore_casing(check, 0, casing);
    if (check != w) return {std::string(w), -1};
    return {key, casing};
}

}  // namespace tessik::ctx
