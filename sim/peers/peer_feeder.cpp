// The remote tape feeder controller: it steps a reel on "g?step=<n>" (input) or
// "go?step=<n>" (output) and says "yes" to "good". It answers by the last segment of the path,
// whatever base path the machine's configured address carries.
#include "peer_sim.h"

namespace peersim {

namespace {

class feeder_module : public peer_module {
 public:
  std::string kind() const override { return "feeder"; }

  std::string route(const request& r) const override {
    std::string path = r.target.substr(0, r.target.find('?'));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  answer default_answer(const request& r) const override {
    answer a;
    const std::string name = route(r);
    if (name == "g" || name == "go") return a;
    if (name == "good") {
      a.body = "yes";
      return a;
    }
    a.status = 404;
    a.body = "not found";
    return a;
  }
};

}  // namespace

std::unique_ptr<peer_module> make_feeder_module() { return std::make_unique<feeder_module>(); }

}  // namespace peersim
