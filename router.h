// Router: a second-order Markov model over experts. Counts are indexed
// [prev2][prev1][next]; the most frequent next expert of a context is the
// prediction, ties going to prev1. A row is scaled by 0.9 once its total
// passes ROW_LIMIT, so every row of a trained matrix totals at most 1024.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vocab.h"

using TransitionMatrix = std::vector<std::vector<std::vector<int>>>;

constexpr int ROW_LIMIT = 1024;

// Flat-row forms used on the codec's hot path; the matrix forms call them.
int predict_from_row(const int* row, int row_len, int prev1);
void update_row(int* row, int row_len, int actual_expert);
// The scaling step of update_row: every count becomes max(1, count * 0.9).
void update_row_scale(int* row, int row_len);

int predict_next_expert(int prev2, int prev1, const TransitionMatrix& matrix);
void update_transition_matrix(int prev2, int prev1, int actual_expert, TransitionMatrix& matrix);

// Empty string if the matrix is `expert_count` x `expert_count` x
// `expert_count` and no row can overflow a 32-bit sum while it is updated;
// otherwise a message saying what is wrong.
std::string check_router_shape(const TransitionMatrix& matrix, int expert_count);

// Writes the compact JSON form; throws std::runtime_error
// ("Cannot write router state to: " + path) if the file cannot be written.
void save_router(const TransitionMatrix& matrix, const std::string& filepath);
// Reads the text of a state file: a bracket scanner, not a JSON parser.
// Returns the matrix in whatever shape the text holds.
TransitionMatrix parse_router_state(std::string_view state_text);
// The compact JSON form that save_router writes.
std::string router_state_text(const TransitionMatrix& matrix);
// Reads a state file, or the built-in state when the file cannot be opened
// (then a warning line is appended to `messages`, if given). `expert_count`
// is accepted for symmetry and not used.
TransitionMatrix load_router(const std::string& filepath, int expert_count,
                             std::vector<std::string>* messages = nullptr);

// Counts the expert transitions of the corpus's tokens in a fresh matrix of
// ones.
TransitionMatrix count_router_transitions(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                          int expert_count, int expert_size);
// The same, then saved to output_filepath.
TransitionMatrix train_router_on_corpus(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                        int expert_count, int expert_size, const std::string& output_filepath);
