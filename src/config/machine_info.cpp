/*
 * Gathers the configured vendor, the model and one produced-by text, which fills three fields,
 * into a JSON object, also offered as compact text.
 */
#include "config/machine_info.h"

#include "config/config.h"
#include "core/json_utils.h"
#include "core/machine_id.h"

std::string machine_vendor() { return conf_vendor(); }

Json::Value machine_info_json() {
  Json::Value info;
  info["model"] = machine_model();
  info["manufacturer"] = machine_vendor();
  const std::string produced_by = machine_produced_by();
  info["date"] = produced_by;
  info["by"] = produced_by;
  info["distributor"] = produced_by;
  return info;
}

std::string machine_info_s() { return json_compact(machine_info_json()); }
