#pragma once
// A machine of a given model with its configuration defaults, the card library stand-in
// loaded through the real binding, and the card's journal as call texts.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <json/value.h>

#include "config/config.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "support/cmm/sim_card.h"
#include "support/test_env.h"

namespace motioninit_test {

// One journal argument: integers bare, reals always with a point or exponent, null pointers
// "null", arrays the card read "[a,b,...]".
inline std::string arg_text(const Json::Value& a) {
  if (a.isNull()) return "null";
  if (a.isString()) return a.asString();
  if (a.isArray()) {
    std::string text = "[";
    for (Json::ArrayIndex i = 0; i < a.size(); ++i) text += (i ? "," : "") + arg_text(a[i]);
    return text + "]";
  }
  if (a.type() == Json::realValue) {
    std::string d = fmt::format("{}", a.asDouble());
    if (d.find_first_of(".e") == std::string::npos) d += ".0";
    return d;
  }
  return std::to_string(a.asInt64());
}

// "name(a,b,...)", each argument as arg_text writes it.
inline std::string call_text(const Json::Value& record) {
  std::string text = record["fn"].asString() + "(";
  bool first = true;
  for (const auto& a : record["args"]) {
    if (!first) text += ",";
    first = false;
    text += arg_text(a);
  }
  return text + ")";
}

// The card's whole journal since the last clear, as call texts.
inline std::vector<std::string> journal_calls() {
  std::vector<std::string> out;
  const Json::Value reply = card_control_text(R"({"op":"journal"})");
  for (const auto& r : reply["journal"]) out.push_back(call_text(r));
  return out;
}

inline void journal_clear() { card_control_text(R"({"op":"journal_clear"})"); }

// The model's configuration defaults in place, as the boot's load would leave them.
inline void use_model_defaults() { machine_conf = conf_set_defaults().at(machine_code()); }

struct machine_home {
  test_home home;
  explicit machine_home(const std::string& model) : home(model) {
    paths_setup();
    use_model_defaults();
  }
};

}  // namespace motioninit_test
