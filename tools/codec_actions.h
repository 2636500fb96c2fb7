// Records the coder actions that compress_adaptive_moe writes for a text,
// without finalising them, so tools and tests can look at the rANS step by
// step: which start states give a decodable stream, and how often a step
// that emits a word leaves the state below L.
//
// This mirrors the compressor's coding loop (codec.cpp). It is checked
// against the engine wherever it is used: the payload that finalize gives for
// the first decodable start state must equal the payload of
// compress_adaptive_moe byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ans.h"
#include "codec.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

namespace codec_actions {

struct Recorded {
    ANSStream stream;
    std::vector<uint8_t> header;  // both varints and the leading whitespace
    size_t tokens = 0;
    size_t copies = 0;             // copy records
    size_t copied_tokens = 0;      // tokens covered by copies
    size_t raw = 0;                // raw words
    bool empty = false;            // the text compresses to zero bytes
};

inline Recorded record(std::string_view text, const VocabData& vd, const TransitionMatrix& initial_matrix) {
    Recorded r;
    const TokenizedView tv = tokenize_views(text, vd.vocab_to_idx);
    const std::vector<TokenView>& tokens = tv.tokens;
    r.tokens = tokens.size();
    if (tokens.empty() && tv.leading_ws.empty()) {
        r.empty = true;
        return r;
    }
    const int expert_count = vd.expert_count;
    const int expert_size = vd.expert_size;

    AdaptiveModel tag_model{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel casing_model{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel expert_model(expert_count);
    AdaptiveModel spacing_model{std::vector<int>{8, 2, 1}};
    AdaptiveModel char_model(256);
    AdaptiveModel local_idx_bits{std::vector<int>{1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1}};
    AdaptiveModel dist_bits(32);
    AdaptiveModel len_bits(32);
    AdaptiveModel char_len_bits{std::vector<int>{1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1}};

    std::vector<int> matrix;
    matrix.reserve(static_cast<size_t>(expert_count) * expert_count * expert_count);
    for (const auto& block : initial_matrix)
        for (const auto& row : block) matrix.insert(matrix.end(), row.begin(), row.end());
    auto row = [&](int p2, int p1) { return &matrix[(static_cast<size_t>(p2) * expert_count + p1) * expert_count]; };

    struct Info {
        int global_idx;
        int casing;
        bool has_casing;
        int expert;
    };
    const InternedTokens interned = intern_tokens(tokens);
    std::vector<Info> infos;
    infos.reserve(interned.words.size());
    std::string buf;
    for (std::string_view w : interned.words) {
        Info info{-1, get_casing(w), has_casing(w), FALLBACK_EXPERT};
        buf.resize(w.size());
        for (size_t i = 0; i < w.size(); ++i) buf[i] = lower_byte(w[i]);
        const auto it = vd.vocab_to_idx.find(std::string_view(buf));
        if (it != vd.vocab_to_idx.end() && info.casing != -1) {
            info.global_idx = it->second;
            info.expert = it->second / expert_size;
        }
        infos.push_back(info);
    }

    ANSStream& stream = r.stream;
    stream.actions.reserve(tokens.size() * 3 + 16);
    LZCache lz_cache;
    lz_cache.word_steps.assign(interned.words.size(), 0);
    int prev2 = 0, prev1 = 0;
    const int n = static_cast<int>(tokens.size());
    int i = 0;
    while (i < n) {
        const std::optional<MatchResult> match = find_best_token_match(interned.keys, i, lz_cache, 2000000, 128, 32);
        if (match) {
            stream.write_adaptive(tag_model, 3);
            write_number(stream, match->dist, dist_bits);
            write_number(stream, match->length, len_bits);
            for (int k = 0; k < match->length; ++k, ++i) {
                const int e = infos[word_id_of(interned.keys[i])].expert;
                update_row(row(prev2, prev1), expert_count, e);
                prev2 = prev1;
                prev1 = e;
            }
            ++r.copies;
            r.copied_tokens += static_cast<size_t>(match->length);
            continue;
        }
        const Info& info = infos[word_id_of(interned.keys[i])];
        const TokenView& tok = tokens[i];
        const int predicted = predict_from_row(row(prev2, prev1), expert_count, prev1);
        int actual = FALLBACK_EXPERT;
        if (info.global_idx >= 0) {
            actual = info.expert;
            if (predicted == actual) {
                stream.write_adaptive(tag_model, 0);
            } else {
                stream.write_adaptive(tag_model, 1);
                stream.write_adaptive(expert_model, actual);
            }
            write_number(stream, info.global_idx % expert_size, local_idx_bits);
            if (info.has_casing) stream.write_adaptive(casing_model, info.casing);
        } else {
            stream.write_adaptive(tag_model, 2);
            write_number(stream, static_cast<int>(tok.first.size()), char_len_bits);
            for (char c : tok.first) stream.write_adaptive(char_model, static_cast<unsigned char>(c));
            ++r.raw;
        }
        update_row(row(prev2, prev1), expert_count, actual);
        write_spacing(stream, tok.second, spacing_model, char_len_bits, char_model);
        prev2 = prev1;
        prev1 = actual;
        ++i;
    }

    r.header = encode_varint(tokens.size());
    const std::vector<uint8_t> hdr2 = encode_varint(tv.leading_ws.size());
    r.header.insert(r.header.end(), hdr2.begin(), hdr2.end());
    r.header.insert(r.header.end(), tv.leading_ws.begin(), tv.leading_ws.end());
    return r;
}

struct Trajectory {
    uint64_t emitting_steps = 0;  // actions before which at least one word was emitted
    uint64_t words = 0;           // 32-bit words emitted
    uint64_t faults = 0;          // emitting steps that left the state below L
    int64_t last_fault = -1;      // writing-order index of the last action that faults, -1 if none
};

// The encoder loop of ANSStream::finalize from one start state, counting
// every faulting step (as finalize flags them) instead of stopping at the first.
inline Trajectory trace(const ANSStream& stream, uint64_t start_state) {
    Trajectory t;
    uint64_t x = start_state;
    for (size_t k = stream.actions.size(); k-- > 0;) {
        const ANSAction& a = stream.actions[k];
        const uint64_t x_max =
            a.type == ANSAction::ADAPTIVE ? (ANS_X_MAX / a.total_val) * a.freq : ANS_X_MAX >> a.bits;
        bool emitted = false;
        while (x >= x_max) {
            x >>= 32;
            ++t.words;
            emitted = true;
        }
        if (a.type == ANSAction::ADAPTIVE)
            x = (x / a.freq) * a.total_val + (x % a.freq) + a.cum_low;
        else
            x = (x << a.bits) | a.val;
        if (emitted) {
            ++t.emitting_steps;
            // After the first action (k == 0) the state is where the decoder
            // starts, and it pulls no word there.
            if (x < ANS_L && k > 0) {
                ++t.faults;
                if (t.last_fault < 0) t.last_fault = static_cast<int64_t>(k);
            }
        }
    }
    return t;
}

// Chance that coding action `a` emits a word and then leaves the state below
// L, for an encoder state spread as 1/x over [2^31, 2^63) (what rANS states
// look like). The faulting states are those whose top 32 bits y lie between
// y0 = x_max >> 32 and the largest y that codes below L; each y has weight
// 1 / (y ln 2^32). Uniform actions never fault: their x_max is a power of 2.
inline double fault_chance(const ANSAction& a) {
    if (a.type != ANSAction::ADAPTIVE) return 0.0;
    const uint64_t f = a.freq, t = a.total_val, cum = a.cum_low;
    const uint64_t y0 = ((ANS_X_MAX / t) * f) >> 32;
    const uint64_t limit = ANS_L - 1 - cum;  // C(y) = (y / f) * t + y % f + cum must stay <= this
    const uint64_t q = limit / t;
    const uint64_t y1 = q * f + std::min<uint64_t>(f - 1, limit - q * t);
    if (y1 < y0 || y0 == 0) return 0.0;
    return static_cast<double>(y1 - y0 + 1) / (static_cast<double>(y0) * 22.180709777918249);
}

inline double expected_faults(const ANSStream& stream) {
    double sum = 0.0;
    for (const ANSAction& a : stream.actions) sum += fault_chance(a);
    return sum;
}

// The first of the compressor's start states whose stream is decodable,
// or 0 if there is none.
inline uint64_t first_decodable_start(const ANSStream& stream, std::vector<uint8_t>* payload = nullptr) {
    for (int k = 0; k < ANS_START_STATE_COUNT; ++k) {
        const uint64_t s = ans_start_state(k);
        bool ok = false;
        std::vector<uint8_t> p = stream.finalize(s, &ok);
        if (ok) {
            if (payload) *payload = std::move(p);
            return s;
        }
    }
    return 0;
}

}  // namespace codec_actions
