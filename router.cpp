/*
 * Turns a nested matrix of expert transition counts into the flat Router that prediction reads,
 * and moves such matrices to and from text. make_router checks a matrix before flattening it,
 * because all later row arithmetic relies on fixed sizes. A RouterState then leaves the shared
 * Router untouched and keeps changed rows in slots of its own, which to_matrix merges back over
 * the base. Training runs the same path from a uniform Router: update for each token in corpus
 * order, then to_matrix, then save_router. The text reader accepts any shape, so its result must
 * pass make_router before it is used for prediction.
 */
#include "router.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "embedded_assets.h"
#include "errors.h"
#include "tokenizer.h"
#include "vocab.h"

namespace tessik {

namespace {

// Reads exactly EXPERT_COUNT counts. The strict comparison keeps the lowest index on a tie: counts
// starting 3, 7, 7 with nothing larger after them give max 7 and first_max 1. Starting from row[0]
// rather than 0 keeps max right for a row of negative counts.
RowSummary summarize(const int* row) {
    RowSummary s;
    s.max = row[0];
    for (int i = 0; i < EXPERT_COUNT; ++i) {
        s.total += row[i];
        if (row[i] > s.max) {
            s.max = row[i];
            s.first_max = i;
        }
    }
    return s;
}

Router router_from_counts(std::vector<int> counts, bool with_summaries = true) {
    Router r;
    r.counts = std::move(counts);
    // Empty summaries are the signal RouterState tests for, so they must be either complete or
    // absent.
    if (!with_summaries) return r;
    r.summaries.reserve(ROUTER_ROWS);
    for (int row = 0; row < ROUTER_ROWS; ++row) r.summaries.push_back(summarize(&r.counts[static_cast<size_t>(row) * EXPERT_COUNT]));
    return r;
}

}  // namespace

void scale_row(int* row, int row_len) {
    for (int i = 0; i < row_len; ++i) {
        // The cast drops the fraction and the next line lifts anything below 1. With a scale of
        // one half, 5 would become 2, while 1 would become 0 and is stored as 1.
        const int scaled = static_cast<int>(row[i] * ROW_SCALE);
        row[i] = scaled > 1 ? scaled : 1;
    }
}

Router make_router(const TransitionMatrix& matrix, bool with_summaries) {
    const std::string problem = check_router_shape(matrix, EXPERT_COUNT);
    if (!problem.empty()) throw AssetError(problem);
    std::vector<int> counts;
    counts.reserve(static_cast<size_t>(ROUTER_ROWS) * EXPERT_COUNT);
    // Appending in prev2, prev1, next order is what makes the flat index work: with 32 experts,
    // matrix[2][5] becomes row 69, whose counts start at 2208.
    for (const auto& block : matrix)
        for (const auto& row : block) counts.insert(counts.end(), row.begin(), row.end());
    return router_from_counts(std::move(counts), with_summaries);
}

Router uniform_router() { return router_from_counts(std::vector<int>(static_cast<size_t>(ROUTER_ROWS) * EXPERT_COUNT, 1)); }

// Call this only for a row that has no slot yet; a second copy would start again from the base
// counts and lose the updates made so far. It can reallocate both vectors, so pointers into them
// must be taken after it returns.
int RouterState::copy_row(int r) {
    const int slot = static_cast<int>(summaries_.size());
    if (summaries_.size() == summaries_.capacity()) {
        // Few allocations for the few rows a short text touches.
        rows_.reserve((summaries_.size() * 2 + 8) * EXPERT_COUNT);
        summaries_.reserve(summaries_.size() * 2 + 8);
    }
    const int* base_row = &base_.counts[static_cast<size_t>(r) * EXPERT_COUNT];
    rows_.insert(rows_.end(), base_row, base_row + EXPERT_COUNT);
    summaries_.push_back(base_.summaries.empty() ? summarize(base_row) : base_.summaries[r]);
    slot_[r] = static_cast<uint16_t>(slot);
    // The word is r / 64 and the bit is r % 64, so row 69 sets bit 5 of word 1. The one must be 64
    // bits wide, as shifts go up to 63.
    copied_[r >> 6] |= uint64_t{1} << (r & 63);
    return slot;
}

void RouterState::rescale(int* row, RowSummary& s) {
    scale_row(row, EXPERT_COUNT);
    // A full rescan is needed because scaling can create ties: halving 4 and 5 gives 2 for both,
    // so the first maximum may move to a lower expert.
    s = summarize(row);
}

TransitionMatrix RouterState::to_matrix() const {
    TransitionMatrix m(EXPERT_COUNT, std::vector<std::vector<int>>(EXPERT_COUNT));
    for (int r = 0; r < ROUTER_ROWS; ++r) {
        const int slot = slot_of(r);
        // A copied row holds the base counts plus this state's updates, so it replaces the base
        // row and is not added to it.
        const int* row = slot < 0 ? &base_.counts[static_cast<size_t>(r) * EXPERT_COUNT]
                                  : &rows_[static_cast<size_t>(slot) * EXPERT_COUNT];
        m[r / EXPERT_COUNT][r % EXPERT_COUNT].assign(row, row + EXPERT_COUNT);
    }
    return m;
}

std::string check_router_shape(const TransitionMatrix& matrix, int expert_count) {
    const std::string want = std::to_string(expert_count);
    const std::string shape_msg = "router state must hold " + want + " x " + want + " x " + want + " counts";
    if (static_cast<int>(matrix.size()) != expert_count) return shape_msg;
    for (const auto& block : matrix) {
        if (static_cast<int>(block.size()) != expert_count) return shape_msg;
        for (const auto& row : block) {
            if (static_cast<int>(row.size()) != expert_count) return shape_msg;
            // Updates add 1 and sum the row in 32 bits: keep every partial sum
            // of magnitudes, plus that 1, inside the int range.
            int64_t magnitude = 1;
            // Magnitudes are summed because a harmless total can hide a partial overflow:
            // 2000000000, 2000000000, -2000000000 totals 2000000000 but passes through 4000000000.
            // Widening before negating matters for the lowest int, whose negation does not fit an
            // int.
            for (int v : row) magnitude += v < 0 ? -static_cast<int64_t>(v) : v;
            if (magnitude > std::numeric_limits<int>::max())
                return "router state has a row whose counts overflow a 32-bit sum";
        }
    }
    return {};
}

namespace {

// Writes no spaces or line breaks, and keeps uneven or empty levels as they are. An empty matrix
// gives [], which json_to_matrix reads back as an empty matrix.
std::string matrix_to_json(const TransitionMatrix& m) {
    std::string out = "[";
    for (size_t b = 0; b < m.size(); ++b) {
        if (b) out += ',';
        out += '[';
        for (size_t r = 0; r < m[b].size(); ++r) {
            if (r) out += ',';
            out += '[';
            for (size_t k = 0; k < m[b][r].size(); ++k) {
                if (k) out += ',';
                out += std::to_string(m[b][r][k]);
            }
            out += ']';
        }
        out += ']';
    }
    out += ']';
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The count written at json[start, end): an optional '-', then digits.
// A value outside the int range is refused with the line it stands on. The
// message keeps the word "stoi": counts were once converted with std::stoi,
// whose out-of-range error said just that, and callers may match it.
int count_at(std::string_view json, size_t start, size_t end) {
    const bool negative = json[start] == '-';
    // The magnitude of the int range's low end; digits past it stop adding up.
    constexpr int64_t LIMIT = int64_t{std::numeric_limits<int>::max()} + 1;
    int64_t magnitude = 0;
    // Stopping once LIMIT is passed keeps the 64-bit product from overflowing, however many digits
    // follow. Adding the bool skips the sign.
    for (size_t i = start + negative; i < end && magnitude <= LIMIT; ++i) magnitude = magnitude * 10 + (json[i] - '0');
    // The negative side reaches one further: -2147483648 is accepted and 2147483648 is refused.
    if (magnitude > (negative ? LIMIT : LIMIT - 1)) {
        const size_t line = 1 + static_cast<size_t>(std::count(json.begin(), json.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
        constexpr size_t SHOWN = 24;
        const std::string number = end - start <= SHOWN ? std::string(json.substr(start, end - start))
                                                         : std::string(json.substr(start, SHOWN)) + "...";
        throw AssetRangeError("router state line " + std::to_string(line) + ": the count " + number +
                              " does not fit in 32 bits (stoi)");
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

// A left-to-right bracket scanner, not a JSON parser: numbers at depth 3 or
// deeper go into the current row, brackets below depth 3 close rows and
// blocks, and everything else is skipped.
TransitionMatrix json_to_matrix(std::string_view json) {
    TransitionMatrix result;
    std::vector<std::vector<int>> current_2d;
    std::vector<int> current_row;
    int depth = 0;
    size_t i = 0;
    const size_t n = json.size();
    while (i < n) {
        const char c = json[i];
        if (c == '[') {
            // Clearing here drops numbers met outside a row, such as the 5 in [[5,[1,2]]], which
            // yields the single row 1, 2.
            if (++depth == 3) current_row.clear();
            ++i;
        } else if (c == ']') {
            // Depth is tested before it is lowered, so it names the level being closed. In
            // [[[1,2],[3]]] the first two closing brackets each store a row, the third stores the
            // block and the last only lowers the depth.
            if (depth == 3) {
                current_2d.push_back(current_row);
                current_row.clear();
            } else if (depth == 2) {
                result.push_back(current_2d);
                current_2d.clear();
            }
            --depth;
            ++i;
        } else if (is_digit(c) || (c == '-' && i + 1 < n && is_digit(json[i + 1]))) {
            size_t end = i + 1;
            while (end < n && is_digit(json[end])) ++end;
            current_row.push_back(count_at(json, i, end));
            i = end;
        } else {
            ++i;
        }
    }
    // Rows and blocks still open when the text ends are left out without an error; the short
    // result is for check_router_shape to refuse.
    return result;
}

std::string embedded_router_text() {
    std::string text;
    // Chunks are joined with nothing between them before scanning, so a count split across two
    // chunks is still read as one number.
    for (const char* chunk : EMBEDDED_ROUTER_CHUNKS) text += chunk;
    return text;
}

}  // namespace

void save_router(const TransitionMatrix& matrix, const std::string& filepath) {
    std::ofstream file(filepath, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) throw FileError("Cannot write router state to: " + filepath);
    const std::string text = matrix_to_json(matrix);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing explicitly flushes the buffer while the result can still be checked; the destructor
    // would hide a failed flush.
    file.close();
    // A full disk or an I/O error after opening must not pass as success.
    if (file.fail()) throw FileError("Cannot write router state to: " + filepath);
}

TransitionMatrix parse_router_state(std::string_view state_text) { return json_to_matrix(state_text); }

std::string router_state_text(const TransitionMatrix& matrix) { return matrix_to_json(matrix); }

TransitionMatrix load_router(const std::string& filepath, int /*expert_count*/, std::vector<std::string>* messages) {
    const std::optional<std::string> text = read_file(filepath);
    if (!text) {
        if (messages)
            messages->push_back("[WARN] Router state '" + filepath +
                                "' not found on disk. Loading embedded router state from memory.");
        return json_to_matrix(embedded_router_text());
    }
    // The built-in state replaces only a file that could not be read. Text that was read is
    // returned in its own shape, and a count out of range throws.
    return json_to_matrix(*text);
}

TransitionMatrix count_router_transitions(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                          int expert_count, int expert_size) {
    if (expert_count != EXPERT_COUNT) throw AssetError("the router needs exactly 32 experts");
    // RouterState keeps a reference to its base, so this needs a name and must outlive the state.
    const Router start = uniform_router();
    RouterState router(start);
    int prev2_expert = ROUTER_START_PREV, prev1_expert = ROUTER_START_PREV;
    const TokenizedView tv = tokenize_views(corpus_text, vocab_to_idx);
    for (const TokenView& t : tv.tokens) {
        const int actual = get_actual_expert(t.first, vocab_to_idx, expert_size);
        // The update must come before the shift below, as it needs the two experts preceding this
        // token. For experts 4, 9, 2 the third update is (4, 9, 2).
        router.update(prev2_expert, prev1_expert, actual);
        prev2_expert = prev1_expert;
        prev1_expert = actual;
    }
    return router.to_matrix();
}

TransitionMatrix train_router_on_corpus(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                        int expert_count, int expert_size, const std::string& output_filepath) {
    TransitionMatrix matrix = count_router_transitions(corpus_text, vocab_to_idx, expert_count, expert_size);
    // A failed save throws, so the caller then gets no matrix.
    save_router(matrix, output_filepath);
    return matrix;
}

}  // namespace tessik
