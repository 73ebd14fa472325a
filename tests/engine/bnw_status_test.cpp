// The engine's status snapshot: the device status words, sockets empty and holding a chip,
// trays with their counts, tapes and tubes with their cells, the records only while open, and
// whether a mode runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_everest.h"
#include "engine/engine_test_util.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/session.h"
#include "support/gate.h"

namespace {

// Json objects compare by member names and values, so a literal may list its keys in another order
// than the snapshot does.
Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

}  // namespace

TEST(BnwStatus, DevicesAndTheirSockets) {
  engine_test::engine_machine machine;
  const auto a1 = ka_devices().at("A1");
  struct row {
    int status;
    const char* text;
  };
  // The codes 0 to 3 each have a word; 4 and -1 lie just past either end of that range, and both
  // must read "N/A".
  for (const row& r : {row{0, "Bad"}, row{1, "Running"}, row{2, "Ready"}, row{3, "Done"}, row{4, "N/A"}, row{-1, "N/A"}}) {
    a1->SetDeviceStatus(r.status);
    EXPECT_EQ(bnw_status_json()["A1"]["status"], r.text) << r.status;
  }
  const auto m1 = a1->GetSlotMap().at("M1");
  const auto m2 = a1->GetSlotMap().at("M2");
  CParcel parcel;
  // M2 differs from M1 only by this parcel: with it loaded, active turns true, last_result goes
  // from -1 to 0 and a payload with code 0 appears.
  parcel.set_status_code(0);
  m2->Load(parcel.id());
  const Json::Value s = bnw_status_json();
  EXPECT_EQ(s["A1"]["M1"], parse(R"({"active": false, "used": true, "pass": 0, "fail": 0, "fail_in_row": 0,
                                     "last_result": -1})"));
  Json::Value expected = parse(R"({"active": true, "used": true, "pass": 0, "fail": 0, "fail_in_row": 0,
                                   "last_result": 0, "payload": {"code": 0}})");
  // The id is known only at run time, so it can't stand in the literal. It goes in as a signed
  // integer because jsoncpp equality also compares the value type.
  expected["payload"]["id"] = Json::Int64(parcel.id());
  EXPECT_EQ(s["A1"]["M2"], expected);
  EXPECT_TRUE(s["A1"]["used"].asBool());
  std::vector<std::string> sites;
  // Devices are looked up by KioTag in the snapshot; the map's own key only labels a failure.
  for (const auto& [site, d] : ka_devices()) EXPECT_TRUE(s.isMember(d->KioTag())) << site;
  for (const auto& n : ka_nozzles())
    EXPECT_EQ(s[n->GetSlotName()], parse(R"({"active": false, "used": true})")) << n->GetSlotName();
}

TEST(BnwStatus, MediaAndRecords) {
  engine_test::engine_machine machine({"Tray-to-Tray"});
  Json::Value s = bnw_status_json();
  const auto tray = ka_tray();
  ASSERT_TRUE(tray);
  const Json::Value t = s[tray->KioTag()];
  EXPECT_EQ(t["row"], tray->Row());
  EXPECT_EQ(t["col"], tray->Col());
  EXPECT_EQ(t["remnant"], tray->Remnant());
  EXPECT_EQ(t["unoccupied"], tray->Unoccupied());
  EXPECT_EQ(t["use_iocap"], false);
  // jsoncpp returns member names sorted, hence the alphabetical list. Comparing the whole list
  // also catches an extra key.
  EXPECT_EQ(t.getMemberNames(), (std::vector<std::string>{"col", "iocap", "remnant", "row", "unoccupied", "use_iocap", "used"}));
  for (const auto& ng : ka_trashtrays()) EXPECT_TRUE(s[ng->KioTag()].isMember("row")) << ng->KioTag();
  for (const char* absent : {"job", "project", "session"}) EXPECT_FALSE(s.isMember(absent)) << absent;
  EXPECT_EQ(s["status"], false);

  machine.rebuild({"TubeIn-to-TubeOut"});
  // The snapshot is a value, so it must be taken again after each change to the machine or the
  // records.
  s = bnw_status_json();
  const auto in = ka_tubein();
  const auto out = ka_tubeout();
  ASSERT_TRUE(in && out);
  for (const auto& [name, c] : in->GetSlotMap()) {
    // Indexing a non-const Json value adds a null for a missing name, and a null has no members.
    // The check for "out" below would therefore pass on a missing cell; this one would not.
    EXPECT_TRUE(s[in->KioTag()][name].isMember("active")) << name;
    EXPECT_FALSE(s[in->KioTag()][name].isMember("out")) << name;
  }
  for (const auto& [name, c] : out->GetSlotMap()) EXPECT_EQ(s[out->KioTag()][name]["out"], 0) << name;
  EXPECT_FALSE(s.isMember("TapeIn1"));

  Json::Value request = parse(R"({"name": "p", "info": {"adapter:0": "A"}, "qty": 5})");
  project_new(request);
  s = bnw_status_json();
  EXPECT_EQ(s["project"]["info"], request["info"]);
  // A plain quantity of 5 comes back as an object with its ctrl count at 0.
  EXPECT_EQ(s["project"]["qty"], parse(R"({"qty": 5, "ctrl": 0})"));
  EXPECT_TRUE(s["project"]["rowid"].isIntegral());
  EXPECT_FALSE(s.isMember("job"));
}

TEST(BnwStatus, StatusIsTrueWhileAModeRuns) {
  engine_test::engine_machine machine;
  // The gate holds the mode inside its function, so the true status can't be missed by the mode
  // ending early. It must be opened before the release for that function to return.
  gate g;
  ASSERT_TRUE(engine_test::start("test", [&] { g.wait(); }));
  EXPECT_EQ(bnw_status_json()["status"], true);
  g.open();
  bnw_release();
  EXPECT_EQ(bnw_status_json()["status"], false);
  // A mode that ends by throwing must also leave the status false.
  ASSERT_TRUE(engine_test::start("test", [] { BOTEX_THROW(BE_GENERIC, botex_info_json("failed")); }));
  bnw_release();
  EXPECT_EQ(bnw_status_json()["status"], false);
}
