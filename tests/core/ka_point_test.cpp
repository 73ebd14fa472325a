#include "core/ka_point.h"

#include <boost/geometry/algorithms/distance.hpp>
#include <gtest/gtest.h>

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
