// Router: a second-order Markov model over experts. Counts are indexed
// [prev2][prev1][next]; the most frequent next expert of a context is the
// prediction, ties going to prev1 and then to the lowest expert. An update
// adds 1 to the count of the expert that came; a row is scaled by ROW_SCALE
// once its total passes ROW_LIMIT, so every row of a trained matrix totals
// at most 1024. Training and coding share RouterState's predict and update.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"
#include "vocab.h"

namespace tessik {

using TransitionMatrix = std::vector<std::vector<std::vector<int>>>;

// What a prediction and an update need to know about a row besides its
// counts: its total, its largest count and the first expert holding it.
struct RowSummary {
    int total = 0;
    int max = 0;
    int first_max = 0;
};

constexpr int ROUTER_ROWS = EXPERT_COUNT * EXPERT_COUNT;

// A router state checked and flattened once: row (prev2 * EXPERT_COUNT +
// prev1) holds the counts of the next expert, with its summary. Immutable
// once built; any number of RouterStates may read it at once.
struct Router {
    std::vector<int> counts;            // ROUTER_ROWS * EXPERT_COUNT
    std::vector<RowSummary> summaries;  // ROUTER_ROWS, or empty: summarized by each state as it reads a row
};

// Throws std::invalid_argument (check_router_shape's message) for a matrix
// of another shape or with rows that could overflow. A router built for a
// single call may skip the summaries; its states then summarize only the
// rows they read.
Router make_router(const TransitionMatrix& matrix, bool with_summaries = true);
// Every count 1: where training starts.
Router uniform_router();

// One call's view of a Router: it reads the shared rows and copies a row
// only when it first updates it, so starting a call costs nothing that grows
// with the router.
class RouterState {
public:
    explicit RouterState(const Router& base) : base_(base) { copied_.fill(0); }

    int predict(int prev2, int prev1) {
        const int r = prev2 * EXPERT_COUNT + prev1;
        int slot = slot_of(r);
        if (slot < 0) {
            if (!base_.summaries.empty()) {
                const RowSummary& s = base_.summaries[r];
                return base_.counts[static_cast<size_t>(r) * EXPERT_COUNT + prev1] == s.max ? prev1 : s.first_max;
            }
            slot = copy_row(r);
        }
        const RowSummary& s = summaries_[slot];
        return rows_[static_cast<size_t>(slot) * EXPERT_COUNT + prev1] == s.max ? prev1 : s.first_max;
    }

    void update(int prev2, int prev1, int actual) {
        const int r = prev2 * EXPERT_COUNT + prev1;
        int slot = slot_of(r);
        if (slot < 0) slot = copy_row(r);
        int* row = &rows_[static_cast<size_t>(slot) * EXPERT_COUNT];
        RowSummary& s = summaries_[slot];
        const int v = ++row[actual];
        if (++s.total > ROW_LIMIT) {
            rescale(row, s);
        } else if (v > s.max || (v == s.max && actual < s.first_max)) {
            s.max = v;
            s.first_max = actual;
        }
    }

    // The counts as they stand, in matrix form.
    TransitionMatrix to_matrix() const;

private:
    // Copies row r into the state (summarizing it if the base has no
    // summaries) and returns its slot.
    int copy_row(int r);
    // The row's slot, or -1 while it is still the base's.
    int slot_of(int r) const { return (copied_[r >> 6] >> (r & 63)) & 1 ? slot_[r] : -1; }
    // Scales a row that passed ROW_LIMIT and summarizes it again.
    static void rescale(int* row, RowSummary& s);

    const Router& base_;
    // A bit per row: set once the row is copied, and only then is its slot
    // meaningful. Starting a call clears 128 bytes.
    std::array<uint64_t, ROUTER_ROWS / 64> copied_;
    std::array<uint16_t, ROUTER_ROWS> slot_;
    std::vector<int> rows_;                            // copied rows, by slot
    std::vector<RowSummary> summaries_;
};

// Every count becomes max(1, count * ROW_SCALE).
void scale_row(int* row, int row_len);

// Empty string if the matrix is `expert_count` x `expert_count` x
// `expert_count` and no row can overflow a 32-bit sum while it is updated;
// otherwise a message saying what is wrong.
std::string check_router_shape(const TransitionMatrix& matrix, int expert_count);

// Writes the compact JSON form; throws FileError (a std::runtime_error,
// "Cannot write router state to: " + path) if the file cannot be written.
void save_router(const TransitionMatrix& matrix, const std::string& filepath);
// Reads the text of a state file: a bracket scanner, not a JSON parser.
// Returns the matrix in whatever shape the text holds; throws AssetRangeError
// for a count outside the int range.
TransitionMatrix parse_router_state(std::string_view state_text);
// The compact JSON form that save_router writes.
std::string router_state_text(const TransitionMatrix& matrix);
// Reads a state file, or the built-in state when the file cannot be opened
// or read (then a warning line is appended to `messages`, if given). `expert_count`
// is accepted for symmetry and not used.
TransitionMatrix load_router(const std::string& filepath, int expert_count,
                             std::vector<std::string>* messages = nullptr);

// Counts the expert transitions of the corpus's tokens from a uniform
// router (every count 1).
TransitionMatrix count_router_transitions(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                          int expert_count, int expert_size);
// The same, then saved to output_filepath.
TransitionMatrix train_router_on_corpus(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                        int expert_count, int expert_size, const std::string& output_filepath);

}  // namespace tessik
