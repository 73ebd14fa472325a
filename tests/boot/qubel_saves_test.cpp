// What the machine's release and a reset leave for the next start: a reset empties the sockets
// and nozzles, readies the devices and rewinds the trays, and a quit after it keeps that, so
// the next start of the program finds the machine as the operator left it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <json/value.h>

#include "boot/lua_registrations.h"
#include "boot/qubel.h"
#include "brellund_fixture.h"
#include "core/json_utils.h"
#include "core/paths.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio_manual_tray.h"
#include "records/parcel.h"
#include "records/production_state.h"
#include "records/db_s.h"
#include "support/json_text.h"
#include "support/lua_test_util.h"
#include "support/process.h"
#include "support/sqlite_rows.h"

namespace qubel_saves_test {

// The machine as a start finds it: each device's status, the chips held in sockets and on
// nozzles, the main tray's cursors.
Json::Value machine_state() {
  Json::Value state(Json::objectValue);
  Json::Value& held = state["held"] = Json::Value(Json::arrayValue);
  for (const auto& [site, device] : ka_devices()) {
    state["status"][site] = device->GetDeviceStatus();
    for (const auto& [name, socket] : device->GetSlotMap())
      if (socket->Payload()) held.append(site + "$" + name);
  }
  for (const auto& nozzle : ka_nozzles())
    if (nozzle->Payload()) held.append(nozzle->name());
  state["tray"]["pick"] = Json::Int64(ka_tray()->pick_next_get());
  state["tray"]["place"] = Json::Int64(ka_tray()->place_next_get());
  return state;
}

struct released_machine : boot_test::machine_home {
  ~released_machine() { qubel_uninit_pair(); }
};

// Not a test of its own: the next start in the home of the test below, printing what it found.
TEST(QubelSaves, DISABLED_NextStart) {
  released_machine home;
  qubel_init();
  std::printf("state %s\n", json_compact(machine_state()).c_str());
}

TEST(QubelSaves, AResetThenAQuitIsWhatTheNextStartFinds) {
  released_machine home;
  const boost::filesystem::path root = path_work().parent_path().parent_path();
  qubel_init();
  // What a paused run leaves: a device still programming with a chip in a socket, a chip on a
  // nozzle, the tray part way; its end saved them.
  const auto [site, device] = *ka_devices().begin();
  device->SetDeviceStatus(DEVICE_RUNNING);
  device->GetSlotMap().begin()->second->Load(CParcel().id());
  ka_nozzles().front()->Load(CParcel().id());
  ka_tray()->pick_next_set(7);
  ka_tray()->place_next_set(3);
  production_state_save();
  const Json::Value left = machine_state();
  ASSERT_EQ(left["held"].size(), 2u);

  // The operator takes the chips out, resets and quits.
  ASSERT_TRUE(bnw_reset());
  const Json::Value reset = machine_state();
  EXPECT_EQ(reset["held"].size(), 0u);
  qubel_uninit_pair();

  const auto next = child_test("QubelSaves.DISABLED_NextStart", root, "next-start");
  ASSERT_EQ(next->wait_exit(), 0) << next->err();
  const std::string out = next->out();
  const auto at = out.find("state ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(json_compact(parse_json(out.substr(at + 6, out.find('\n', at) - at - 6))), json_compact(reset));
  EXPECT_EQ(reset["status"][site].asInt(), DEVICE_READY);
  EXPECT_EQ(reset["tray"]["pick"].asInt64(), 0);
}

// A chip a start script takes gets an id after every stored parcel, and the rows an earlier
// run stored stay as they were when the chip is written.
TEST(QubelSaves, AChipTakenWhileTheStartScriptsRunFollowsTheStoredParcels) {
  released_machine home;
  // The scripts' globals, as the program's boot installs them.
  lua_registrations_install();
  qubel_init();
  const boost::filesystem::path records = path_work() / "sessions8.db";
  const char* earlier = "SELECT rowid, source, place_at, sink FROM parcel WHERE rowid < 2 ORDER BY rowid";
  sqlite_rows(db_s_handle(), "INSERT INTO parcel(rowid, code, source, place_at, sink, sid) VALUES "
                             "(0, 0, 'Tray$1', '2024-01-01 00:00:00', 'Tray$9', 1), "
                             "(1, 3, 'Tray$2', '2024-01-01 00:00:01', 'Trash1$1', 1);");
  const sqlite_rows_t stored = sqlite_rows(db_s_handle(), earlier);
  qubel_uninit_pair();

  boost::filesystem::create_directories(machine_script_path().parent_path());
  std::ofstream(machine_script_path().string())
      << "early = Parcel.new()\nearly:set_in_cell('TapeIn1$1')\nearly_id = early:id()\n";
  qubel_init();
  EXPECT_EQ(lua_test::eval("early_id"), "2");
  qubel_uninit_pair();

  EXPECT_EQ(sqlite_rows(records, earlier), stored);
  EXPECT_EQ(sqlite_rows(records, "SELECT source FROM parcel WHERE rowid >= 2"), (sqlite_rows_t{{"TapeIn1$1"}}));
}

}  // namespace qubel_saves_test
