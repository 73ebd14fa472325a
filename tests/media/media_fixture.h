#pragma once
// Shared by the media tests: a fresh work folder with the settings and records databases
// open, a test medium that records what its slots tell it, a recorder of any part's
// events, and a catcher of the botex an operation raises.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/settings_db.h"
#include "core/back_end.h"
#include "core/botex.h"
#include "core/ka_point.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "media/kio.h"
#include "records/db_s.h"
#include "records/parcel.h"
#include "support/expect.h"
#include "support/test_env.h"

namespace media_test {

// A work folder of its own with both databases open; parcel ids start after the stored ones.
class media_env {
 public:
  explicit media_env(const std::string& model = "tq05a") : home_(model) {
    paths_setup();
    db_settings_init();
    db_s_init();
    parcel_init_next_id();
  }
  ~media_env() {
    db_s_uninit();
    db_settings_close();
  }
  boost::filesystem::path records_file() const { return path_work() / "sessions8.db"; }

 private:
  test_home home_;
};

class media : public ::testing::Test {
 protected:
  media_env env;
};

// The model's configuration defaults in place, as the boot's load would leave them; tests
// change single keys by writing machine_conf afterwards.
inline void use_model_conf() { machine_conf = conf_set_defaults().at(machine_code()); }

template <typename T>
struct event_t {
  T code;
  int64_t value;
  std::string text;
  bool operator==(const event_t&) const = default;
};

template <typename T>
void PrintTo(const event_t<T>& e, std::ostream* os) {
  *os << "{" << static_cast<int64_t>(e.code) << ", " << e.value << ", \"" << e.text << "\"}";
}

// Every event raised on a part while the log lives, from any thread.
template <typename T>
class event_log {
 public:
  explicit event_log(CBackEnd<T>& part)
      : conn_(part.sig.connect([this](sig_s<T> e) {
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back({e.code, e.value, e.text});
        })) {}
  std::vector<event_t<T>> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<T> codes() const {
    std::vector<T> out;
    for (const auto& e : events()) out.push_back(e.code);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<event_t<T>> events_;
  boost::signals2::scoped_connection conn_;  // last: disconnected before the list goes
};

// A medium with its name, its tag and as many generic cells as `cells` says. It records
// every call its slots make of sig_slot_update (from any thread), every description
// posted to it, and every event it raises.
class test_kio : public CKio {
 public:
  struct update {
    std::string slot;
    SLOT_SIG code;
    bool operator==(const update&) const = default;
  };

  static std::shared_ptr<test_kio> make(const std::string& tag, const std::string& name = "TestKio") {
    return std::make_shared<test_kio>(name, tag);
  }
  test_kio(const std::string& name, const std::string& tag) : CKio(name, tag), events(*this) {}

  void sig_slot_update(const std::string& slot_name, SLOT_SIG code) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      updates_.push_back({slot_name, code});
    }
    CKio::sig_slot_update(slot_name, code);
  }

  int GetCellNo() override { return cells; }

  void post(const std::string& js) override {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.push_back(js);
  }

  std::vector<update> updates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }
  std::vector<std::string> posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  void clear() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      updates_.clear();
      posts_.clear();
    }
    events.clear();
  }

  std::atomic<int> cells{0};
  event_log<KIO_SIG> events;

 private:
  mutable std::mutex mutex_;
  std::vector<update> updates_;
  std::vector<std::string> posts_;
};

inline void PrintTo(const test_kio::update& u, std::ostream* os) { *os << "{" << u.slot << ", " << u.code << "}"; }

// A position as it is stored: "%.3f %.3f %.3f".
inline std::string position_of(const ka_point_t& p) {
  char text[128];
  std::snprintf(text, sizeof text, "%.3f %.3f %.3f", p.x(), p.y(), p.z());
  return text;
}

// A new parcel (status -1) loaded into the holder.
template <typename Slot>
int64_t load_new_parcel(Slot& slot) {
  const int64_t id = CParcel().id();
  slot.Load(id);
  return id;
}

}  // namespace media_test
