#include "ans.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "errors.h"

namespace tessik {

AdaptiveModel::AdaptiveModel(int size)
    : freqs(static_cast<size_t>(size), 1), bit(static_cast<size_t>(size) + 1, 0), n(size), total(size) {
    for (int i = 0; i < n; ++i) _bit_add(i, 1);
}

AdaptiveModel::AdaptiveModel(std::vector<int> init_freqs)
    : freqs(std::move(init_freqs)), n(static_cast<int>(freqs.size())) {
    // n comes from the member, as init_freqs has been moved from by now. Slot 0 of the tree stays
    // unused.
    bit.assign(static_cast<size_t>(n) + 1, 0);
    for (int i = 0; i < n; ++i) {
        total += freqs[i];
        _bit_add(i, freqs[i]);
    }
}

void AdaptiveModel::_bit_add(int idx, int val) {
    // i & -i is the lowest set bit; with n = 8, symbol 2 touches entries 3, 4 and 8.
    for (int i = idx + 1; i <= n; i += i & -i) bit[i] += val;
}

// Sums the frequencies below idx, idx itself excluded: for 6 that is bit[6] (symbols 4 and 5) plus
// bit[4] (symbols 0 to 3).
int AdaptiveModel::_bit_sum(int idx) const {
    int res = 0;
    for (int i = idx; i > 0; i &= i - 1) res += bit[i];
    return res;
}

void AdaptiveModel::get_stats(int sym, int& out_cum, int& out_freq, int& out_total) const {
    out_cum = _bit_sum(sym);
    out_freq = freqs[sym];
    out_total = total;
}

void AdaptiveModel::update(int sym) {
    freqs[sym] += 1;
    total += 1;
    _bit_add(sym, 1);
    if (total > MODEL_HALVING_LIMIT) {
        // Halve every frequency, rounding down and forcing it odd, so no
        // symbol ever drops to 0; then rebuild the tree from scratch.
        std::fill(bit.begin(), bit.end(), 0);
        total = 0;
        for (int i = 0; i < n; ++i) {
            // 5 becomes 3 and 1 stays 1, so the total must be summed anew rather than halved. A
            // start frequency of 0 becomes 1 here.
            freqs[i] = (freqs[i] >> 1) | 1;
            total += freqs[i];
            _bit_add(i, freqs[i]);
        }
    }
}

int AdaptiveModel::find_symbol(int slot, int& out_cum, int& out_freq) const {
    // Descend the tree: find the highest symbol whose lower bound is <= slot.
    int bit_mask = n > 1 ? static_cast<int>(std::bit_floor(static_cast<unsigned>(n))) : 1;
    int idx = 0;
    int curr_sum = 0;
    for (; bit_mask > 0; bit_mask >>= 1) {
        int next_idx = idx + bit_mask;
        if (next_idx <= n && curr_sum + bit[next_idx] <= slot) {
            idx = next_idx;
            curr_sum += bit[next_idx];
        }
    }
    if (idx >= n) throw InternalError("ANS find_symbol: slot out of bounds");
    out_cum = curr_sum;
    out_freq = freqs[idx];
    return idx;
}

void ANSStream::write_adaptive(AdaptiveModel& model, int sym) {
    if (sym < 0 || sym >= model.n) throw InternalError("ANS write_adaptive: symbol outside the model");
    int cum_low, freq, total;
    model.get_stats(sym, cum_low, freq, total);
    if (freq <= 0) throw InternalError("ANS write_adaptive: symbol of frequency 0");
    if (total > 0xFFFF) throw InternalError("ANS write_adaptive: model total above 65535");
    push_adaptive(cum_low, freq, total);
    model.update(sym);
}

RansEncoder::Run RansEncoder::begin_run() {
    Run run{x, out.data() + out.size(), out.data() + out.size(), ok, fault_pending};
    grow_run(run);
    return run;
}

void RansEncoder::end_run(const Run& run) {
    out.resize(static_cast<size_t>(run.at - out.data()));
    x = run.x;
    ok = run.ok;
    fault_pending = run.pending;
}

void RansEncoder::grow_run(Run& run) {
    // The buffer's size runs a little ahead of the words, so that no more
    // of it is cleared (and paged in) than the words reach; its capacity
    // grows as a vector's does, by doubling, and only once the reserved
    // room is used up to the last value's.
    constexpr size_t AHEAD = 4096;
    const size_t used = static_cast<size_t>(run.at - out.data());
    if (used + RUN_VALUE_ROOM > out.capacity()) out.reserve(std::max(2 * out.capacity(), used + RUN_VALUE_ROOM));
    out.resize(std::min(out.capacity(), used + AHEAD));
    run.at = out.data() + used;
    run.end = out.data() + out.size();
}

std::vector<uint8_t> RansEncoder::finish(bool* decodable) {
    // A state of 0 still takes one byte. With no words emitted, state 0x1234 ends up as 02 12 34.
    int x_bytes = 1;
    while (x_bytes < 8 && (x >> (8 * x_bytes)) != 0) ++x_bytes;
    for (int i = 0; i < x_bytes; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
    out.push_back(static_cast<uint8_t>(x_bytes));
    // Reversing turns every little-endian word big-endian, puts the count and
    // the state in front and the last word produced first.
    std::reverse(out.begin(), out.end());
    if (decodable) *decodable = ok;
    return std::move(out);
}

std::vector<uint8_t> ANSStream::finalize(uint64_t start_state, bool* decodable) const {
    RansEncoder enc(start_state, actions.size() / 2);
    for (size_t k = actions.size(); k-- > 0;) {
        const ANSAction& a = actions[k];
        if (a.type == ANSAction::ADAPTIVE)
            enc.put_adaptive(a.cum_low, a.freq, a.total_val);
        else
            enc.put_uniform(a.val, a.bits);
    }
    return enc.finish(decodable);
}

constexpr std::array<uint8_t, RECIPROCAL_TOTALS> RECIPROCAL_SHIFTS = [] {
    std::array<uint8_t, RECIPROCAL_TOTALS> r{};
    for (uint32_t d = 1; d < RECIPROCAL_TOTALS; ++d) r[d] = static_cast<uint8_t>(std::bit_width(d - 1));
    return r;
}();

#if defined(__SIZEOF_INT128__)
constexpr std::array<uint64_t, RECIPROCAL_TOTALS> TOTAL_RECIPROCALS = [] {
    __extension__ using u128 = unsigned __int128;
    std::array<uint64_t, RECIPROCAL_TOTALS> r{};
    for (uint32_t d = 1; d < RECIPROCAL_TOTALS; ++d) {
        const int s = std::bit_width(d - 1);
        // ceil(2^(64+s) / d) - 2^64 = ceil((2^s - d) * 2^64 / d), below 2^64 since 2^s - d < d.
        const u128 scaled = static_cast<u128>((uint64_t{1} << s) - d) << 64;
        r[d] = static_cast<uint64_t>((scaled + d - 1) / d);
    }
    return r;
}();
#else
constexpr std::array<uint64_t, RECIPROCAL_TOTALS> TOTAL_RECIPROCALS{};
#endif

ANSDecoder::ANSDecoder(std::string_view payload) : payload_data(payload) {
    if (payload_data.empty()) {
        // The same state as finalize's default start state, with no bytes left to pull.
        x = 1;
        return;
    }
    int x_bytes = static_cast<uint8_t>(payload_data[0]);
    ptr = 1;
    x = 0;
    for (int i = 0; i < x_bytes; ++i) {
        x <<= 8;
        if (ptr < payload_data.size()) x |= static_cast<uint8_t>(payload_data[ptr++]);
    }
}

int ANSDecoder::read_adaptive(AdaptiveModel& model) {
    const uint64_t total = static_cast<uint64_t>(model.total);
    if (model.total <= 0) throw InternalError("ANS find_symbol: slot out of bounds");
    const int slot = static_cast<int>(x % total);
    int cum_low, freq;
    const int sym = model.find_symbol(slot, cum_low, freq);
    x = (x / total) * static_cast<uint64_t>(freq) + static_cast<uint64_t>(slot - cum_low);
    model.update(sym);
    while (x < ANS_L && ptr < payload_data.size()) x = (x << 32) | read_word();
    return sym;
}

std::vector<uint8_t> encode_varint(uint64_t val) {
    std::vector<uint8_t> out;
    put_varint(out, val);
    return out;
}

// A truncated varint gives the groups read so far (0 past the end).
uint64_t decode_varint(std::string_view data, size_t& ptr) { return read_varint(data, ptr).value; }

}  // namespace tessik
