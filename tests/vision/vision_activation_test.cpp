// The activation a host asks for in the background, against the vision's close: the close ends it
// before it returns, an activation asked for after the close does nothing, and once opened again
// the vision activates as before.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/gate.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "vision/ka_vision.h"
#include "vision_fixture.h"

namespace vision_test {
namespace {

// Holds every background activation at its start until the test opens the gate.
class held_activations {
 public:
  held_activations() {
    ka_vision_set_activation_hook([this](int) {
      ++arrived;
      held.wait();
    });
  }
  ~held_activations() {
    held.open();
    ka_vision_set_activation_hook(nullptr);
  }
  gate held;
  std::atomic<int> arrived{0};
};

class VisionActivation : public VisionFixture {
 public:
  void SetUp() override {
    VisionFixture::SetUp();
    open_cameras("usb", "usb");
  }
  // The background activation has ended: it held the object while it ran.
  bool activation_ended() { return eventually([&] { return vision.use_count() == 1; }); }
};

TEST_F(VisionActivation, CloseEndsAnActivationInFlightBeforeTheCamerasAreLeft) {
  log_capture log;
  held_activations hold;
  vision->ActivateAsync(CKaVision::socket_cell);
  ASSERT_TRUE(eventually([&] { return hold.arrived == 1; }));

  std::atomic<bool> closed{false};
  std::atomic<size_t> configured_at_close{0};
  std::atomic<bool> lit_at_close{true};
  std::thread closer([&] {
    vision->Close();
    // What the machine's release does next: the cameras are closed.
    configured_at_close = carried_driver->configured().size();
    lit_at_close = carried->IsLightOn();
    closed = true;
  });
  // The close must not be over while the activation it was asked after is still held.
  ASSERT_TRUE(eventually([&] { return closed || log.contains("waiting for the activation of socket_cell"); }));
  EXPECT_FALSE(closed) << "the close returned with an activation still in flight";
  hold.held.open();
  closer.join();
  ASSERT_TRUE(activation_ended());

  // Nothing configured or lit the camera once the close was over.
  EXPECT_EQ(carried_driver->configured().size(), configured_at_close.load());
  EXPECT_FALSE(lit_at_close);
  EXPECT_FALSE(carried->IsLightOn());
  EXPECT_FALSE(vision->IsLit());
}

TEST_F(VisionActivation, AfterACloseNothingActivatesUntilTheVisionIsOpenedAgain) {
  log_capture log;
  vision->Close();
  vision->ActivateAsync(CKaVision::socket_cell);
  ASSERT_TRUE(eventually([&] { return log.contains("the vision is closed: scenario socket_cell is not activated."); }));
  ASSERT_TRUE(activation_ended());
  EXPECT_TRUE(carried_driver->configured().empty());
  EXPECT_FALSE(carried->IsLightOn());

  // Closed and opened again, as a release and a new bring-up do, in one process.
  vision->Open();
  recorder rec(*vision);
  vision->ActivateAsync(CKaVision::socket_cell);
  ASSERT_TRUE(eventually([&] { return rec.payloads(VS_STATE).size() == 1; }));
  EXPECT_EQ(vision->scenario_text_now(), "socket_cell");
  EXPECT_EQ(carried_driver->configured(), (std::vector<std::string>{"socket_cell"}));
  EXPECT_TRUE(eventually([&] { return vision->IsLit(); }));
  vision->Close();
  EXPECT_FALSE(carried->IsLightOn());
}

}  // namespace
}  // namespace vision_test
