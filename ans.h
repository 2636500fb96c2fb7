// Entropy coder: adaptive frequency models, a 64-bit rANS coder with 32-bit
// renormalisation, number coding over bit lengths and plain varints.
//
// Invariants, stated once:
//  - AdaptiveModel: total == sum(freqs); bit[] is a Fenwick tree over freqs,
//    indexed from 1. Right after an update total <= 16382 unless that very
//    update halved and the halved sum still exceeds it (> 8190 symbols).
//  - Encoder states stay below X_MAX = 2^63. The decoder pulls a 32-bit word
//    whenever its state is below L = 2^31 and bytes remain.
//  - The encoder codes the recorded actions from last to first; the decoder
//    reads them first to last, so after the last value of a well-formed
//    stream its state equals the encoder's start state and every byte has
//    been consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "format.h"

struct AdaptiveModel {
    std::vector<int> freqs;
    std::vector<int> bit;
    int n = 0;
    int total = 0;

    explicit AdaptiveModel(int size);
    explicit AdaptiveModel(std::vector<int> init_freqs);

    void _bit_add(int idx, int val);
    int _bit_sum(int idx) const;

    void get_stats(int sym, int& out_cum, int& out_freq, int& out_total) const;
    void update(int sym);
    // Throws std::runtime_error("ANS find_symbol: slot out of bounds") when
    // slot is not below the sum of all frequencies.
    int find_symbol(int slot, int& out_cum, int& out_freq) const;
};

// One recorded value. Model statistics are stored in 16 bits, so models coded
// through a stream must keep their total at or below 65535 (every model of the
// codec stays below 16383; write_adaptive refuses larger totals).
struct ANSAction {
    enum Type : uint8_t { ADAPTIVE = 0, UNIFORM = 1 };
    Type type = ADAPTIVE;
    uint8_t bits = 0;        // UNIFORM: width of the bit group
    uint16_t cum_low = 0;    // ADAPTIVE: sum of the frequencies below the symbol
    uint16_t freq = 0;       // ADAPTIVE: frequency of the symbol
    uint16_t total_val = 0;  // ADAPTIVE: the model's total
    uint32_t val = 0;        // UNIFORM: value of the bit group
};

struct ANSStream {
    std::vector<ANSAction> actions;

    void write_adaptive(AdaptiveModel& model, int sym);
    void write_uniform(uint32_t val, int bits);

    // Runs the rANS encoder backwards over the recorded actions from
    // start_state. If `decodable` is given it is set to false when a step
    // that emitted a word left the state below L (the first action's step
    // aside): the decoder would pull that word one value early, so the bytes
    // would not decode. Another start state gives another trajectory and
    // usually avoids it.
    std::vector<uint8_t> finalize(uint64_t start_state = 1, bool* decodable = nullptr) const;
};

// Reads a stream produced by ANSStream::finalize. The decoder keeps a view of
// the payload; the bytes must outlive it. Bytes missing at the end read as 0.
struct ANSDecoder {
    uint64_t x = 1;
    std::string_view payload_data;
    size_t ptr = 0;

    explicit ANSDecoder(std::string_view payload);

    uint32_t read_word();
    int read_adaptive(AdaptiveModel& model);
    uint32_t read_uniform(int bits);

    bool at_end() const { return ptr >= payload_data.size(); }
};

void get_number_parts(int val, int& out_bits, int& out_rem_bits, int& out_rem_val);
void write_number(ANSStream& stream, int val, AdaptiveModel& bits_model);
int read_number(ANSDecoder& stream, AdaptiveModel& bits_model);

std::vector<uint8_t> encode_varint(uint64_t val);
uint64_t decode_varint(std::string_view data, size_t& ptr);
