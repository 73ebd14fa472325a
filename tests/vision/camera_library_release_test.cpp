// The camera libraries unloaded while other threads still call them: every call either reaches
// the library or meets the empty function object, the unload waits for none of them, and the
// library is freed only once no call is left inside it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/camera/camera_libraries.h"
#include "support/release_readers.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "vision/api_hv1351.h"
#include "vision/api_mercurius.h"

namespace {

// Whether the dynamic loader still has the library mapped (asked without loading it).
bool library_mapped(const char* file) {
  void* handle = ::dlopen(file, RTLD_LAZY | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

// One camera library: its start, its unload and a call that any thread may make (its status
// does not matter here: only whether it reached the library).
struct released_library {
  const char* label;
  const char* file;
  void (*start)();
  void (*unload)();
  bool (*bound)();
  std::function<void()> call;
};

const released_library kLibraries[] = {
    {"hv", hv_library_name, [] { hv_start(); }, api_hv1351_unload, [] { return hv_entry_bound(HV_ID_HVGetDeviceTotal); },
     [] {
       int32_t total = 0;
       HVGetDeviceTotal(&total);
     }},
    {"gx", gx_library_name, [] { gx_start(); }, api_mercurius_unload,
     [] { return gx_entry_bound(GX_ID_GXUpdateDeviceList); },
     [] {
       uint32_t count = 0;
       GXUpdateDeviceList(&count, 10);
     }},
};

}  // namespace

// Readers on other threads keep calling while the library is unloaded, and again after it is
// loaded anew: each ends on the empty function object, with no other error (and, under the
// thread sanitizer, no report).
TEST(camera_library_release, ReadersOnOtherThreadsMeetTheLibraryOrItsEmptyFunctions) {
  for (const auto& lib : kLibraries) {
    SCOPED_TRACE(lib.label);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      lib.start();
      const auto call = [&] { return answered(lib.call); };
      const release_reader readers[] = {{"first", call}, {"second", call}, {"third", call}};
      release_under_readers(readers, lib.unload);
      EXPECT_FALSE(lib.bound());
      EXPECT_TRUE(eventually([&] { return !library_mapped(lib.file); })) << "freed once no call is inside";
    }
  }
}

// A snapshot waiting inside the library (its camera silent) while the library is unloaded: the
// unload returns at once with the function objects empty, the library stays mapped under the
// snapshot, which comes back with its frame once the camera answers, and then it is freed.
TEST(camera_library_release, ACallInsideTheLibraryKeepsItLoadedUntilItReturns) {
  test_home home;
  fault_files faults((home.root() / "faults").string());
  hv_start();
  hv_handle handle = nullptr;
  ASSERT_EQ(BeginHVDevice(1, &handle), 0);
  faults.set("camera-silent", true);
  constexpr int32_t pending = 1;  // no status the library gives
  std::atomic<int32_t> status{pending};
  std::vector<uint8_t> frame(640 * 512);
  auto snapped = std::async(std::launch::async, [&] {
    uint8_t* list[] = {frame.data()};
    status = HVSnapShot(handle, list, 1);
  });
  ASSERT_TRUE(eventually([] { return hv_journal("HVSnapShot").size() == 1; }));

  api_hv1351_unload();
  EXPECT_FALSE(hv_entry_bound(HV_ID_HVSnapShot));
  int32_t total = 0;
  EXPECT_THROW(HVGetDeviceTotal(&total), std::bad_function_call);
  EXPECT_TRUE(library_mapped(hv_library_name)) << "freed under the snapshot inside it";
  EXPECT_EQ(status.load(), pending);

  faults.set("camera-silent", false);
  ASSERT_TRUE(ready_within(snapped));
  EXPECT_EQ(status.load(), 0);
  EXPECT_TRUE(eventually([] { return !library_mapped(hv_library_name); }));

  // Loaded anew, the library answers as before.
  hv_start();
  EXPECT_EQ(HVGetDeviceTotal(&total), 0);
  EXPECT_EQ(total, 2);
  api_hv1351_unload();
}
