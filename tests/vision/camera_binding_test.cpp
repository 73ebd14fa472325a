// Binding the two camera libraries by name: what is bound after a good load, a library without
// one export, a missing file, a second load and the unload, over both bindings.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include <boost/dll/shared_library.hpp>

#include "core/botex.h"
#include "support/camera/camera_libraries.h"
#include "support/log_capture.h"
#include "vision/api_hv1351.h"
#include "vision/api_mercurius.h"

namespace {

struct binding {
  const char* label;
  const char* dll;  // the name the error texts carry
  int count;
  bool (*load)();
  void (*unload)();
  bool (*load_library)(const std::string&);
  const char* (*name)(int);
  bool (*bound)(int);
  camera_library& (*library)();
  const char* missing_export_file;
  int missing_id;  // the function the variant leaves out
  Json::Value (*control)(const std::string&, bool);
  // Asks the library, through the bound functions, how many devices it has.
  int (*device_count)();
  // Calls one function from the start of the list, for no effect.
  void (*call_one)();
};

int hv_count() {
  int32_t n = -1;
  EXPECT_EQ(HVGetDeviceTotal(&n), 0);
  return n;
}

int gx_count() {
  EXPECT_EQ(GXInitLib(), 0);
  uint32_t n = 0;
  EXPECT_EQ(GXUpdateDeviceList(&n, 1000), 0);
  return static_cast<int>(n);
}

const binding kBindings[] = {
    {"hv", "HVDAILT.DLL", 27, api_hv1351_load, api_hv1351_unload, api_hv1351_load_library, hv_entry_name,
     hv_entry_bound, []() -> auto& { return api_hv1351_library; }, HV_MISSING_EXPORT_LIBRARY, HV_ID_HVOpenSnap,
     [](const std::string& r, bool may_fail) { return hv_control(r, may_fail); }, hv_count,
     [] {
       hv_handle h = nullptr;
       BeginHVDevice(99, &h);
     }},
    {"gx", "GxIAPI.DLL", 57, api_mercurius_load, api_mercurius_unload, api_mercurius_load_library, gx_entry_name,
     gx_entry_bound, []() -> auto& { return api_mercurius_library; }, GX_MISSING_EXPORT_LIBRARY, GX_ID_GXGetEnumDescription,
     [](const std::string& r, bool may_fail) { return gx_control(r, may_fail); }, gx_count, [] { GXInitLib(); }},
};

class camera_binding : public ::testing::TestWithParam<binding> {};

int bound_count(const binding& b) {
  int n = 0;
  for (int i = 0; i < b.count; ++i) n += b.bound(i) ? 1 : 0;
  return n;
}

}  // namespace

TEST_P(camera_binding, a_load_binds_every_listed_name) {
  const auto& b = GetParam();
  EXPECT_EQ(b.name(b.count), nullptr);
  EXPECT_EQ(bound_count(b), 0);
  EXPECT_TRUE(b.load());
  EXPECT_TRUE(b.library().is_loaded());
  for (int i = 0; i < b.count; ++i) EXPECT_TRUE(b.bound(i)) << b.name(i);
  EXPECT_EQ(b.device_count(), 2);  // the stand-in's default set-up
  b.unload();
}

TEST_P(camera_binding, a_library_without_one_export_stops_the_binding_there) {
  const auto& b = GetParam();
  try {
    b.load_library(b.missing_export_file);
    FAIL() << "no throw";
  } catch (const botex&) {
    FAIL() << "a missing export is the loader's error, not a botex";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("boost::dll::shared_library::get() failed", 0), 0u) << e.what();
  }
  for (int i = 0; i < b.count; ++i) EXPECT_EQ(b.bound(i), i < b.missing_id) << b.name(i);
  // The library stays loaded: a failed load undoes nothing.
  EXPECT_TRUE(b.library().is_loaded());
  EXPECT_NO_THROW(b.call_one());
}

TEST_P(camera_binding, a_missing_file_is_not_found_and_frees_the_library_held_before) {
  const auto& b = GetParam();
  ASSERT_TRUE(b.load());
  log_capture log;
  try {
    b.load_library(std::string("lib") + b.label + "-absent.so");
    FAIL() << "no throw";
  } catch (const botex& e) {
    EXPECT_EQ(botex_code(e), BE_GENERIC);
    const std::string info = botex_payload(e)["info"].asString();
    std::string dll = b.dll;
    dll.replace(dll.find('.'), 1, "\\.");
    const std::regex expected(dll + " is not found! code\\([1-9][0-9]*\\), message\\(.+\\)");
    EXPECT_TRUE(std::regex_match(info, expected)) << info;
  }
  const auto messages = log.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.front().find(std::string("BRAVE [BOT_ERROR::BE_GENERIC] ")), std::string::npos)
      << messages.front();
  EXPECT_NE(messages.front().find(std::string(b.dll) + " is not found!"), std::string::npos) << messages.front();
  // The earlier library was freed first, and nothing points into it any more.
  EXPECT_FALSE(b.library().is_loaded());
  EXPECT_EQ(bound_count(b), 0);
  EXPECT_THROW(b.call_one(), std::bad_function_call);
}

TEST_P(camera_binding, a_second_load_frees_the_first_library_and_binds_again) {
  const auto& b = GetParam();
  ASSERT_TRUE(b.load());
  b.control(R"({"op":"reset","config":{"devices":[{"sn":"a"},{"sn":"b"},{"sn":"c"}]}})", false);
  EXPECT_EQ(b.control(R"({"op":"state"})", false)["devices"].size(), 3u);
  EXPECT_EQ(b.device_count(), 3);

  ASSERT_TRUE(b.load());
  // A fresh copy of the library: the set-up made before is gone.
  EXPECT_EQ(b.control(R"({"op":"state"})", false)["devices"].size(), 2u);
  EXPECT_EQ(bound_count(b), b.count);
  EXPECT_EQ(b.device_count(), 2);
  b.unload();
}

TEST_P(camera_binding, the_unload_frees_the_library_once_and_empties_the_functions) {
  const auto& b = GetParam();
  b.unload();  // nothing held: nothing happens
  ASSERT_TRUE(b.load());
  b.unload();
  EXPECT_FALSE(b.library().is_loaded());
  EXPECT_EQ(bound_count(b), 0);
  EXPECT_THROW(b.call_one(), std::bad_function_call);
  b.unload();
  EXPECT_FALSE(b.library().is_loaded());
  // And it loads again.
  ASSERT_TRUE(b.load());
  EXPECT_EQ(b.device_count(), 2);
  b.unload();
}

INSTANTIATE_TEST_SUITE_P(libraries, camera_binding, ::testing::ValuesIn(kBindings),
                         [](const auto& info) { return std::string(info.param.label); });
