/*
 * Builds the SQL text that fills the settings table with a machine's built-in positions. The
 * machine code selects a model, whose socket plan selects one row set; each site of that set is
 * combined with each of its layouts, and every pair becomes one value row per socket. Head and
 * media positions follow as separate statements, taken from a fixed table with two value columns.
 * The result is only text and the tables are constant, so calls share no changing state. A code
 * without a model or row set ends in a thrown botex.
 */
#include "config/settings_seed.h"

#include <vector>

#include <fmt/format.h>
#include <json/value.h>

#include "core/botex.h"
#include "core/machine_models.h"

namespace {

// How the sockets of one layout spread from the site's base point. For the horizontal and vertical
// kinds the modulo equals the socket count, so the index never wraps; for matrix it is the number
// of sockets along x before y moves on.
struct layout_rule {
  const char* label;  // also gives the socket letter: its first character
  int sockets;
  // x = p + x_sign * ((n-1) mod x_mod) * r, y = q + ((n-1) div y_div) * s, or the
  // V layouts: y = q + ((n-1) mod y_mod) * r.
  enum kind_t { single, horizontal, vertical, matrix } kind;
  int modulo;
};

// Matches the whole label, case included, and returns null for an unknown one, which the caller
// must check. The pointer stays valid because the table is static.
const layout_rule* find_layout(const std::string& label) {
  static const layout_rule rules[] = {
      {"S1", 1, layout_rule::single, 1},     {"M1", 1, layout_rule::single, 1},
      {"V2", 2, layout_rule::vertical, 2},   {"H2", 2, layout_rule::horizontal, 2},
      {"M2", 2, layout_rule::matrix, 2},     {"V4", 4, layout_rule::vertical, 4},
      {"H4", 4, layout_rule::horizontal, 4}, {"M4", 4, layout_rule::matrix, 2},
      {"S4", 4, layout_rule::matrix, 2},     {"M8", 8, layout_rule::matrix, 4},
      {"S8", 8, layout_rule::matrix, 4},
  };
  for (const auto& r : rules)
    if (label == r.label) return &r;
  return nullptr;
}

// One layout of a socket plan with its pitches: r separates neighbouring sockets, s separates the
// matrix rows along y. A step the layout does not use is 0.
struct layout_use {
  const char* label;
  int r;
  int s;
};

// Base points are split by axis: the site's letter picks x and its digit picks y. In s8, site B2
// starts at x 286, y 252.
struct socket_row_set {
  socket_plan plan;
  std::vector<std::string> sites;
  // Letters without a site in the plan hold 0, which is not read, since lookups start from the
  // sites list.
  int p_by_letter[4];  // A, B, C, D
  int q_by_digit[2];   // 1, 2
  std::vector<layout_use> layouts;
};

// A plan yields sites times sockets rows: the s layouts add up to 25 sockets, so s8 gives 8 * 25 =
// 200 rows; the m layouts add up to 15, so m6 gives 6 * 15 = 90.
const std::vector<socket_row_set>& socket_table() {
  static const std::vector<layout_use> layouts_s = {{"S8", 10, 18}, {"S4", 40, 36}, {"S1", 0, 0}, {"H4", 12, 0},
                                                    {"V4", 12, 0},  {"H2", 24, 0},  {"V2", 24, 0}};
  static const std::vector<layout_use> layouts_m = {{"M8", 30, 36}, {"M4", 30, 36}, {"M2", 30, 36}, {"M1", 0, 0}};
  static const std::vector<socket_row_set> table = {
      {socket_plan::s8, {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"}, {406, 286, 166, 46}, {72, 252}, layouts_s},
      {socket_plan::s4, {"A1", "A2", "B1", "B2"}, {166, 46, 0, 0}, {72, 252}, layouts_s},
      {socket_plan::m4, {"A1", "A2", "B1", "B2"}, {310, 190, 0, 0}, {60, 240}, layouts_m},
      {socket_plan::m6, {"A1", "A2", "B1", "B2", "C1", "C2"}, {430, 310, 190, 0}, {60, 240}, layouts_m},
  };
  return table;
}

// Head, tapes, tube out, tube in, tray; the values of the two seed sets side by side.
struct seed_row {
  // Null marks a row that only separates groups; its value pointers are null too, so the name must
  // be tested before they are used.
  const char* name;
  const char* set1;
  const char* set2;
};

const seed_row seed_rows[] = {
    {"Ref.ord", "91.016 263.529 0.000", "525 233 0"},
    {"Nozzle1.ord", "132.584 264.729 0.000", "568 239 0"},
    {"Nozzle2.ord", "132.584 264.729 0.000", "608 239 0"},
    {"Nozzle3.ord", "132.584 264.729 0.000", "568 203 0"},
    {"Nozzle4.ord", "132.584 264.729 0.000", "608 203 0"},
    {"Nozzle1_offset.ord", "-41.664 -1.248 8.000", "-43 -6 0"},
    {"Nozzle2_offset.ord", "-41.664 -1.248 8.000", "-83 -6 0"},
    {"Nozzle3_offset.ord", "-41.664 -1.248 8.000", "-43 30 0"},
    {"Nozzle4_offset.ord", "-41.664 -1.248 8.000", "-83 30 0"},
    {nullptr, nullptr, nullptr},
    {"TapeIn1_Cell1.ord&*", "184 200 0", "184 200 0"},
    {"TapeIn2_Cell1.ord&*", "188 200 0", "188 200 0"},
    {"TapeOut1_Cell1.ord&*", "200 184 0", "200 184 0"},
    {"TapeOut1_Cell2.ord&*", "200 188 0", "200 188 0"},
    {"TapeOut1_Cell3.ord&*", "200 192 0", "200 192 0"},
    {"TapeOut1_Cell4.ord&*", "200 194 0", "200 194 0"},
    {nullptr, nullptr, nullptr},
    {"TubeOut1_Cell1.ord&*", "184 194 0", "184 194 0"},
    {"TubeOut1_Cell2.ord&*", "188 194 0", "188 194 0"},
    {"TubeOut1_Cell3.ord&*", "192 194 0", "192 194 0"},
    {"TubeOut1_Cell4.ord&*", "196 194 0", "196 194 0"},
    {"TubeOut1_Cell5.ord&*", "200 194 0", "200 194 0"},
    {"TubeOut1_Cell6.ord&*", "204 194 0", "204 194 0"},
    {"TubeOut1_Cell7.ord&*", "208 194 0", "208 194 0"},
    {"TubeOut1_Cell8.ord&*", "212 194 0", "212 194 0"},
    {nullptr, nullptr, nullptr},
    {"TubeIn1_Cell1.ord&*", "184 180 0", "184 180 0"},
    {"TubeIn1_Cell2.ord&*", "188 180 0", "188 180 0"},
    {"TubeIn1_Cell3.ord&*", "192 180 0", "192 180 0"},
    {"TubeIn1_Cell4.ord&*", "196 180 0", "196 180 0"},
    {"TubeIn1_Cell5.ord&*", "200 180 0", "200 180 0"},
    {"TubeIn1_Cell6.ord&*", "204 180 0", "204 180 0"},
    {"TubeIn1_Cell7.ord&*", "208 180 0", "208 180 0"},
    {"TubeIn1_Cell8.ord&*", "212 180 0", "212 180 0"},
    {nullptr, nullptr, nullptr},
    {"Tray_UpperLeftCell.ord&*", "370 5 0", "600 50 0"},
    {"Tray_UpperRightCell.ord&*", "263 5 0", "486 50 0"},
    {"Tray_LowerRightCell.ord&*", "263 280 0", "486 300 0"},
};

// Names and values are pasted between the quotes as they stand, so a table entry must not contain
// a single quote.
std::string seed_script(bool set1) {
  std::string out;
  for (const auto& row : seed_rows) {
    if (!row.name) {
      out += "\n";
      continue;
    }
    out += fmt::format("INSERT OR IGNORE INTO settings (name, value, ts) VALUES ('{}', '{}', datetime('now'));\n",
                       row.name, set1 ? row.set1 : row.set2);
  }
  return out;
}

[[noreturn]] void unknown_code(int code) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("no seed positions for machine code {}", code)));
}

}  // namespace

// Each row ends in ", ", the last one included, so results can be appended to one another and the
// caller trims once. For S8 at A1 (p 406, q 72, r 10, s 18), socket 6 has i = 5: x = 406 - 1 * 10
// = 396 and y = 72 + 1 * 18 = 90, under the name A1_S8_S6.ord&*.
std::string seed_socket_rows(const std::string& layout, const std::string& site, const int& p, const int& q,
                             const int& r, const int& s) {
  const layout_rule* rule = find_layout(layout);
  if (!rule) {
    BOTEX_THROW(BE_GENERIC, botex_info_json("unknown socket layout " + layout));
  }
  std::string out;
  for (int n = 1; n <= rule->sockets; ++n) {
    const int i = n - 1;
    int x = p;
    int y = q;
    switch (rule->kind) {
      case layout_rule::single: break;
      case layout_rule::horizontal: x = p + (i % rule->modulo) * r; break;
      case layout_rule::vertical: y = q + (i % rule->modulo) * r; break;
      // Matrix columns run toward smaller x, while the horizontal kind counts upward.
      case layout_rule::matrix:
        x = p - (i % rule->modulo) * r;
        y = q + (i / rule->modulo) * s;
        break;
    }
    out += fmt::format("('{}_{}_{}{}.ord&*', '{} {} 0', datetime('now')), ", site, layout, layout[0], n, x, y);
  }
  return out;
}

std::string settings_seed_sql(int machine_code) {
  const model_row* model = model_row_of(machine_code);
  if (!model) unknown_code(machine_code);
  const socket_row_set* row_set = nullptr;
  for (const auto& rs : socket_table())
    if (rs.plan == model->sockets) row_set = &rs;
  if (!row_set) unknown_code(machine_code);

  std::string sql;
  sql.reserve(64 * 1024);
  // REPLACE overwrites a stored row that conflicts with a new one, while the IGNORE statements
  // further down leave such a row as it is. With unique names, socket positions are therefore
  // reset by each run and taught head or media positions survive.
  sql += "INSERT OR REPLACE INTO settings (name, value, ts) VALUES ";
  for (const auto& use : row_set->layouts) {
    for (const auto& site : row_set->sites) {
      // A site must be a letter A to D followed by 1 or 2, or the indexes leave the arrays; B1
      // reads entries 1 and 0.
      const int p = row_set->p_by_letter[site[0] - 'A'];
      const int q = row_set->q_by_digit[site[1] - '1'];
      sql += seed_socket_rows(use.label, site, p, q, use.r, use.s);
    }
  }
  // Relies on at least one row having been added, which holds because each set in the table has
  // sites and layouts. A comma left before the semicolon would be a syntax error.
  sql.resize(sql.size() - 2);  // the ", " after the last row
  sql += ";";
  sql += seed_script(model->seed_set == 1);
  // The ancillary tray's operator teaches its upper-left corner and the other corners are derived
  // from it and the main tray; at the origin they would lie outside the axes. Its default lies
  // below the main tray of seed set 2 (the only set of the models that have one), so the derived
  // cells (x 486 to 736, y 320 to 358 with the built-in tray options) are within reach.
  if (model->ancillary_tray)
    sql += "\nINSERT OR IGNORE INTO settings (name, value, ts) VALUES ('AncTray_UpperLeftCell.ord&*', '736 320 0', "
           "datetime('now'));\n";
  return sql;
}
