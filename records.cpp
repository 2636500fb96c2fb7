#include "records.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "errors.h"
#include "tokenizer.h"

namespace tessik {

void corrupt(const std::string& what) {
    throw CorruptDataError("corrupt tessik data, or data compressed with other assets: " + what);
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
    if (lead_len > data.size() - ptr)
        throw TruncatedDataError("corrupt tessik data, or data compressed with other assets: "
                                 "leading whitespace longer than the data");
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


// ---------------------------------------------------------------- HIT / MISS

void write_vocab_word(CodecStream& out, int predicted_expert, const VocabWordRecord& r) {
    if (r.expert == predicted_expert) {
        out.symbol<MODEL_TAG>(TAG_HIT);
    } else {
        out.symbol<MODEL_TAG>(TAG_MISS);
        out.symbol<MODEL_EXPERT>(r.expert);
    }
    out.number<MODEL_LOCAL_INDEX_BITS>(r.local_idx);
    if (r.has_casing) out.symbol<MODEL_CASING>(r.casing);
}

std::vector<EntrySlot> make_entry_slots(const std::vector<std::string>& vocab) {
    std::vector<EntrySlot> slots(vocab.size() + 1, EntrySlot{0, 0, {}});
    for (size_t i = 0; i < vocab.size(); ++i) {
        const std::string& entry = vocab[i];
        EntrySlot& slot = slots[i];
        slot.flags = static_cast<uint8_t>((has_casing(entry) ? ENTRY_HAS_CASING : 0) |
                                          (entry.compare(0, 7, "padding") == 0 ? ENTRY_PADDING_SPELLED : 0));
        if (entry.size() <= EntrySlot::INLINE_BYTES) {
            slot.size = static_cast<uint8_t>(entry.size());
            std::memcpy(slot.bytes, entry.data(), entry.size());
        } else {
            slot.size = EntrySlot::LONG;
        }
    }
    return slots;
}


// ---------------------------------------------------------------- RAW

void write_raw_word(CodecStream& out, std::string_view word) {
    out.symbol<MODEL_TAG>(TAG_RAW);
    out.number<MODEL_CHAR_LEN_BITS>(static_cast<int>(word.size()));
    out.bytes(word);
}


// ---------------------------------------------------------------- spacing

void write_spacing(CodecStream& out, std::string_view spacing) {
    if (spacing.size() == 1 && spacing[0] == ' ') {
        out.symbol<MODEL_SPACING>(SPACING_ONE_SPACE);
    } else if (spacing.empty()) {
        out.symbol<MODEL_SPACING>(SPACING_NONE);
    } else {
        out.symbol<MODEL_SPACING>(SPACING_EXPLICIT);
        out.number<MODEL_CHAR_LEN_BITS>(static_cast<int>(spacing.size()));
        out.bytes(spacing);
    }
}


// ---------------------------------------------------------------- COPY

void CodecStream::copy_by_parts(int dist, int length) {
    symbol<MODEL_TAG>(TAG_COPY);
    number<MODEL_DIST_BITS>(dist);
    number<MODEL_LEN_BITS>(length);
}

// ---------------------------------------------------------------- the compressor's stream

void CodecStream::next_chunk() {
    size_t size = FIRST_CHUNK;
    if (!chunks.empty()) {
        Chunk& last = chunks.back();
        last.size = static_cast<size_t>(cur - last.bytes.get());
        logged += last.size;
        size = std::min(LAST_CHUNK, 2 * (last.size + (end - cur)));
    }
    // for_overwrite: the bytes are written before they are read. READ_SLACK
    // more: finalize reads 4 bytes at any entry's code byte.
    chunks.push_back({std::make_unique_for_overwrite<uint8_t[]>(size + READ_SLACK), 0});
    cur = chunks.back().bytes.get();
    end = cur + size;
}

void CodecStream::bytes(std::string_view text) {
    ByteModel& chars = models.chars;
    size_t i = 0;
    while (i < text.size()) {
        // The updates before the one that finds the total at the limit do not halve.
        const size_t calm = static_cast<size_t>(MODEL_HALVING_LIMIT - chars.total());
        const size_t take = std::min({text.size() - i, calm, size_t{255}});
        if (take <= 1) {
            byte(static_cast<unsigned char>(text[i++]));
            continue;
        }
        uint8_t* p = room(take + 2);
        for (size_t k = 0; k < take; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            p[k] = c;
            chars.update(c);
        }
        p[take] = static_cast<uint8_t>(take);
        p[take + 1] = CODE_CHAR_RUN;
        cur = p + take + 2;
        i += take;
    }
}

template <ModelId id>
void CodecStream::log_state(int sym) {
    const auto& model = model_of<id>(models);
    constexpr int n = MODEL_SIZE[id];
    uint8_t* p = room(2 * n + 1);
    for (int i = 0; i < n; ++i) {
        // Cumulative models: the bounds above symbol 0; the byte model: the frequencies.
        int v;
        if constexpr (id == MODEL_CHARS)
            v = model.freqs[i] + (i == sym);
        else
            v = model.cum[i + 1] + (i + 1 > sym);
        p[2 * i] = static_cast<uint8_t>(v);
        p[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    p[2 * n] = static_cast<uint8_t>(CODE_STATE + id);
    cur = p + 2 * n + 1;
}

template void CodecStream::log_state<MODEL_TAG>(int);
template void CodecStream::log_state<MODEL_CASING>(int);
template void CodecStream::log_state<MODEL_EXPERT>(int);
template void CodecStream::log_state<MODEL_SPACING>(int);
template void CodecStream::log_state<MODEL_LOCAL_INDEX_BITS>(int);
template void CodecStream::log_state<MODEL_DIST_BITS>(int);
template void CodecStream::log_state<MODEL_LEN_BITS>(int);
template void CodecStream::log_state<MODEL_CHAR_LEN_BITS>(int);
template void CodecStream::log_state<MODEL_CHARS>(int);

namespace {

// What a code byte stands for: a symbol of one of the models below
// MODEL_CHARS (kind = the model's id), a byte of text, a run of them, or a
// model's state.
enum CodeKind : uint8_t { KIND_CHAR = MODEL_CHARS, KIND_RUN, KIND_STATE };

struct CodeInfo {
    uint8_t kind;   // a ModelId below MODEL_CHARS, or a CodeKind
    uint8_t sym;    // the symbol, for codes below CODE_CHAR
    uint8_t model;  // ModelId, for states
};

constexpr std::array<CodeInfo, 256> CODE_INFO = [] {
    std::array<CodeInfo, 256> info{};
    for (int id = 0; id < MODEL_CHARS; ++id)
        for (int s = 0; s < CodecStream::MODEL_SIZE[id]; ++s)
            info[CodecStream::CODE_BASE[id] + s] = {static_cast<uint8_t>(id), static_cast<uint8_t>(s), static_cast<uint8_t>(id)};
    info[CodecStream::CODE_CHAR] = {KIND_CHAR, 0, MODEL_CHARS};
    info[CodecStream::CODE_CHAR_RUN] = {KIND_RUN, 0, MODEL_CHARS};
    for (int id = 0; id < MODEL_COUNT; ++id)
        info[CodecStream::CODE_STATE + id] = {KIND_STATE, 0, static_cast<uint8_t>(id)};
    return info;
}();

// Undoes the update of `sym` and gives the statistics it was coded with.
template <ModelId id, class Sink>
void undo_value(CodecModels& m, int sym, Sink& sink) {
    auto& model = model_of<id>(m);
    model.revert(sym);
    if constexpr (id == MODEL_CHARS)
        sink.put_adaptive(static_cast<uint32_t>(model.cum_below(sym)), model.freq(sym), model.total());
    else
        sink.put_adaptive(static_cast<uint32_t>(model.cum[sym]), model.freq(sym), model.total());
}

// Sets a model to the state logged in the 2 * size bytes at p.
template <ModelId id>
void restore_state(CodecModels& m, const uint8_t* p) {
    auto& model = model_of<id>(m);
    constexpr int n = CodecStream::MODEL_SIZE[id];
    if constexpr (id == MODEL_CHARS) {
        std::array<uint16_t, n> freqs;
        for (int i = 0; i < n; ++i) freqs[i] = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
        model.assign(freqs);
    } else {
        model.cum[0] = 0;
        for (int i = 0; i < n; ++i) model.cum[i + 1] = static_cast<int16_t>(p[2 * i] | p[2 * i + 1] << 8);
        for (size_t i = n + 1; i < model.cum.size(); ++i) model.cum[i] = model.cum[n];
    }
}

// Undoes a number of model `id` whose bit length is `bits` and whose log
// entry ends at p (past its code byte), moving p to the entry's start.
template <ModelId id, class Sink>
void undo_number(CodecModels& m, int bits, const uint8_t*& p, Sink& sink) {
    if (bits >= 2) {
        // Its bits below the leading one were coded after its bit length.
        const int rem_bits = bits - 1;
        const int rem_bytes = (rem_bits + 7) / 8;
        p -= rem_bytes;
        uint32_t rem = 0;
        for (int i = rem_bytes; i-- > 0;) rem = rem << 8 | p[i];
        sink.put_uniform(rem, rem_bits);
    }
    undo_value<id>(m, bits, sink);
}

void restore_model(CodecModels& m, int id, const uint8_t* p) {
    switch (id) {
        case MODEL_TAG: return restore_state<MODEL_TAG>(m, p);
        case MODEL_CASING: return restore_state<MODEL_CASING>(m, p);
        case MODEL_EXPERT: return restore_state<MODEL_EXPERT>(m, p);
        case MODEL_SPACING: return restore_state<MODEL_SPACING>(m, p);
        case MODEL_LOCAL_INDEX_BITS: return restore_state<MODEL_LOCAL_INDEX_BITS>(m, p);
        case MODEL_DIST_BITS: return restore_state<MODEL_DIST_BITS>(m, p);
        case MODEL_LEN_BITS: return restore_state<MODEL_LEN_BITS>(m, p);
        case MODEL_CHAR_LEN_BITS: return restore_state<MODEL_CHAR_LEN_BITS>(m, p);
        default: return restore_state<MODEL_CHARS>(m, p);
    }
}

// Gives every value of the log in [begin, end) to `sink`, last to first,
// with the statistics it was coded with; `m` starts as the models stood
// after the last one and ends as they stood before the first.
template <class Sink>
void walk_back(const uint8_t* begin, const uint8_t* end, CodecModels& m, Sink& sink) {
    const uint8_t* p = end;
    while (p > begin) {
        // One jump per value, to code for its model.
        const CodeInfo info = CODE_INFO[*--p];
        switch (info.kind) {
            case MODEL_TAG: undo_value<MODEL_TAG>(m, info.sym, sink); break;
            case MODEL_CASING: undo_value<MODEL_CASING>(m, info.sym, sink); break;
            case MODEL_EXPERT: undo_value<MODEL_EXPERT>(m, info.sym, sink); break;
            case MODEL_SPACING: undo_value<MODEL_SPACING>(m, info.sym, sink); break;
            case MODEL_LOCAL_INDEX_BITS: undo_number<MODEL_LOCAL_INDEX_BITS>(m, info.sym, p, sink); break;
            case MODEL_DIST_BITS: undo_number<MODEL_DIST_BITS>(m, info.sym, p, sink); break;
            case MODEL_LEN_BITS: undo_number<MODEL_LEN_BITS>(m, info.sym, p, sink); break;
            case MODEL_CHAR_LEN_BITS: undo_number<MODEL_CHAR_LEN_BITS>(m, info.sym, p, sink); break;
            case KIND_CHAR: {
                const int c = *--p;
                undo_value<MODEL_CHARS>(m, c, sink);
                break;
            }
            case KIND_RUN: {
                const int count = *--p;
                p -= count;
                for (int k = count; k-- > 0;) undo_value<MODEL_CHARS>(m, p[k], sink);
                break;
            }
            default:
                p -= 2 * CodecStream::MODEL_SIZE[info.model];
                restore_model(m, info.model, p);
        }
    }
}

// Collects the values as ANSStream's actions, last to first.
struct ActionSink {
    std::vector<ANSAction>& actions;
    void put_adaptive(uint32_t cum_low, uint32_t freq, uint32_t total) {
        actions.push_back(ANSAction::adaptive(cum_low, freq, total));
    }
    void put_uniform(uint32_t val, int bits) { actions.push_back(ANSAction::uniform(val, bits)); }
};

// The cumulative models of CodecModels side by side in one array of lanes,
// so that a symbol of any of them is undone by the same code: a fixed pass
// of vectors over the model's bounds above 0, rather than a jump to code for
// its model, which the predictor often misses. Each model has a region of
// REGION lanes: its lower bound of symbol 0 (always 0) in the lane just
// before a whole vector, and its other bounds, BOUNDS of them, in the
// vectors after it; bounds past the model's own hold its total, as its own
// last ones do.
struct ModelLanes {
    static constexpr int BOUNDS = 32;  // symbols of the largest model
    static constexpr int REGION = 8 + BOUNDS;
    // Where model `id`'s bound of symbol 0 lies.
    static constexpr int first_of(int id) { return id * REGION + 7; }
    alignas(16) std::array<int16_t, MODEL_CHARS * REGION> lanes{};

    template <ModelId id>
    void take(const CodecModels& m) {
        const auto& cum = model_of<id>(m).cum;
        constexpr int n = CodecStream::MODEL_SIZE[id];
        static_assert(n <= BOUNDS);
        int16_t* first = lanes.data() + first_of(id);
        std::copy(cum.begin(), cum.begin() + n + 1, first);
        std::fill(first + n + 1, first + 1 + BOUNDS, cum[n]);
    }
    explicit ModelLanes(const CodecModels& m) {
        take<MODEL_TAG>(m);
        take<MODEL_CASING>(m);
        take<MODEL_EXPERT>(m);
        take<MODEL_SPACING>(m);
        take<MODEL_LOCAL_INDEX_BITS>(m);
        take<MODEL_DIST_BITS>(m);
        take<MODEL_LEN_BITS>(m);
        take<MODEL_CHAR_LEN_BITS>(m);
    }
    // Sets model `id` (below MODEL_CHARS) to the state logged at p, as restore_state.
    void restore(int id, const uint8_t* p) {
        const int n = CodecStream::MODEL_SIZE[id];
        int16_t* cum = lanes.data() + first_of(id);
        cum[0] = 0;
        for (int i = 0; i < n; ++i) cum[i + 1] = static_cast<int16_t>(p[2 * i] | p[2 * i + 1] << 8);
        for (int i = n + 1; i <= BOUNDS; ++i) cum[i] = cum[n];
    }
};

// By symbol, the change that undoing it makes to a model's bounds above 0:
// -1 in the lanes of the bounds above the symbol. Whole aligned vectors, so
// that each is added straight from memory (2 KiB).
struct RevertChanges {
    alignas(16) std::array<std::array<int16_t, ModelLanes::BOUNDS>, ModelLanes::BOUNDS> by_symbol;
};
constexpr RevertChanges REVERT_CHANGES = [] {
    RevertChanges changes{};
    for (int sym = 0; sym < ModelLanes::BOUNDS; ++sym)
        for (int i = 0; i < ModelLanes::BOUNDS; ++i) changes.by_symbol[sym][i] = static_cast<int16_t>(i >= sym ? -1 : 0);
    return changes;
}();

// What the fused walk needs of a code byte: for a symbol or a number of a
// cumulative model, where the model's lanes lie, the symbol, and the bits
// of the number below its leading one (none for a symbol); other codes
// (bytes of text, runs, states) take the walk's slow path.
struct CodeStep {
    uint16_t first;     // the model's first lane
    uint8_t sym;
    uint8_t size;       // its symbol count: lane `size` holds the total
    uint8_t rem_bits;   // bits logged before the code byte, 0 to 31
    uint8_t rem_bytes;  // the bytes they take
    bool slow;
    uint32_t rem_mask;
};

constexpr std::array<CodeStep, 256> CODE_STEP = [] {
    std::array<CodeStep, 256> steps{};
    for (CodeStep& s : steps) s.slow = true;
    for (int id = 0; id < MODEL_CHARS; ++id)
        for (int sym = 0; sym < CodecStream::MODEL_SIZE[id]; ++sym) {
            CodeStep& s = steps[CodecStream::CODE_BASE[id] + sym];
            s.slow = false;
            s.first = static_cast<uint16_t>(ModelLanes::first_of(id));
            s.sym = static_cast<uint8_t>(sym);
            s.size = static_cast<uint8_t>(CodecStream::MODEL_SIZE[id]);
            const bool number = id >= MODEL_LOCAL_INDEX_BITS;
            s.rem_bits = static_cast<uint8_t>(number && sym >= 2 ? sym - 1 : 0);
            s.rem_bytes = static_cast<uint8_t>((s.rem_bits + 7) / 8);
            s.rem_mask = s.rem_bits == 0 ? 0 : static_cast<uint32_t>((uint64_t{1} << s.rem_bits) - 1);
        }
    return steps;
}();

// Subtracts 1 from the bounds of a model above `sym` (CumulativeModel::revert);
// `first` is its bound of symbol 0.
[[gnu::always_inline]] inline void revert_lanes(int16_t* first, int sym) {
    const int16_t* change = REVERT_CHANGES.by_symbol[sym].data();
    int16_t* bounds = first + 1;
#if defined(__SSE2__)
    for (int i = 0; i < ModelLanes::BOUNDS; i += 8) {
        __m128i* p = reinterpret_cast<__m128i*>(bounds + i);
        _mm_store_si128(p, _mm_add_epi16(_mm_load_si128(p), _mm_load_si128(reinterpret_cast<const __m128i*>(change + i))));
    }
#else
    for (int i = 0; i < ModelLanes::BOUNDS; ++i) bounds[i] = static_cast<int16_t>(bounds[i] + change[i]);
#endif
}

// Codes the log in [begin, end) last to first, as walk_back into the
// encoder would, in one loop: a symbol or a number of a cumulative model
// (nearly every value) goes through the same branch-free code, so the
// coder's chain of state updates runs alongside the walk instead of
// restarting after each missed jump.
void code_back(const uint8_t* begin, const uint8_t* end, ModelLanes& models, CodecModels& m, RansEncoder& enc,
               RansEncoder::Run& run) {
    const uint8_t* p = end;
    ByteModel& chars = m.chars;
    uint64_t x = run.x;
    uint8_t* at = run.at;
    uint8_t* room_end = run.end;
    bool ok = run.ok, pending = run.pending;
    auto make_room = [&] {
        if (static_cast<size_t>(room_end - at) < RansEncoder::RUN_VALUE_ROOM) [[unlikely]] {
            RansEncoder::Run grown{x, at, room_end, ok, pending};
            enc.grow_run(grown);
            at = grown.at;
            room_end = grown.end;
        }
    };
    auto put_char = [&](int c) {
        make_room();
        chars.revert(c);
        ok &= !pending;
        pending = model_step(x, at, static_cast<uint32_t>(chars.cum_below(c)), chars.freq(c), chars.total());
    };
    while (p > begin) {
        const uint8_t code = *--p;
        const CodeStep& s = CODE_STEP[code];
        if (s.slow) [[unlikely]] {
            if (code == CodecStream::CODE_CHAR) {
                put_char(*--p);
            } else if (code == CodecStream::CODE_CHAR_RUN) {
                const int count = *--p;
                p -= count;
                for (int k = count; k-- > 0;) put_char(p[k]);
            } else {
                const int id = code - CodecStream::CODE_STATE;
                p -= 2 * CodecStream::MODEL_SIZE[id];
                if (id == MODEL_CHARS)
                    restore_state<MODEL_CHARS>(m, p);
                else
                    models.restore(id, p);
            }
            continue;
        }
        make_room();
        // A number's bits below its leading one, read as 4 bytes (the log's
        // chunks have room past their last entry) and masked.
        p -= s.rem_bytes;
        uint32_t raw;
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(&raw, p, 4);
        else
            raw = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        ok &= !pending;
        shift_step(x, at, raw & s.rem_mask, s.rem_bits);
        // The statistics the value was coded with: those the update left,
        // less its 1 above the symbol.
        int16_t* first = models.lanes.data() + s.first;
        const int cum_low = first[s.sym];
        const int freq = first[s.sym + 1] - 1 - cum_low;
        const int total = first[s.size] - 1;
        revert_lanes(first, s.sym);
        pending = model_step(x, at, static_cast<uint32_t>(cum_low), static_cast<uint32_t>(freq),
                             static_cast<uint32_t>(total));
    }
    run = {x, at, room_end, ok, pending};
}

}  // namespace

std::vector<uint8_t> CodecStream::finalize(uint64_t start_state, bool* decodable) const {
    CodecModels m = models;
    const size_t last_size = chunks.empty() ? 0 : static_cast<size_t>(cur - chunks.back().bytes.get());
    // The payload takes about a quarter of the log on the dev texts.
    RansEncoder enc(start_state, log_bytes() / 4);
    ModelLanes lanes(m);
    RansEncoder::Run run = enc.begin_run();
    for (size_t k = chunks.size(); k-- > 0;) {
        const uint8_t* begin = chunks[k].bytes.get();
        code_back(begin, begin + (k + 1 == chunks.size() ? last_size : chunks[k].size), lanes, m, enc, run);
    }
    enc.end_run(run);
    return enc.finish(decodable);
}

ANSStream CodecStream::actions() const {
    CodecModels m = models;
    ANSStream out;
    ActionSink sink{out.actions};
    for (size_t k = chunks.size(); k-- > 0;) {
        const uint8_t* begin = chunks[k].bytes.get();
        const size_t size = k + 1 == chunks.size() ? static_cast<size_t>(cur - begin) : chunks[k].size;
        walk_back(begin, begin + size, m, sink);
    }
    std::reverse(out.actions.begin(), out.actions.end());
    return out;
}

// ---------------------------------------------------------------- end of the payload

std::vector<uint8_t> finish_payload(const CodecStream& out) {
    // Start state 1 unless its trajectory leaves a state the decoder would
    // misread; then the other start states in their fixed order, so equal
    // texts still give equal bytes.
    std::vector<uint8_t> payload;
    bool decodable = false;
    for (int k = 0; k < ANS_START_STATE_COUNT && !decodable; ++k) payload = out.finalize(ans_start_state(k), &decodable);
    if (!decodable)
        throw InternalError("tessik cannot encode this text: no coder start state gives a decodable stream");
    return payload;
}

void check_payload_end(const ANSDecoder& in) {
    if (!in.at_end() || !is_ans_start_state(in.x)) corrupt("stream does not end cleanly");
}

// ---------------------------------------------------------------- decoded tokens

void DecodedTokens::note_wraps(size_t end) {
    while ((end >> END_BITS) > wraps.size()) wraps.push_back(tokens.size());
}

}  // namespace tessik
