// The UPS monitoring software's web page: the supply's state as JSON on one path; every other
// target is not found. Routes are paths without the query; the request log counts the polls.
#include <json/value.h>

#include "peer_sim.h"

namespace peersim {

const char* const ups_monitor_page = "/ViewPower/workstatus/reqMonitorData";

answer ups_page_answer(const std::string& volts) {
  Json::Value body(Json::objectValue);
  body["workInfo"]["inputVoltage"] = volts;
  return json_answer(200, body);
}

namespace {

class ups_module : public peer_module {
 public:
  std::string kind() const override { return "ups"; }

  std::string route(const request& r) const override { return r.target.substr(0, r.target.find('?')); }

  answer default_answer(const request& r) const override {
    if (route(r) != ups_monitor_page) return text_answer(404, "not found");
    return ups_page_answer("230.5");
  }
};

}  // namespace

std::unique_ptr<peer_module> make_ups_module() { return std::make_unique<ups_module>(); }

}  // namespace peersim
