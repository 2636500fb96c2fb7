#include "records.h"

#include <limits>
#include <stdexcept>

#include "tokenizer.h"

namespace tessik {

void corrupt(const std::string& what) {
    throw std::invalid_argument("corrupt tessik data, or data compressed with other assets: " + what);
}

// ---------------------------------------------------------------- header

void write_header(std::vector<uint8_t>& out, size_t token_count, std::string_view leading_ws) {
    const std::vector<uint8_t> count = encode_varint(token_count);
    const std::vector<uint8_t> lead = encode_varint(leading_ws.size());
    out.insert(out.end(), count.begin(), count.end());
    out.insert(out.end(), lead.begin(), lead.end());
    out.insert(out.end(), leading_ws.begin(), leading_ws.end());
}

Header read_header(std::string_view data) {
    size_t ptr = 0;
    const uint64_t token_count = decode_varint(data, ptr);
    const uint64_t lead_len = decode_varint(data, ptr);
    if (token_count > static_cast<uint64_t>(std::numeric_limits<int>::max())) corrupt("token count out of range");
    if (lead_len > data.size() - ptr) corrupt("leading whitespace longer than the data");
    Header h;
    h.token_count = static_cast<size_t>(token_count);
    h.leading_ws = data.substr(ptr, static_cast<size_t>(lead_len));
    h.payload = data.substr(ptr + h.leading_ws.size());
    if (!h.payload.empty()) {
        const size_t x_bytes = static_cast<uint8_t>(h.payload[0]);
        if (x_bytes < 1 || x_bytes > 8 || x_bytes >= h.payload.size()) corrupt("bad coder state header");
    }
    return h;
}

// ---------------------------------------------------------------- tag

Tag read_tag(ANSDecoder& in, CodecModels& m) { return static_cast<Tag>(in.read_adaptive(m.tag)); }

// ---------------------------------------------------------------- HIT / MISS

void write_vocab_word(ANSStream& out, CodecModels& m, int predicted_expert, const VocabWordRecord& r) {
    if (r.expert == predicted_expert) {
        out.write_adaptive(m.tag, TAG_HIT);
    } else {
        out.write_adaptive(m.tag, TAG_MISS);
        out.write_adaptive(m.expert, r.expert);
    }
    write_number(out, r.local_idx, m.local_index_bits);
    if (r.has_casing) out.write_adaptive(m.casing, r.casing);
}

// Applies a casing class to the lower-case word that ends `text`.
void restore_casing(std::string& text, size_t start, int casing) {
    char* w = text.data() + start;
    const size_t n = text.size() - start;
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

size_t read_vocab_word(ANSDecoder& in, CodecModels& m, Tag tag, int predicted_expert,
                       const std::vector<std::string>& vocab, const std::vector<uint8_t>& entry_flags,
                       int expert_size, std::string& text) {
    const int expert = tag == TAG_HIT ? predicted_expert : in.read_adaptive(m.expert);
    const int local_idx = read_number(in, m.local_index_bits);
    if (local_idx >= expert_size) corrupt("local index out of range");
    const size_t global_idx = static_cast<size_t>(expert) * expert_size + local_idx;
    if (global_idx >= vocab.size()) corrupt("vocabulary index out of range");
    const std::string& word = vocab[global_idx];
    const size_t start = text.size();
    text += word;
    const bool casing = entry_flags.empty() ? has_casing(word) : (entry_flags[global_idx] & ENTRY_HAS_CASING) != 0;
    if (casing) restore_casing(text, start, in.read_adaptive(m.casing));
    return global_idx;
}

// ---------------------------------------------------------------- RAW

void write_raw_word(ANSStream& out, CodecModels& m, std::string_view word) {
    out.write_adaptive(m.tag, TAG_RAW);
    write_number(out, static_cast<int>(word.size()), m.char_len_bits);
    for (char c : word) out.write_adaptive(m.chars, static_cast<unsigned char>(c));
}

void read_raw_word(ANSDecoder& in, CodecModels& m, std::string& text) {
    const int n = read_number(in, m.char_len_bits);
    for (int k = 0; k < n; ++k) text.push_back(static_cast<char>(in.read_adaptive(m.chars)));
}

// ---------------------------------------------------------------- spacing

void write_spacing(ANSStream& out, CodecModels& m, std::string_view spacing) {
    if (spacing.size() == 1 && spacing[0] == ' ') {
        out.write_adaptive(m.spacing, SPACING_ONE_SPACE);
    } else if (spacing.empty()) {
        out.write_adaptive(m.spacing, SPACING_NONE);
    } else {
        out.write_adaptive(m.spacing, SPACING_EXPLICIT);
        write_number(out, static_cast<int>(spacing.size()), m.char_len_bits);
        for (char c : spacing) out.write_adaptive(m.chars, static_cast<unsigned char>(c));
    }
}

void read_spacing(ANSDecoder& in, CodecModels& m, std::string& text) {
    const int tag = in.read_adaptive(m.spacing);
    if (tag == SPACING_ONE_SPACE) {
        text.push_back(' ');
    } else if (tag == SPACING_EXPLICIT) {
        const int length = read_number(in, m.char_len_bits);
        for (int k = 0; k < length; ++k) text.push_back(static_cast<char>(in.read_adaptive(m.chars)));
    }
}

// ---------------------------------------------------------------- COPY

void write_copy(ANSStream& out, CodecModels& m, CopyRecord r) {
    out.write_adaptive(m.tag, TAG_COPY);
    write_number(out, r.dist, m.dist_bits);
    write_number(out, r.length, m.len_bits);
}

CopyRecord read_copy(ANSDecoder& in, CodecModels& m, size_t tokens_done, size_t token_count) {
    CopyRecord r;
    r.dist = read_number(in, m.dist_bits);
    r.length = read_number(in, m.len_bits);
    if (r.dist < 1 || static_cast<size_t>(r.dist) > tokens_done) corrupt("copy distance out of range");
    // A compressor's copy source always ends before the copy starts, so a
    // copy never outgrows its distance; refusing one that does also keeps a
    // single record from multiplying the token count.
    if (r.length < 1 || r.length > r.dist || static_cast<size_t>(r.length) > token_count - tokens_done)
        corrupt("copy length out of range");
    return r;
}

// ---------------------------------------------------------------- end of the payload

std::vector<uint8_t> finish_payload(const ANSStream& out) {
    // Start state 1 unless its trajectory leaves a state the decoder would
    // misread; then the other start states in their fixed order, so equal
    // texts still give equal bytes.
    std::vector<uint8_t> payload;
    bool decodable = false;
    for (int k = 0; k < ANS_START_STATE_COUNT && !decodable; ++k) payload = out.finalize(ans_start_state(k), &decodable);
    if (!decodable)
        throw std::runtime_error("tessik cannot encode this text: no coder start state gives a decodable stream");
    return payload;
}

void check_payload_end(const ANSDecoder& in) {
    if (!in.at_end() || !is_ans_start_state(in.x)) corrupt("stream does not end cleanly");
}

// ---------------------------------------------------------------- decoded tokens

void DecodedTokens::note_wraps(size_t end) {
    while ((end >> 32) > wraps.size()) wraps.push_back(end_low.size());
}

}  // namespace tessik
