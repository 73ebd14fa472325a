#include "options/options_json.h"

#include <charconv>

#include "config/config.h"
#include "config/machine_info.h"
#include "options/options_catalogue.h"
#include "options/options_signal.h"

std::string options_json_text(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue:
      return std::string();
    case Json::intValue:
      return std::to_string(v.asLargestInt());
    case Json::uintValue:
      return std::to_string(v.asLargestUInt());
    case Json::realValue: {
      // Plain decimal that reads back as the same number: 2.9 stays "2.9", and 1e21
      // becomes all its digits, so an integer conversion refuses it as out of range instead
      // of reading the "1" before an exponent.
      char buf[512];  // the longest, the smallest subnormal, is some 330 characters
      const auto end = std::to_chars(buf, buf + sizeof buf, v.asDouble(), std::chars_format::fixed).ptr;
      return std::string(buf, end);
    }
    case Json::booleanValue:
      return v.asBool() ? "true" : "false";
    case Json::stringValue:
      return v.asString();
    default:
      return v.asString();  // arrays and objects: the library's type error
  }
}

Json::Value options_to_json() {
  Json::Value out;
  out["machine_info"] = machine_info_json();
  out["config"] = conf_to_json();
  out["correction_site_mounted"] = false;
  for (const option_desc* d : options_snapshot_order()) out[d->name] = d->get_s();
  return out;
}

void options_from_json(const Json::Value& values) {
  for (const option_desc* d : options_apply_order()) {
    // find() does not insert, and refuses anything but an object or null.
    const std::string name = d->name;
    const Json::Value* v = values.find(name.data(), name.data() + name.size());
    if (!v || v->isNull()) continue;
    const std::string text = options_json_text(*v);
    if (text.empty() && d->scope != option_scope::mode) continue;
    d->set_value_s(text);
  }
  options_changed(std::vector<std::string>{"automatic_vision", "automatic_device"});
}

Json::Value options_with_json(const Json::Value& names) {
  Json::Value out;
  const auto force = conf_force_job_qty();
  if (force > 0) out["force_job_qty"] = static_cast<Json::Int64>(force);
  // Indexed rather than iterated: an object with members fails on its first element, and
  // scalars hold none.
  const Json::ArrayIndex n = names.size();
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const std::string name = options_json_text(names[i]);
    if (name == "config") {
      out["config"] = conf_to_json();
    } else if (name == "machine_info") {
      out["machine_info"] = machine_info_json();
    } else if (const option_desc* d = options_find(name); d && d->snapshot >= 0) {
      out[d->name] = d->get_s();
    }
  }
  return out;
}
