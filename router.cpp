#include "router.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "embedded_assets.h"
#include "tokenizer.h"

int predict_from_row(const int* row, int row_len, int prev1) {
    if (row_len <= 0) return prev1;
    int best = row[0];
    for (int i = 1; i < row_len; ++i) best = row[i] > best ? row[i] : best;
    // Staying in the previous word's expert wins every tie it is part of.
    if (prev1 >= 0 && prev1 < row_len && row[prev1] == best) return prev1;
    for (int i = 0; i < row_len; ++i)
        if (row[i] == best) return i;
    return prev1;
}

void update_row(int* row, int row_len, int actual_expert) {
    row[actual_expert] += 1;
    int sum = 0;
    for (int i = 0; i < row_len; ++i) sum += row[i];
    if (sum > ROW_LIMIT) update_row_scale(row, row_len);
}

void update_row_scale(int* row, int row_len) {
    for (int i = 0; i < row_len; ++i) {
        const int scaled = static_cast<int>(row[i] * 0.9);
        row[i] = scaled > 1 ? scaled : 1;
    }
}

int predict_next_expert(int prev2, int prev1, const TransitionMatrix& matrix) {
    const std::vector<int>& row = matrix[prev2][prev1];
    return predict_from_row(row.data(), static_cast<int>(row.size()), prev1);
}

void update_transition_matrix(int prev2, int prev1, int actual_expert, TransitionMatrix& matrix) {
    std::vector<int>& row = matrix[prev2][prev1];
    update_row(row.data(), static_cast<int>(row.size()), actual_expert);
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
            for (int v : row) magnitude += v < 0 ? -static_cast<int64_t>(v) : v;
            if (magnitude > std::numeric_limits<int>::max())
                return "router state has a row whose counts overflow a 32-bit sum";
        }
    }
    return {};
}

namespace {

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
            if (++depth == 3) current_row.clear();
            ++i;
        } else if (c == ']') {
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
            current_row.push_back(std::stoi(std::string(json.substr(i, end - i))));
            i = end;
        } else {
            ++i;
        }
    }
    return result;
}

std::string embedded_router_text() {
    std::string text;
    for (const char* chunk : EMBEDDED_ROUTER_CHUNKS) text += chunk;
    return text;
}

}  // namespace

void save_router(const TransitionMatrix& matrix, const std::string& filepath) {
    std::ofstream file(filepath, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) throw std::runtime_error("Cannot write router state to: " + filepath);
    const std::string text = matrix_to_json(matrix);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    // A full disk or an I/O error after opening must not pass as success.
    if (file.fail()) throw std::runtime_error("Cannot write router state to: " + filepath);
}

TransitionMatrix parse_router_state(std::string_view state_text) { return json_to_matrix(state_text); }

std::string router_state_text(const TransitionMatrix& matrix) { return matrix_to_json(matrix); }

TransitionMatrix load_router(const std::string& filepath, int /*expert_count*/, std::vector<std::string>* messages) {
    std::ifstream file;
    if (!filepath.empty()) file.open(filepath, std::ios::binary);
    if (!file.is_open()) {
        if (messages)
            messages->push_back("[WARN] Router state '" + filepath +
                                "' not found on disk. Loading embedded router state from memory.");
        return json_to_matrix(embedded_router_text());
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return json_to_matrix(text);
}

TransitionMatrix count_router_transitions(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                          int expert_count, int expert_size) {
    const int e = expert_count;
    std::vector<int> flat(static_cast<size_t>(e) * e * e, 1);
    int prev2_expert = 0, prev1_expert = 0;
    const TokenizedView tv = tokenize_views(corpus_text, vocab_to_idx);
    for (const TokenView& t : tv.tokens) {
        const int actual = get_actual_expert(t.first, vocab_to_idx, expert_size);
        update_row(&flat[(static_cast<size_t>(prev2_expert) * e + prev1_expert) * e], e, actual);
        prev2_expert = prev1_expert;
        prev1_expert = actual;
    }
    TransitionMatrix matrix(e, std::vector<std::vector<int>>(e, std::vector<int>(e)));
    for (int a = 0; a < e; ++a)
        for (int b = 0; b < e; ++b)
            for (int k = 0; k < e; ++k) matrix[a][b][k] = flat[(static_cast<size_t>(a) * e + b) * e + k];
    return matrix;
}

TransitionMatrix train_router_on_corpus(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                        int expert_count, int expert_size, const std::string& output_filepath) {
    TransitionMatrix matrix = count_router_transitions(corpus_text, vocab_to_idx, expert_count, expert_size);
    save_router(matrix, output_filepath);
    return matrix;
}
