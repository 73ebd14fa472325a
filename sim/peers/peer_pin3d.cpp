// The 3-D pin checker (kind "pin3d", plain TCP): the machine connects for each check and sends
// "3D"; the checker answers with the next scripted reply, else with a pass. Anything else it
// receives gets no reply.
#include "peer_sim.h"

namespace peersim {

namespace {

class pin3d_module : public peer_module {
 public:
  std::string kind() const override { return "pin3d"; }
  bool plain_tcp() const override { return true; }

  // "connect" for a new connection, "check" for "3D", "other" for anything else.
  std::string route(const request& r) const override {
    if (r.method == tcp_connect_method) return "connect";
    return r.body == "3D" ? "check" : "other";
  }

  answer default_answer(const request& r) const override {
    answer a;
    if (route(r) == "check") a.body = "#OK\r\n";
    return a;
  }
};

}  // namespace

std::unique_ptr<peer_module> make_pin3d_module() { return std::make_unique<pin3d_module>(); }

}  // namespace peersim
