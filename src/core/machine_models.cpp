#include "core/machine_models.h"

#include <algorithm>

namespace {

constexpr model_row rows[] = {
#include "core/machine_models.inc"
};

constexpr bool ascending() {
  for (std::size_t i = 1; i < std::size(rows); ++i)
    if (rows[i - 1].code >= rows[i].code) return false;
  return true;
}
static_assert(ascending(), "the model rows are kept in ascending code order");

}  // namespace

variant_parts variant_parts_of(const model_row& row) {
  // The oldest line has one programmer site and only the carried camera.
  if (row.family == model_family::tq01) return {1, false};
  return {row.sites, true};
}

std::span<const model_row> model_rows() { return rows; }

const model_row* model_row_of(int code) {
  auto it = std::lower_bound(std::begin(rows), std::end(rows), code,
                             [](const model_row& r, int c) { return r.code < c; });
  return it != std::end(rows) && it->code == code ? &*it : nullptr;
}

variant_sequences variant_sequences_of(int code) {
  const model_row* row = model_row_of(code);
  if (!row || !row->variant_build) return variant_sequences::none;
  return code == variant_first_set_code ? variant_sequences::first : variant_sequences::second;
}
