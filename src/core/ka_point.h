#pragma once
#include <memory>
#include <boost/geometry/core/cs.hpp>
#include <boost/geometry/geometries/point.hpp>

// A machine position in millimetres: x, y, z at index 0, 1, 2.
struct ka_point_t : boost::geometry::model::point<double, 3, boost::geometry::cs::cartesian> {
  using base_t = boost::geometry::model::point<double, 3, boost::geometry::cs::cartesian>;
  ka_point_t() : base_t(0.0, 0.0, 0.0) {}
  ka_point_t(double x, double y, double z) : base_t(x, y, z) {}
  ka_point_t(const ka_point_t&) = default;
  ka_point_t& operator=(const ka_point_t&) = default;
  virtual ~ka_point_t() = default;

  double x() const { return get<0>(); }
  double y() const { return get<1>(); }
  double z() const { return get<2>(); }
};

using ka_point_p = std::shared_ptr<ka_point_t>;
