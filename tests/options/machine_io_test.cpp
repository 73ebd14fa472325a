// The media mode: its dotted keys per label and, while a project is open, per device and
// per device and site; the setter's validity test; reads in canonical form.
#include <json/reader.h>

#include "options/options.h"
#include "options_test_util.h"
#include "records/project.h"

using namespace options_test;
using strings = std::vector<std::string>;

namespace {

// Makes a project with these details the current one. The info text is pasted into the request as
// it stands and so must be a complete JSON object; the name is assigned afterwards and needs no
// escaping.
void open_project(const std::string& name, const std::string& info) {
  Json::Value request;
  Json::Reader().parse(R"({"qty": 1, "info": )" + info + "}", request);
  request["name"] = name;
  project_new(request);
}

// Keys of the media mode in the order they were written.
strings io_writes(const env& e) {
  e.rows_like("io.%");
  return e.column("SELECT name FROM history WHERE name LIKE 'io.%' ORDER BY rowid;");
}

}  // namespace

// The nine texts pair Tray, TapeIn or TubeIn with Tray, TapeOut or TubeOut. The bad ones cover
// case, a missing half, an unknown half, swapped directions and a trailing blank.
TEST(machine_io, refuses_anything_but_the_nine_mode_texts) {
  env e;
  for (const char* bad : {"tray-to-tray", "", "Tray", "TapeIn", "Foo-to-Bar", "TapeOut-to-TapeIn", "Tray-to-Tray "}) {
    thrown_any x = catch_any([&] { options_set_machine_io_s(bad); });
    EXPECT_EQ(x.code, BE_GENERIC) << bad;
    EXPECT_EQ(x.text, "Not a valid io string.") << bad;
    EXPECT_THROW(options_set_machine_io(bad), botex) << bad;
  }
  // Neither setter may write a key before its check has passed.
  EXPECT_TRUE(e.rows_like("io.%").empty());
  EXPECT_EQ(options_get_machine_io(), "Tray-to-Tray");
}

TEST(machine_io, without_a_project_only_the_label_key) {
  env e;
  options_set_machine_io("TapeIn-to-Tray");
  EXPECT_EQ(e.rows_like("io.%"), strings{"io.S1.io"});
  EXPECT_EQ(options_get_machine_io(), "TapeIn-to-Tray");
  EXPECT_EQ(options_get_machine_io_s(), "TapeIn-to-Tray");
  options_set_machine_io_label("S.2");  // dots leave the key
  options_set_machine_io("TubeIn-to-TapeOut");
  EXPECT_EQ(e.rows_like("io.%"), (strings{"io.S1.io", "io.S2.io"}));
  // Erases the key of the current label, S2. S2 then reads the default although S1 still has a
  // mode: unlike per-layout options, the media mode has no layout-wide key to fall back to.
  options_reset_machine_io();
  EXPECT_EQ(e.rows_like("io.%"), strings{"io.S1.io"});
  EXPECT_EQ(options_get_machine_io(), "Tray-to-Tray");
  options_set_machine_io_label("S1");
  EXPECT_EQ(options_get_machine_io(), "TapeIn-to-Tray");
}

TEST(machine_io, with_a_project_the_device_and_site_keys_first) {
  env e;
  db_s_init();
  open_project("p-d7", R"({"device": "D7", "sid": "2"})");
  options_set_machine_io_s("TubeIn-to-TubeOut");
  EXPECT_EQ(io_writes(e), (strings{"io.S1.D7.io", "io.S1.D7.2.io", "io.S1.io"}));
  EXPECT_EQ(options_get_machine_io(), "TubeIn-to-TubeOut");

  // Another device, nothing stored for it: the label's mode.
  open_project("p-e", R"({"device": "E", "sid": "1"})");
  EXPECT_EQ(options_get_machine_io(), "TubeIn-to-TubeOut");
  // Also overwrites the label key, so the older TubeIn-to-TubeOut read below can come just from
  // the D7 keys.
  options_set_machine_io("TapeIn-to-TapeOut");
  open_project("p-d7", R"({"device": "D7", "sid": "2"})");
  EXPECT_EQ(options_get_machine_io(), "TubeIn-to-TubeOut");  // the most specific key wins

  // Clears the three keys that a set would write for the open project; the keys of device E stay.
  options_reset_machine_io();
  EXPECT_EQ(e.rows_like("io.%"), (strings{"io.S1.E.1.io", "io.S1.E.io"}));
  EXPECT_EQ(options_get_machine_io(), "Tray-to-Tray");
}

TEST(machine_io, a_project_without_device_leaves_an_empty_part) {
  env e;
  db_s_init();
  // A numeric sid works like a text one, and dots are dropped from the device: D.7.x becomes D7x.
  open_project("p-x", R"({"sid": 2, "device": "D.7.x"})");
  options_set_machine_io("TapeIn-to-Tray");
  open_project("p-y", R"({"sid": "3"})");
  options_set_machine_io("TubeIn-to-Tray");
  EXPECT_EQ(e.rows_like("io.%"), (strings{"io.S1..3.io", "io.S1..io", "io.S1.D7x.2.io", "io.S1.D7x.io", "io.S1.io"}));
}

// Each half that is not recognised reads as Tray, while a valid half is kept.
TEST(machine_io, a_stored_text_reads_in_canonical_form) {
  env e;
  e.write_row("io.S1.io", "'TapeIn-to-Bar'");
  e.write_row("io.S2.io", "'garbage'");
  EXPECT_EQ(options_get_machine_io(), "TapeIn-to-Tray");
  options_set_machine_io_label("S2");
  EXPECT_EQ(options_get_machine_io(), "Tray-to-Tray");
}
