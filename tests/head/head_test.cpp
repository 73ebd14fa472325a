// The head: construction, axes and their speeds, the reference point, the named positions, the
// lock, the position readers, the pulse conversion, lowering a nozzle, the part registry, and a
// model variant's overrides.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/settings.h"
#include "core/botex.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "head_fixture.h"
#include "motion/api_comizoa.h"
#include "support/expect.h"

using namespace head_test;
using calls = std::vector<std::string>;

namespace {

// The head as its model variant sees it: the axes and the internal moves are reachable.
class open_head : public CKaHead {
 public:
  using CKaHead::CKaHead;
  // The three accessors hand out shared ownership, so an axis taken here stays valid after a later
  // Conf_Load replaces it. They return an empty pointer until the first Conf_Load.
  std::shared_ptr<const CLinearAxis> x() const { return axis_x_.get(); }
  std::shared_ptr<const CLinearAxis> y() const { return axis_y_.get(); }
  std::shared_ptr<const CLinearAxis> z() const { return axis_z_.get(); }
};

// SetUp runs after the members are built, so env has already loaded the configuration from which
// the card's nozzle channels are read. The card has four nozzles wired, but the list for the head
// starts empty and each test adds what it needs.
class head : public testing::Test {
 protected:
  void SetUp() override { start_wired_card(4); }
  // The model's four nozzles, each on its own axis 4 to 7.
  void add_nozzles(int count, bool with_axes = true) {
    // Numbers start again at each call: i = 0 gives "Nozzle1" on axis 4, i = 3 gives "Nozzle4" on
    // axis 7. Without axes the nozzle gets a null pointer in place of its rotation axis.
    for (int i = 0; i < count; ++i)
      nozzles.push_back(std::make_shared<CKaNozzle>(
          "Nozzle" + std::to_string(i + 1), with_axes ? std::make_shared<CRotateAxis>(4 + i, 3600) : nullptr));
  }
  // Declared first, so the configuration and databases outlive the clock and the nozzles, which
  // are destroyed before it.
  head_env env;
  manual_clock clock;
  ka_nozzle_list nozzles;
};

// Reads the patterns of axes 0 to 2 back from the card rather than from the journal, so a caller
// can tell whether a refused load changed what the card holds. The mode is read but not returned.
std::vector<std::array<double, 3>> speed_patterns() {
  std::vector<std::array<double, 3>> out;
  for (int axis = 0; axis < 3; ++axis) {
    int32_t mode = 0;
    std::array<double, 3> v{};
    EXPECT_EQ(_cmmCfgGetSpeedPattern(axis, &mode, &v[0], &v[1], &v[2]), 0);
    out.push_back(v);
  }
  return out;
}

}  // namespace

TEST_F(head, is_made_without_a_card_call_as_the_slot_ref) {
  add_nozzles(2);
  journal_clear();
  auto h = std::make_shared<open_head>(nozzles);
  EXPECT_TRUE(journal_calls().empty());
  EXPECT_EQ(h->node_name(), "Ref");
  EXPECT_EQ(h->ord_key(), "Ref.ord");
  // Compares shared pointers, so the head must hold the very same nozzle objects in the same
  // order.
  EXPECT_EQ(h->nozzles(), nozzles);
  // The axes come from Conf_Load, not from the constructor.
  EXPECT_FALSE(h->x());
  EXPECT_EQ(h->shared_from_this(), h);
}

// Every axis gets its own pulses, pitch and speed mode, so that a value taken from the wrong axis
// shows up.
TEST_F(head, conf_load_makes_the_axes_and_sets_their_speeds_x_y_z) {
  machine_conf.head_axis_x_ppt = 10000;
  machine_conf.head_axis_x_pitch = 20;
  machine_conf.head_axis_y_ppt = 8000;
  machine_conf.head_axis_y_pitch = 30;
  machine_conf.head_axis_z_ppt = 5000;
  machine_conf.head_axis_z_pitch = 10;
  // The leading number is the speed mode and differs per axis; it comes back as the second
  // argument of the recorded card call.
  machine_conf.speed_slow_axis_x_cfg = "1 0.1 0.2 0.3";
  machine_conf.speed_slow_axis_y_cfg = "2 0.1 0.2 0.3";
  machine_conf.speed_slow_axis_z_cfg = "3 0.1 0.2 0.3";
  auto h = std::make_shared<open_head>(nozzles);
  journal_clear();
  h->Conf_Load();
  // Each row expects the card axis number, the pulses per turn setting (ppt) and the pitch, in
  // that order.
  const std::pair<std::shared_ptr<const CLinearAxis>, std::array<double, 3>> made[] = {
      {h->x(), {0, 10000, 20}}, {h->y(), {1, 8000, 30}}, {h->z(), {2, 5000, 10}}};
  for (const auto& [axis, expected] : made) {
    ASSERT_TRUE(axis);
    EXPECT_EQ(axis->axis(), expected[0]);
    EXPECT_EQ(axis->ppt(), expected[1]);
    EXPECT_EQ(axis->pitch(), expected[2]);
  }
  const calls set = calls_of("cmmCfgSetSpeedPattern");
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[0].rfind("cmmCfgSetSpeedPattern(0,1,", 0), 0u);
  EXPECT_EQ(set[1].rfind("cmmCfgSetSpeedPattern(1,2,", 0), 0u);
  EXPECT_EQ(set[2].rfind("cmmCfgSetSpeedPattern(2,3,", 0), 0u);

  // A profile the motion layer refuses throws; the axes made before stay.
  const auto before = speed_patterns();
  // X gets a new value that is valid, and Y a speed factor so small that the resulting speed fails
  // the 100.0 floor named in the error. The load therefore stops between the two axes.
  machine_conf.head_axis_x_ppt = 12345;
  machine_conf.speed_slow_axis_y_cfg = "2 0.000001 0.2 0.3";
  journal_clear();
  const raised r = catch_botex([&] { h->Conf_Load(); });
  EXPECT_EQ(r.info, "This is a fatal error!\nspd <= 100.0 || acc <= 100.0 || dec <= 100.0");
  EXPECT_EQ(h->x()->ppt(), 12345);
  ASSERT_TRUE(h->z());
  // The single call is X's: Y is refused before its pattern reaches the card, and Z's turn never
  // comes. Z keeps the axis and the pattern of the first load.
  EXPECT_EQ(calls_of("cmmCfgSetSpeedPattern").size(), 1u);
  EXPECT_EQ(speed_patterns()[2], before[2]);
}

TEST_F(head, open_reloads_the_reference_point) {
  // The key is the head's own ord_key, and the text has to be stored before Open reads it.
  settings_put_text("Ref.ord", "12.5 -3 7.25");
  auto h = std::make_shared<CKaHead>(nozzles);
  EXPECT_EQ(h->Open(), 0);
  EXPECT_EQ(media_test::position_of(*h), "12.500 -3.000 7.250");
}

TEST_F(head, named_positions_are_parsed_anew_at_every_call) {
  auto h = std::make_shared<CKaHead>(nozzles);
  struct named {
    const char* what;
    std::string* conf;
    std::function<ka_point_p()> get;
  };
  // Each row ties a configuration string to the reader that parses it, so the loop can change the
  // string and see the effect through the head.
  const named positions[] = {
      {"dock", &machine_conf.dock_position, [&] { return h->dock_position(); }},
      {"zero", &machine_conf.zero_position, [&] { return h->zero_position(); }},
      {"maintenance", &machine_conf.maintenance_position, [&] { return h->maintenance_position(); }},
      {"physical limit", &machine_conf.physical_limit, [&] { return h->physical_limit(); }},
  };
  for (const auto& p : positions) {
    SCOPED_TRACE(p.what);
    *p.conf = "1 2 3";
    const ka_point_p first = p.get();
    const ka_point_p second = p.get();
    // Compares the pointers, not the coordinates: two calls give two separate points, so a caller
    // that changes one does not disturb another.
    EXPECT_NE(first, second);
    EXPECT_EQ(media_test::position_of(*first), "1.000 2.000 3.000");
    EXPECT_EQ(media_test::position_of(*second), "1.000 2.000 3.000");
    *p.conf = "-4\t5.5 6";
    EXPECT_EQ(media_test::position_of(*p.get()), "-4.000 5.500 6.000");
    // A point handed out earlier keeps its values when the configuration changes afterwards.
    EXPECT_EQ(media_test::position_of(*first), "1.000 2.000 3.000");
    // Exactly three fields are required. Tabs and spaces both separate them, but a leading space
    // is refused too.
    for (const char* bad : {"1 2", "1 2 3 4", " 1 2 3"}) {
      *p.conf = bad;
      const raised r = catch_botex([&] { p.get(); });
      EXPECT_EQ(r.code, BE_GENERIC) << bad;
      EXPECT_EQ(r.info, "unexpected position conf") << bad;
    }
  }
}

TEST_F(head, with_lock_serialises_callers_and_refuses_a_nested_lock) {
  auto h = std::make_shared<CKaHead>(nozzles);

  // An exception from the callable passes through with_lock unchanged, and so does the one raised
  // by calling an empty function.
  EXPECT_THROW(h->with_lock([] { throw std::runtime_error("inside"); }), std::runtime_error);
  EXPECT_THROW(h->with_lock(std::function<void()>()), std::bad_function_call);
  // Written out as try and catch because the error code matters too: a second lock from the same
  // thread must be reported as a deadlock instead of hanging.
  try {
    h->with_lock([&] { h->with_lock([] {}); });
    FAIL() << "no throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_deadlock_would_occur));
  }

  // Every failure above released the lock: other threads get it, one at a time.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // A plain int on purpose, since only the head lock protects it. Four threads times 200 turns
  // must give 800; a lost increment would show as less.
  int count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        h->with_lock([&] {
          // fetch_add returns the value before the addition, so anything but 0 means another
          // thread was inside at the same time.
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++count;
          inside.fetch_sub(1);
        });
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(count, 800);

  // The callable is destroyed after it ran, also when it threw.
  auto token = std::make_shared<int>(0);
  // The token is moved into the callable, which leaves the callable as its only owner. The weak
  // pointer expires only when no copy of the callable is left behind in the head.
  std::weak_ptr<int> watch = token;
  EXPECT_THROW(h->with_lock([t = std::move(token)] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(watch.expired());
}

TEST_F(head, readers_convert_the_command_counters_and_skip_what_is_not_asked_for) {
  machine_conf.head_axis_x_ppt = 10000;
  machine_conf.head_axis_x_pitch = 20;
  machine_conf.head_axis_z_ppt = 10000;
  machine_conf.head_axis_z_pitch = 10;
  add_nozzles(2);
  auto h = std::make_shared<CKaHead>(nozzles);

  journal_clear();
  EXPECT_EQ(h->current_xyz(nullptr, nullptr, nullptr), 0);  // not even the axes are needed
  // This head has two nozzles, so the third and fourth rotation read as 0 without asking the card.
  EXPECT_EQ(h->get_r3(), 0.0);
  EXPECT_EQ(h->get_r4(), 0.0);
  EXPECT_TRUE(journal_calls().empty());
  // Before the axes are made, a position is an error, not a crash.
  EXPECT_EQ(catch_botex([&] { h->get_x(); }).code, BE_GENERIC);

  h->Conf_Load();
  // X has 10000 / 20 = 500 pulses per mm, so 2000 pulses are 4 mm. Z has 1000 per mm, so -500
  // pulses are -0.5 mm. Axis 5 turns the second nozzle: 450 of 3600 pulses are 45 degrees.
  ASSERT_EQ(_cmmStSetPosition(0, 0, 2000.0), 0);
  ASSERT_EQ(_cmmStSetPosition(2, 0, -500.0), 0);
  ASSERT_EQ(_cmmStSetPosition(5, 0, 450.0), 0);
  journal_clear();
  double x = 0, z = 0;
  EXPECT_EQ(h->current_xyz(&x, nullptr, &z), 0);
  EXPECT_EQ(x, 4.0);
  EXPECT_EQ(z, -0.5);
  // The null pointer for Y saves its card read; X is read before Z.
  EXPECT_EQ(calls_of("cmmStGetPosition"), (calls{"cmmStGetPosition(0,0,ptr)", "cmmStGetPosition(2,0,ptr)"}));
  EXPECT_EQ(h->get_x(), 4.0);
  EXPECT_EQ(h->get_z(), -0.5);
  EXPECT_EQ(h->get_r2(), 45.0);
  EXPECT_EQ(h->get_r1(), 0.0);

  // The fault is armed for one call only and hits the next position read. The error carries the
  // card's text followed by its code in brackets.
  card_control_text(R"({"op":"fault","entry":"cmmStGetPosition","code":-3,"text":"Axis lost","times":1})");
  const raised r = catch_botex([&] { h->get_y(); });
  EXPECT_EQ(r.code, BE_COMIZOA);
  EXPECT_EQ(r.info, "Axis lost [-3];");
}

// The interface and the API poll the positions without the head lock while a settings reload
// makes the axes anew: each reading converts with one whole axis, old or new, that stays alive
// until the reading is done.
TEST_F(head, readers_keep_the_axis_they_read_while_conf_load_replaces_it) {
  machine_conf.head_axis_x_ppt = machine_conf.head_axis_y_ppt = machine_conf.head_axis_z_ppt = 10000;
  machine_conf.head_axis_x_pitch = machine_conf.head_axis_y_pitch = machine_conf.head_axis_z_pitch = 20;
  auto h = std::make_shared<CKaHead>(nozzles);
  h->Conf_Load();
  for (int axis = 0; axis < 3; ++axis) ASSERT_EQ(_cmmStSetPosition(axis, 0, 2000.0), 0);

  // 2000 pulses are 4 mm with the first settings and 2 mm with the second.
  std::atomic<bool> done{false};
  // The reader threads only count odd values; the check comes after they have joined.
  std::atomic<int> readings{0}, strange{0};
  std::vector<std::thread> readers;
  // The getter is captured by value because the loop variable changes before the thread may have
  // run.
  for (auto get : {&CKaHead::get_x, &CKaHead::get_y, &CKaHead::get_z})
    readers.emplace_back([&, get] {
      while (!done) {
        const double mm = ((*h).*get)();
        if (mm != 4.0 && mm != 2.0) ++strange;
        ++readings;
      }
    });
  EXPECT_TRUE(eventually([&] { return readings.load() > 0; }));  // the readers are running
  for (int round = 0; round < 300; ++round) {
    // Even rounds set 20000 and odd rounds 10000. The last round, 299, is odd, so the final
    // reading is 4 mm again.
    const int ppt = round % 2 ? 10000 : 20000;
    machine_conf.head_axis_x_ppt = machine_conf.head_axis_y_ppt = machine_conf.head_axis_z_ppt = ppt;
    h->Conf_Load();
  }
  // Must be set before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(strange.load(), 0);
  EXPECT_EQ(h->get_x(), 4.0);
}

TEST(linear_axis, pulses_truncate_toward_zero_and_an_unrepresentable_target_is_refused) {
  // 500 pulses per mm: 0.0031 mm is 1.55 pulses and becomes 1, and -0.0031 mm becomes -1, where
  // rounding down would give -2. 0.0019 mm is 0.95 pulses and becomes 0.
  const CLinearAxis a(0, 10000, 20);
  const std::pair<double, double> converted[] = {
      {0.0031, 1.0}, {-0.0031, -1.0}, {0.0019, 0.0}, {-0.0019, 0.0}, {100.0, 50000.0}, {-5.0, -2500.0}};
  for (const auto& [mm, pulses] : converted) EXPECT_EQ(a.to_pulses(mm), pulses) << mm;
  EXPECT_EQ(a.to_mm(2000), 4.0);

  // One pulse per mm makes the argument the pulse count itself. The range check applies after
  // truncation: 2147483647.9 still fits a signed 32-bit number, 2147483648.0 does not.
  const CLinearAxis unit(0, 1, 1);
  EXPECT_EQ(unit.to_pulses(2147483647.9), 2147483647.0);
  EXPECT_EQ(unit.to_pulses(-2147483648.9), -2147483648.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const CLinearAxis*, double> refused[] = {
      {&unit, 2147483648.0}, {&unit, -2147483649.0}, {&a, nan}, {&a, inf}, {&a, -inf}, {&a, 1e300}};
  for (const auto& [axis, mm] : refused) {
    const raised r = catch_botex([&, axis = axis, mm = mm] { axis->to_pulses(mm); });
    EXPECT_EQ(r.code, BE_GENERIC) << mm;
    EXPECT_EQ(r.info, "bad arguments.") << mm;
  }
  // With no pitch there is no conversion, so even a target of 0 mm is refused.
  const CLinearAxis no_pitch(0, 10000, 0);
  EXPECT_EQ(catch_botex([&] { no_pitch.to_pulses(1.0); }).info, "bad arguments.");
  EXPECT_EQ(catch_botex([&] { no_pitch.to_pulses(0.0); }).info, "bad arguments.");
}

// The nozzles have no rotation axis here, as lowering one does not need it.
TEST_F(head, nozzle_down_lowers_that_nozzle_without_delay_and_refuses_a_number_it_lacks) {
  add_nozzles(4, false);
  auto h = std::make_shared<CKaHead>(nozzles);
  journal_clear();
  // Numbers count from 0, so 2 is "Nozzle3", whose cylinder is output 18.
  EXPECT_EQ(h->nozzle_down(2), 0);
  EXPECT_EQ(calls_of("cmmDoPutOne"), calls{"cmmDoPutOne(18,1)"});
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(h->nozzle_at(3), nozzles[3]);

  // 4 is the first number past the end of a list of four. The refusal comes before any card call.
  for (int n : {4, -1, 100}) {
    journal_clear();
    const raised r = catch_botex([&] { h->nozzle_down(n); });
    EXPECT_EQ(r.code, BE_GENERIC) << n;
    EXPECT_EQ(r.info, "abnormal nozzle number.") << n;
    EXPECT_TRUE(journal_calls().empty()) << n;
  }
}

// ---- a model variant --------------------------------------------------------------------------

namespace {

// What the model variant's nozzle replaces: a clamp on one output in place of the cylinder.
class clamp_nozzle : public CKaNozzle {
 public:
  using CKaNozzle::CKaNozzle;
  ~clamp_nozzle() override = default;
  // Takes no lock itself: clamp_on locks the same non-recursive mutex, so locking here as well
  // would block for good.
  int clamp_off(bool on) override { return clamp_on(!on); }
  int clamp_on(bool on) override {
    std::lock_guard<std::mutex> lock(nozzle_mutex_);
    _cmmDoPutOne(conf_nozzle1_clamp_o(), on ? 1 : 0);
    return 0;
  }
  bool clamp_released() override { return true; }
  int cylinder_up(bool, bool) override { return 0; }
  int cylinder_down(bool, bool) override { return 0; }
  bool cylinder_output() override { return false; }
  // With cylinder_output false, this makes the nozzle look like one whose cylinder is always home.
  bool cylinder_sensor() override { return true; }
};

// What the model variant's head replaces, and what it reaches of the base.
class variant_head : public CKaHead {
 public:
  using CKaHead::CKaHead;
  ~variant_head() override = default;
  ka_point_p physical_limit() override { return CKaHead::physical_limit(); }
  void real_pick_from_slot(double, const std::vector<int>&, std::vector<int>& r, int) override { r.clear(); }
  void real_place_to_slot(double, const std::vector<int>&, std::vector<int>& r, int) override { r.clear(); }
  void real_pick_from_socket(double, const std::vector<int>&, std::vector<int>& r, int) override { r.clear(); }
  void real_place_to_socket(double, const std::vector<int>&, std::vector<int>& r, int) override { r.clear(); }
  // Moves nothing: it reports the present Z as the height, and the null pointers skip the X and Y
  // reads.
  int auto_height(const ka_point_p&, double, double& height, int) override {
    double z = 0;
    current_xyz(nullptr, nullptr, &z);
    height = z;
    return 0;
  }
  int nozzle_down(int) override {
    // The move runs inside the head lock. A caller that already holds the lock must not come here,
    // since a nested lock is refused with an exception.
    with_lock([this] { _z_to(1.0, 1); });
    return 0;
  }
  bool z_in_safe_zone() override {
    // Keeps the axis alive for both uses below, even if Conf_Load swaps it in between. Before the
    // first Conf_Load it is empty and the answer is false.
    const auto z = axis_z_.get();
    return z && z->axis() == 2;
  }
  bool nozzle_ready() override {
    // One unreleased clamp is enough for false; a head without nozzles counts as ready.
    for (const auto& n : nozzles())
      if (!n->clamp_released()) return false;
    return true;
  }
  void Conf_Load() override { CKaHead::Conf_Load(); }
};

}  // namespace

TEST_F(head, a_variant_reaches_its_overrides_through_the_base) {
  nozzles.push_back(std::make_shared<clamp_nozzle>("Nozzle1", nullptr));
  // Held through the base type, so the calls below reach the overrides by virtual dispatch alone.
  std::shared_ptr<CKaHead> h = std::make_shared<variant_head>(nozzles);
  h->Conf_Load();
  EXPECT_TRUE(h->z_in_safe_zone());
  EXPECT_TRUE(h->nozzle_ready());
  journal_clear();
  // clamp_off(false) turns into clamp_on(true), hence the value 1 in the recorded output call.
  nozzles[0]->clamp_off(false);
  EXPECT_FALSE(nozzles[0]->cylinder_output());
  EXPECT_TRUE(nozzles[0]->cylinder_sensor());
  EXPECT_EQ(calls_of("cmmDoPutOne"), calls{"cmmDoPutOne(-1,1)"});  // tq05a has no clamp output
  // The base's lowering drives nothing on a nozzle without a cylinder.
  journal_clear();
  // The qualified name bypasses the variant's own nozzle_down, which would take the lock and move
  // Z.
  EXPECT_EQ(h->CKaHead::nozzle_down(0), 0);
  EXPECT_TRUE(calls_of("cmmDoPutOne").empty());
}
