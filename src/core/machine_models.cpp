/*
 * Holds the model table as a constant array, has the compiler check it, and finds rows by machine
 * code with a binary search.
 */
#include "core/machine_models.h"

#include <algorithm>

namespace {

constexpr model_row rows[] = {
#include "core/machine_models.inc"
};

// Strictly ascending, so duplicates fail too; the binary search in model_row_of depends on it.
constexpr bool ascending() {
  for (std::size_t i = 1; i < std::size(rows); ++i)
    if (rows[i - 1].code >= rows[i].code) return false;
  return true;
}
static_assert(ascending(), "the model rows are kept in ascending code order");

constexpr bool one_any_default() {
  int count = 0;
  // A default row without a designator counts 2, so it fails the check even when it is the only
  // one.
  for (const model_row& row : rows)
    if (row.any_default) count += *row.designator ? 1 : 2;
  return count == 1;
}
static_assert(one_any_default(), "one model with a designator is the default of a \"tqany\" stem");

// The base build knows neither sequence sets nor a machine without the fixed camera.
constexpr bool builds_agree() {
  for (const model_row& row : rows) {
    // Equal truth values are the contradiction: a variant build must have a sequence set, any
    // other build none.
    if ((row.variant_set == variant_sequences::none) == row.variant_build) return false;
    if (!row.variant_build && !row.fixed_camera) return false;
    if (row.programmer_devices < 1 || row.programmer_devices > row.sites) return false;
  }
  return true;
}
static_assert(builds_agree(), "the build columns of a model row contradict each other");

}  // namespace

std::span<const model_row> model_rows() { return rows; }

const model_row* model_row_of(int code) {
  auto it = std::lower_bound(std::begin(rows), std::end(rows), code,
                             [](const model_row& r, int c) { return r.code < c; });
  // For a code that falls in a gap, lower_bound stops at the next larger one, hence the
  // comparison.
  return it != std::end(rows) && it->code == code ? &*it : nullptr;
}

variant_sequences variant_sequences_of(int code) {
  const model_row* row = model_row_of(code);
  return row ? row->variant_set : variant_sequences::none;
}
