// The coder actions that compress_adaptive_moe writes for a text (its coding
// pass, code_text), kept unfinalised so tools and tests can look at the rANS
// step by step: which start states give a decodable stream, and how often a
// step that emits a word leaves the state below L.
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

using namespace tessik;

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
    CodedText coded = code_text(text, vd.vocab_to_idx, initial_matrix, vd.expert_count, vd.expert_size);
    r.tokens = coded.token_count;
    if (coded.token_count == 0 && coded.leading_ws.empty()) {
        r.empty = true;
        return r;
    }
    r.copies = static_cast<size_t>(coded.copies);
    r.copied_tokens = static_cast<size_t>(coded.copied_tokens);
    r.raw = static_cast<size_t>(coded.raw);
    r.header = coded_header(coded);
    r.stream = coded.stream.actions();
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
        const uint64_t x_max = a.type == ANSAction::ADAPTIVE ? (ANS_X_MAX / a.total_val) * a.freq : ANS_X_MAX >> a.bits;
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
