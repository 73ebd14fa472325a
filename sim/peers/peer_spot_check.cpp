// The factory system's spot-check service: every target answers {"result":"OK"} unless a
// script says otherwise. Routes are paths without the query, so a script can send one path to
// another through a Location header and leave the other to answer by default.
#include <json/value.h>

#include "peer_sim.h"

namespace peersim {

namespace {

class spot_check_module : public peer_module {
 public:
  std::string kind() const override { return "spot_check"; }

  std::string route(const request& r) const override { return r.target.substr(0, r.target.find('?')); }

  answer default_answer(const request&) const override {
    Json::Value body(Json::objectValue);
    body["result"] = "OK";
    return json_answer(200, body);
  }
};

}  // namespace

std::unique_ptr<peer_module> make_spot_check_module() { return std::make_unique<spot_check_module>(); }

}  // namespace peersim
