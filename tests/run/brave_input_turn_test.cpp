// The socket placing's vision correction on the stand-ins' world: a chip the nozzle took off its
// axis and turned is measured over the fixed camera with the nozzle at 0, then the nozzle turns
// it square and the head makes up for its offset. The chip turns about the nozzle's axis, so its
// offset turns with it; a correction that moved by the offset as measured would set it down
// 2·|d|·sin(a/2) off its socket.
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "head/head_fixture.h"
#include "head/ka_head.h"
#include "input_fixture.h"
#include "media/ka_socket.h"
#include "options/options.h"
#include "run/brave_hooks.h"
#include "run/brave_input_stage.h"
#include "support/cmm/sim_card.h"
#include "support/test_world.h"
#include "vision/ka_vp.h"
#include "vision/visiton_t.h"

using namespace input_test;

namespace turn_test {

constexpr const char* kCell = "InputCell";

// (x, y) turned by `deg` degrees counter-clockwise seen from above, as the world turns a chip.
std::array<double, 2> turned(double x, double y, double deg) {
  const double r = deg * std::numbers::pi / 180.0;
  return {x * std::cos(r) - y * std::sin(r), x * std::sin(r) + y * std::cos(r)};
}

void nozzle_to(const ka_point_t& p) {
  const double xy[2] = {p.x(), p.y()};
  ka_head()->NozzleXYTo(xy, nozzle(0)->index(), triplet_t{1.0, 1.0, 1.0}, 1);
}

void turn_nozzle(double deg) {
  nozzle(0)->rotate_to(deg);
  nozzle(0)->rotate_wait();
}

// The tq05a machine on the card stand-in, which moves its head and nozzle 1's rotation in a world
// of the machine's own scales: site A1's first socket where it was taught, an input cell beside
// it, and the fixed camera looking up from the head's reference point. Nothing lies off but what
// a row puts there.
class input_turn : public ::testing::Test {
 protected:
  input_turn() {
    quiet_stage_options();
    // The sites' clamps switch without their PLC and settle at once.
    machine_conf.fp0r_mounted = "none";
    options_set_clamp_on_wait(0);
    options_set_clamp_off_wait(0);
    options_set_automatic_vision(true);
    options_set_automatic_vision_mode(0);
    simworld::setup s = test_world::exact({}, {}, 360.0 / conf_head_axis_r_ppt());
    for (const auto& n : ka_nozzles()) s.nozzle_offsets.push_back({n->offset_slot().x(), n->offset_slot().y()});
    for (const int a : model_row_of(machine_code())->nozzle_axes) s.nozzle_axes.push_back(a);
    s.mm_per_unit = {static_cast<double>(conf_head_axis_x_pitch()) / conf_head_axis_x_ppt(),
                     static_cast<double>(conf_head_axis_y_pitch()) / conf_head_axis_y_ppt(),
                     static_cast<double>(conf_head_axis_z_pitch()) / conf_head_axis_z_ppt()};
    const visiton_pair scale = visiton_footprint()->scale();
    s.mm_per_pixel = {scale.first, scale.second};
    camera_ = ka_point_t(ka_head()->x(), ka_head()->y(), 0);
    s.fixed_camera = std::array<double, 2>{camera_.x(), camera_.y()};
    // The first socket of the site, in the model's default layout.
    const auto m1 = std::static_pointer_cast<CSocket>(device("A1")->GetSlotMap().begin()->second);
    socket_ = m1;
    cell_ = ka_point_t(m1->x() + 30, m1->y(), m1->z());
    simworld::create(test_world::path(), s,
                     {{m1->node_name(), {m1->x(), m1->y(), m1->z()}, {}},
                      {kCell, {cell_.x(), cell_.y(), cell_.z()}, {}}});
    world_.emplace(test_world::path());
    card_control_text(fmt::format(R"({{"op":"world","path":"{}"}})", test_world::path()));
  }
  ~input_turn() override {
    card_control_text(R"({"op":"world","path":null})");
    footprint_jobs.clear();
    options_set_automatic_vision(false);
  }

  // Nozzle 1 takes a chip from the cell that lay (dx, dy) mm off its axis and turned by `turn`
  // degrees, both as seen with the nozzle at 0: it comes down turned by -turn over the chip that
  // lies there so.
  void take_chip(double dx, double dy, double turn) {
    if (socket_->Payload()) socket_->Unload();
    carry(0, socket_);
    turn_nozzle(-turn);
    nozzle_to(cell_);
    const auto d = turned(dx, dy, -turn);
    world_->set_truth(kCell, cell_.x() + d[0], cell_.y() + d[1], cell_.z());
    // The world's chips lie square: the nozzle's own turn is the chip's.
    nozzle_takes_a_chip(0);
  }

  // The fixed camera's look, as the matching service the launcher sets up answers it: the offset
  // in pixels from the picture's centre and the turn that squares the chip.
  void footprint_job() {
    turn_nozzle(0);
    nozzle_to(camera_);
    const simworld::view v = world_->fixed_view(simworld::world::now_ns());
    ASSERT_FALSE(v.empty);
    auto job = std::make_shared<vision_job>();
    job->result = true;
    job->error = VJ_OK;
    job->processed = true;
    job->x = v.dx;
    job->y = v.dy;
    job->angle = -v.angle;
    footprint_jobs[nozzle(0)->index()] = job;
  }

  input_machine machine_{{.card = machine_test::card::sim}};
  ka_point_t camera_, cell_;
  std::shared_ptr<CSocket> socket_;
  std::optional<simworld::world> world_;
};

TEST_F(input_turn, TheChipLandsOnItsSocketWhateverItsOffsetAndTurn) {
  struct row {
    double dx, dy, turn;
  };
  const std::vector<row> rows = {{0.4, -0.3, 0},  {0.6, 0, 8},  {0, 0.6, -8},        {-0.5, 0.2, 30},
                                 {0.3, 0.4, -30}, {0.5, 0, 45}, {-0.35, -0.35, -45}, {0, 0, 45}};
  for (const row& r : rows) {
    SCOPED_TRACE(fmt::format("offset {} {}, turn {}", r.dx, r.dy, r.turn));
    take_chip(r.dx, r.dy, r.turn);
    // Held as the row says, seen with the nozzle at 0.
    turn_nozzle(0);
    const auto held = world_->held(1);
    ASSERT_TRUE(held);
    EXPECT_NEAR(held->dx, r.dx, 0.005);
    EXPECT_NEAR(held->dy, r.dy, 0.005);
    EXPECT_NEAR(held->turn, r.turn, 0.05);
    footprint_job();
    brave::f_place_to_device_socket(device("A1"), nozzle(0), socket_);
    const auto seat = world_->seated(socket_->node_name());
    ASSERT_TRUE(seat);
    // Within the card's steps: a pulse of X or Y, and what a pulse of the rotation moves the
    // chip's offset.
    EXPECT_NEAR(seat->dx, 0, 0.01);
    EXPECT_NEAR(seat->dy, 0, 0.01);
    EXPECT_NEAR(seat->turn, 0, 0.05);
    EXPECT_TRUE(simworld::world::contact(*seat));
  }
}

}  // namespace turn_test
