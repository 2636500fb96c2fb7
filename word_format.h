// Constants of the word method's stream (layout in FORMAT.md, "Method 3").
// Everything else of the stream (priming flag, copies, casing, spacing, new
// keys) is the context method's, with the constants in format.h.
#pragma once

#include <cstdint>

#include "format.h"
#include "range_coder.h"

namespace tessik::wd {

// Exclusion: when a context escapes, its first EXCLUDE_TOP symbols are left
// out of the lower contexts' coding, which looks for them among its own
// first EXCLUDE_SCAN positions only (a search per symbol would cost a
// look-up each).
constexpr uint32_t EXCLUDE_TOP = 16;
constexpr uint32_t EXCLUDE_SCAN = 32;

// Secondary escape estimation: a table of cells, each an adaptive
// probability of escape (in 1/65536) for one kind of context,
// learnt from every escape decision it predicted: by 1/(n + 2) for the n-th,
// then by 2^-SEE_RATE.
constexpr int SEE_RATE = 7;
// The cells: order (3) x the context's size (9 steps; for one symbol, its
// count) x its own escape estimate (8 steps) x whether symbols were
// excluded (2).
constexpr int SEE_SIZES = 9;
constexpr int SEE_OWN = 8;
constexpr int SEE_CELLS = 3 * SEE_SIZES * SEE_OWN * 2;
// The own estimate's steps start at these probabilities (in 1/65536).
inline constexpr uint32_t SEE_OWN_STEPS[SEE_OWN - 1] = {1024, 2048, 4096, 8192, 16384, 24576, 32768};
// The line-feed cells: the column a word ends at, in steps of
// LINE_COLUMN_STEP bytes up to LINE_COLUMNS steps, x the spacing model's
// estimate of a line feed (the SEE_OWN_STEPS).
constexpr uint32_t LINE_COLUMN_STEP = 4;
constexpr uint32_t LINE_COLUMNS = 20;
constexpr uint32_t LINE_CELLS = LINE_COLUMNS * SEE_OWN;
// A word's own casing and spacing counts weigh this many times the counts
// of its kind (the context method: 4 for both).
constexpr uint32_t CASING_OWN_WEIGHT = 24;
constexpr uint32_t SPACING_OWN_WEIGHT = 64;
// Own counts stay at or below OWN_LIMIT + 1 (format.h): the totals stay
// within what the range coder codes exactly.
static_assert(CASING_OWN_WEIGHT * (ctx::OWN_LIMIT + 1) * 2 + ctx::CLASS_SCALE * 8 <= RANGE_MAX_TOTAL);
static_assert(SPACING_OWN_WEIGHT * (ctx::OWN_LIMIT + 1) + ctx::CLASS_SCALE * 4 + ctx::MAX_SPACING_ALPHABET + 1 <=
              RANGE_MAX_TOTAL);
// A primed cell starts as if it had learnt this many decisions.
constexpr uint16_t SEE_START_WEIGHT = 30;
// A primed line-feed cell starts as if it had learnt this many.
constexpr uint16_t LINE_START_WEIGHT = 6;

}  // namespace tessik::wd
