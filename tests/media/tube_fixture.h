#pragma once
// Shared by the tube media tests: the model's configuration in place with a real card
// (so the waits are real), and tube media with their cells built from the options.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "media_fixture.h"
#include "options/options.h"
#include "records/running.h"

namespace media_test {

class tube : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    machine_conf.comizoa_mounted = "real";
  }

  std::shared_ptr<CTubeIn> make_in(int cells) {
    options_set_io_tubein_cell_number(cells);
    auto in = std::make_shared<CTubeIn>("TubeIn1", "TubeIn1");
    in->conf_load();
    return in;
  }
  std::shared_ptr<CTubeOut> make_out(int cells) {
    options_set_io_tubeout_cell_number(cells);
    auto out = std::make_shared<CTubeOut>("TubeOut1", "TubeOut1");
    out->conf_load();
    return out;
  }
};

inline std::shared_ptr<CSlot> cell(CKio& kio, int n) { return kio.GetSlotMap().at("Cell" + std::to_string(n)); }

// Takes the cells out of use (the stored mark and the cached one).
inline void unuse(CKio& kio, const std::vector<int>& cells) {
  for (int n : cells) {
    cell(kio, n)->Use(false);
    cell(kio, n)->Sync_Used();
  }
}

// Writes a value the option setter would refuse, under the option's key of the current label.
inline void store_out_of_range(const std::string& option, int value) {
  settings_put_int(options_io_key(option, options_get_machine_io_label()), value);
}

// Runs fn on a thread of its own and tells whether it ended within the poll's bound. A
// thread that ended is joined, so nothing it holds outlives the test; one that did not is
// left to finish.
template <class F>
bool ends(F fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread runner([fn, done] {
    fn();
    *done = true;
  });
  const bool ended = eventually([&] { return done->load(); });
  if (ended)
    runner.join();
  else
    runner.detach();
  return ended;
}

}  // namespace media_test
