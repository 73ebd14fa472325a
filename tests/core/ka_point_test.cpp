#include "core/ka_point.h"

#include <boost/geometry/algorithms/distance.hpp>
#include <gtest/gtest.h>

#include "core/ka_head_parse.h"
#include "core/utils.h"

namespace {

TEST(KaPoint, DefaultCopyAndGeometryAccess) {
  ka_point_t p;
  EXPECT_EQ(format_triplet({p.x(), p.y(), p.z()}), "0.000 0.000 0.000");
  boost::geometry::set<0>(p, 3.0);
  boost::geometry::set<1>(p, 4.0);
  p.set<2>(12.0);
  EXPECT_EQ(boost::geometry::get<0>(p), 3.0);
  EXPECT_EQ(p.y(), 4.0);
  EXPECT_DOUBLE_EQ(boost::geometry::distance(p, ka_point_t()), 13.0);
  ka_point_t q(p);
  p.set<0>(-1.0);
  EXPECT_EQ(q.x(), 3.0);
  q = p;
  EXPECT_EQ(q.x(), -1.0);
}

TEST(KaPoint, DerivedPartIsDestroyedThroughTheBase) {
  static int destroyed = 0;
  struct slot_like : ka_point_t {
    ~slot_like() override { ++destroyed; }
  };
  std::unique_ptr<ka_point_t> p(new slot_like);
  p.reset();
  EXPECT_EQ(destroyed, 1);
  ka_point_p shared = std::make_shared<slot_like>();
  shared.reset();
  EXPECT_EQ(destroyed, 2);
}

}  // namespace

// The point text is the stored form of positions and what the service modes report: three
// decimals, blank-separated, read back by the position parser; a huge coordinate is written
// whole rather than cut.
TEST(KaPoint, PointTextHasThreeDecimalsAndReadsBack) {
  EXPECT_EQ(f_point_text(ka_point_t(1.25, -0.5, 3.0)), "1.250 -0.500 3.000");
  EXPECT_EQ(f_point_text(ka_point_t(0.0, 0.0, 0.0)), "0.000 0.000 0.000");
  const auto back = ka_point_parse(f_point_text(ka_point_t(100.3, -0.2, 7.0)));
  EXPECT_DOUBLE_EQ(back->x(), 100.3);
  EXPECT_DOUBLE_EQ(back->y(), -0.2);
  const std::string huge = f_point_text(ka_point_t(1e300, 1.0, 2.0));
  EXPECT_GT(huge.size(), 300u);
  EXPECT_EQ(huge.substr(huge.size() - 12), " 1.000 2.000");
}
