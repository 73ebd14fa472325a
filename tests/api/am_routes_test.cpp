// The route map from its four lists: what it holds, in which order, with which methods, and
// how the fill step treats a key it already has; the name lists' orders and lines.
#include "api/am_routes.h"

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/json_api.h"
#include "options/options_catalogue.h"

namespace {

std::vector<std::string> names_of(const api_route_list& list) {
  std::vector<std::string> names;
  for (const auto& r : list) names.push_back(r.name);
  return names;
}

// Cuts out the part between the base and the next slash: in "/api/v3/json/action/air_is_ready" the
// base is 13 characters and the next slash is at 19, giving "action". A key outside the base fails
// the expectation here.
std::string kind_of(const std::string& key) {
  const std::string base = "/api/v3/json/";
  EXPECT_EQ(key.rfind(base, 0), 0u) << key;
  return key.substr(base.size(), key.find('/', base.size()) - base.size());
}

// The map is a global shared by the tests, so entries left by another one, such as the "/p" routes
// below, must go before anything is counted.
void fresh_map() {
  am_route_map.clear();
  am_build_route_map();
}

}  // namespace

TEST(am_route_map, HoldsEveryRouteOnceKindsInKeyOrder) {
  fresh_map();
  // The sum of the four lists: 82 action, 128 option, 19 other and 63 query routes. A key
  // occurring in two lists would collapse into one entry and make the total smaller.
  ASSERT_EQ(am_route_map.size(), 292u);
  std::map<std::string, int> per_kind;
  std::vector<std::string> kind_runs;
  for (const auto& [key, route] : am_route_map) {
    const std::string kind = kind_of(key);
    ++per_kind[kind];
    // Notes a kind only when it differs from the one before, so a kind whose keys were not
    // contiguous would appear twice in kind_runs.
    if (kind_runs.empty() || kind_runs.back() != kind) kind_runs.push_back(kind);
    // The key is the kind's prefix and the route's own name.
    EXPECT_EQ(key, "/api/v3/json/" + kind + route.name);
  }
  EXPECT_EQ(per_kind, (std::map<std::string, int>{{"action", 82}, {"option", 128}, {"other", 19}, {"query", 63}}));
  EXPECT_EQ(kind_runs, (std::vector<std::string>{"action", "option", "other", "query"}));
  // Key order, not list order: the action list itself starts with /machine_connect.
  EXPECT_EQ(am_route_map.begin()->first, "/api/v3/json/action/air_is_ready");
  // The route named "/" gives a key ending in a slash, which is the first key not less than the
  // prefix without it.
  EXPECT_EQ(am_route_map.lower_bound("/api/v3/json/other")->first, "/api/v3/json/other/");
  EXPECT_EQ(am_route_map.count("/api/v3/json/action/brave_start"), 1u);
}

TEST(am_route_map, MethodsByKindAndOtherPath) {
  fresh_map();
  // The other routes as hosts reach them: G get only, P post only, B both.
  const std::map<std::string, char> other_methods = {
      {"/job/conf", 'G'},  {"/project/conf", 'G'}, {"/session/conf", 'G'},
      {"/automatic/machine/start", 'G'}, {"/automatic/machine/stop", 'G'},
      {"/automatic/machine/cleanup", 'G'}, {"/automatic/machine/reset", 'G'},
      {"/automatic/machine/release", 'G'}, {"/machine/info", 'G'}, {"/", 'P'},
      {"/configs", 'G'}, {"/options", 'B'}, {"/options_s", 'P'}, {"/options_with", 'B'},
      {"/list/all/apis", 'G'}, {"/b", 'G'}, {"/c", 'G'}, {"/source", 'B'}, {"/sink", 'B'},
  };
  const std::map<std::string, char> kind_methods = {{"action", 'P'}, {"query", 'G'}, {"option", 'B'}};
  for (const auto& [key, route] : am_route_map) {
    SCOPED_TRACE(key);
    const std::string kind = kind_of(key);
    // at() throws for a path missing from the table, so a new route under "other" fails this test
    // until its methods are entered above.
    const char want = kind == "other" ? other_methods.at(route.name) : kind_methods.at(kind);
    // Each check excludes only the opposite letter, so 'B' demands both handlers, 'G' get alone
    // and 'P' post alone.
    EXPECT_EQ(route.get_handler.has_value(), want != 'P');
    EXPECT_EQ(route.post_handler.has_value(), want != 'G');
  }
}

TEST(am_route_map, ASecondBuildLeavesTheSameRoutes) {
  fresh_map();
  std::map<std::string, std::pair<bool, bool>> first;
  // Records which handlers are present for each key; comparing the two maps then covers the set of
  // keys as well. It does not tell whether a handler was exchanged for another of the same method.
  for (const auto& [key, route] : am_route_map) first[key] = {route.get_handler.has_value(), route.post_handler.has_value()};
  // Built again without clearing, so each key meets an entry that is already there.
  am_build_route_map();
  std::map<std::string, std::pair<bool, bool>> second;
  for (const auto& [key, route] : am_route_map) second[key] = {route.get_handler.has_value(), route.post_handler.has_value()};
  EXPECT_EQ(second, first);
}

TEST(am_fill_route_map, ALaterEntryReplacesTheEarlierWhole) {
  am_route_map.clear();
  std::vector<std::string> called;
  auto handler = [&](const std::string& tag) {
    // The tag is copied into the handler, since the parameter is gone when the handler runs;
    // called is held by reference and outlives the calls made here.
    return route_handler([&called, tag](am_response*, am_request*) { called.push_back(tag); });
  };
  am_fill_route_map("/p", {{"/x", handler("first get"), handler("first post")}, {"/y", handler("y"), std::nullopt}});
  am_fill_route_map("/p", {{"/x", std::nullopt, handler("second post")}});
  ASSERT_EQ(am_route_map.size(), 2u);
  const api_route_t& x = am_route_map.at("/p/x");
  // The second fill gave no get handler for /x, and the first one's must not survive: entries are
  // replaced, not merged method by method.
  EXPECT_FALSE(x.get_handler.has_value());
  ASSERT_TRUE(x.post_handler.has_value());
  (*x.post_handler)(nullptr, nullptr);
  EXPECT_EQ(called, std::vector<std::string>{"second post"});
  // A key absent from the second fill keeps its entry.
  EXPECT_TRUE(am_route_map.at("/p/y").get_handler.has_value());
}

TEST(am_route_lists, OptionRoutesFollowTheirLines) {
  const auto names = names_of(build_option_routes());
  ASSERT_EQ(names.size(), 128u);
  EXPECT_EQ(names.front(), "/auto_skip_failed_socket");
  EXPECT_EQ(names[69], "/machine_speed");
  EXPECT_EQ(names[70], "/motion_pp_pick_stable_time_at_correction");
  EXPECT_EQ(names.back(), "/machine_io_model");
  const std::map<std::string, int> lines = {
      {"auto_skip_failed_socket", 1}, {"tray_as_trash", 14},   {"z_limit_tray", 42},
      {"machine_speed", 70},          {"motion_pp_pick_stable_time_at_correction", 72},
      {"vision_scenario_cpk_mark_et", 104}, {"rally_point_ord", 127}, {"machine_io_label", 129},
      {"machine_io_model", 130},
      // The rows without a text setter are not served.
      {"automatic_global_device_max_fail_in_row", -1}, {"automatic_clean_cut", -1},
      {"automatic_use_gateguard", -1}, {"io_trashtray_width", -1}, {"io_trashtray_height", -1},
      {"motion_move_cfg_axis_r", -1}, {"reelout_check_skip", -1}, {"skip_ready_check", -1},
  };
  // For the names listed, a line of -1 goes with a missing text setter and a positive line with a
  // present one.
  for (const auto& [name, line] : lines) {
    const option_desc* d = options_find(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->route, line) << name;
    EXPECT_EQ(d->has_set_s, line > 0) << name;
  }
  // Every served row in line order, no line twice, 71 and 128 unused.
  std::set<int> used;
  // Starting from 0 with a strict comparison makes the first line at least 1 and rules out
  // duplicates as well as disorder.
  int last = 0;
  for (const option_desc* d : options_route_order()) {
    EXPECT_GT(d->route, last) << d->name;
    last = d->route;
    used.insert(d->route);
  }
  EXPECT_EQ(used.size(), 128u);
  EXPECT_FALSE(used.count(71) || used.count(128));
  EXPECT_EQ(*used.rbegin(), 130);
}

TEST(am_route_lists, ActionRoutesInListOrder) {
  const auto names = names_of(build_action_routes());
  ASSERT_EQ(names.size(), 82u);
  EXPECT_EQ(names.front(), "/machine_connect");
  EXPECT_EQ(names[2], "/brave_start");
  EXPECT_EQ(names[25], "/air_is_ready");
  EXPECT_EQ(names.back(), "/vision_train");
  const auto& rows = def_action_api_rows();
  ASSERT_EQ(rows.size(), 82u);
  // Ties the row table to the built routes position by position; a row's name lacks the leading
  // slash that the route's has. The size checks before it keep both indexes in range.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ("/" + rows[i].name, names[i]);
}

TEST(am_route_lists, QueryRoutesOnTheirLines) {
  const auto names = names_of(build_query_routes());
  ASSERT_EQ(names.size(), 63u);
  const std::map<std::string, int> lines = {
      {"bnw_stop", 2},          {"statistics_hours", 26}, {"statistics_jobs", 29},
      {"statistics_info", 38},  {"statistics_job_info", 41}, {"io_label", 65},
      {"slot_mark_bad", 67},    {"slot_is_bad", 68},      {"process_info", 69},
  };
  const auto& rows = def_query_api_rows();
  ASSERT_EQ(rows.size(), 63u);
  std::set<int> used;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ("/" + rows[i].name, names[i]);
    used.insert(rows[i].line);
    // Only the names in the table above have their exact line checked; the other rows are covered
    // by the set of used lines.
    if (auto it = lines.find(rows[i].name); it != lines.end()) EXPECT_EQ(rows[i].line, it->second) << rows[i].name;
  }
  // Lines 2 to 69 but for the six that hold no route.
  for (int line : {1, 27, 28, 39, 40, 66}) EXPECT_FALSE(used.count(line)) << line;
  EXPECT_EQ(used.size(), 63u);
  EXPECT_EQ(*used.rbegin(), 69);
}
