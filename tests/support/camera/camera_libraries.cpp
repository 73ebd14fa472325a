#include "support/camera/camera_libraries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/dll/shared_library.hpp>
#include <boost/filesystem/operations.hpp>

#include "fault_switch.h"

#include "core/json_utils.h"
#include "support/wait.h"
#include "vision/api_hv1351.h"
#include "vision/api_mercurius.h"
#include "vision/camera_hv1351.h"
#include "vision/camera_mercurius.h"
#include "vision/ka_camera.h"

namespace {

// A GX grab waits a second for its frame. On a loaded machine (sanitizers, parallel tests) the
// stand-in's frame can come later than that, so every test program that drives the camera
// stand-ins waits as long as a frame may take there: a grab whose frame comes returns at once,
// and only a test that wants a time-out (a frame never sent or held back) waits the second, for
// just that grab (gx_frame_wait_short).
const bool gx_frame_wait_stretched = [] {
  mer::set_frame_wait(gx_frame_wait_long());
  hv::set_snap_wait(gx_frame_wait_long());
  return true;
}();

using control_fn = int32_t(const char*, char*, int32_t);

}  // namespace

std::chrono::milliseconds gx_frame_wait_long() { return scaled(std::chrono::milliseconds(30000)); }

gx_frame_wait_short::gx_frame_wait_short() { mer::set_frame_wait(std::chrono::milliseconds(1000)); }
gx_frame_wait_short::~gx_frame_wait_short() { mer::set_frame_wait(gx_frame_wait_long()); }

hv_snap_wait_short::hv_snap_wait_short() { hv::set_snap_wait(std::chrono::milliseconds(1000)); }
hv_snap_wait_short::~hv_snap_wait_short() { hv::set_snap_wait(gx_frame_wait_long()); }

namespace {

Json::Value call(const camera_library& binding, const char* control, const std::string& text, bool may_fail) {
  // Held for the call, as the bound functions hold it.
  const auto lib = binding.get();
  if (!lib || !lib->is_loaded()) {
    ADD_FAILURE() << "camera library not loaded";
    return Json::Value();
  }
  auto& fn = lib->get<control_fn>(control);
  // The journal can grow between two calls while a delivery runs: ask again until the reply fits.
  std::string reply(4096, '\0');
  int32_t n;
  while ((n = fn(text.c_str(), reply.data(), static_cast<int32_t>(reply.size()))) >=
         static_cast<int32_t>(reply.size()))
    reply.assign(2 * static_cast<size_t>(n) + 1, '\0');
  reply.resize(n);
  Json::Value answer = camera_json(reply);
  if (!may_fail) {
    EXPECT_TRUE(answer["ok"].asBool()) << text << " -> " << reply;
  }
  return answer;
}

Json::Value journal_of(const Json::Value& reply, const std::string& fn) {
  Json::Value out(Json::arrayValue);
  for (const auto& r : reply["journal"])
    if (fn.empty() || r["fn"].asString() == fn) out.append(r);
  return out;
}

std::string reset_request(const std::string& config_json) {
  Json::Value request(Json::objectValue);
  request["op"] = "reset";
  request["config"] = camera_json(config_json);
  return json_compact(request);
}

}  // namespace

fault_files::fault_files(std::string folder) : folder_(std::move(folder)) {
  boost::filesystem::create_directories(folder_);
  if (const char* before = std::getenv(simfault::folder_variable)) saved_ = before;
  ::setenv(simfault::folder_variable, folder_.c_str(), 1);
}

fault_files::~fault_files() {
  if (saved_)
    ::setenv(simfault::folder_variable, saved_->c_str(), 1);
  else
    ::unsetenv(simfault::folder_variable);
}

void fault_files::set(const std::string& name, bool on) {
  const boost::filesystem::path file = boost::filesystem::path(folder_) / name;
  if (on)
    std::ofstream(file.string()).put('\n');
  else
    boost::filesystem::remove(file);
  ASSERT_EQ(boost::filesystem::exists(file), on) << file;
}

Json::Value camera_json(const std::string& text) {
  Json::Value v;
  std::string errors;
  EXPECT_TRUE(json_parse(text, v, &errors)) << errors << " in " << text;
  return v;
}

Json::Value hv_control(const std::string& text, bool may_fail) {
  return call(api_hv1351_library, "hvsim_control", text, may_fail);
}
Json::Value gx_control(const std::string& text, bool may_fail) {
  return call(api_mercurius_library, "gxsim_control", text, may_fail);
}

void hv_start(const std::string& config_json) {
  api_hv1351_load();
  hv_control(reset_request(config_json));
}

void gx_start(const std::string& config_json) {
  api_mercurius_load();
  gx_control(reset_request(config_json));
  ASSERT_EQ(GXInitLib(), 0);
}

Json::Value hv_journal(const std::string& fn) { return journal_of(hv_control(R"({"op":"journal"})"), fn); }
Json::Value gx_journal(const std::string& fn) { return journal_of(gx_control(R"({"op":"journal"})"), fn); }

void camera_unbind() {
  cam::init = nullptr;
  cam::uninit = nullptr;
  cam::probe_cameras = nullptr;
  cam::new_camera = nullptr;
  cam::fixed_camera_id = nullptr;
  cam::carried_camera_id = nullptr;
  cam::fixed_camera_sn = nullptr;
  cam::carried_camera_sn = nullptr;
}
