// The reel-out check station (kind "reelout", plain TCP): the machine keeps one connection
// open; each segment it sends is one request, answered by the next scripted reply, else by
// what a station that saw a good pocket says.
#include "peer_sim.h"

namespace peersim {

namespace {

class reelout_module : public peer_module {
 public:
  std::string kind() const override { return "reelout"; }
  bool plain_tcp() const override { return true; }

  // "connect" for a new connection, "check" for a request.
  std::string route(const request& r) const override { return r.method == tcp_connect_method ? "connect" : "check"; }

  answer default_answer(const request& r) const override {
    answer a;
    if (route(r) == "check") a.body = "{id:1,status=ok}\r\n";
    return a;
  }
};

}  // namespace

std::unique_ptr<peer_module> make_reelout_module() { return std::make_unique<reelout_module>(); }

}  // namespace peersim
