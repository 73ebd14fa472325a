#pragma once
#include <cstddef>
#include <memory>

#include <boost/geometry/core/access.hpp>
#include <boost/geometry/core/coordinate_dimension.hpp>
#include <boost/geometry/core/coordinate_system.hpp>
#include <boost/geometry/core/coordinate_type.hpp>
#include <boost/geometry/core/cs.hpp>
#include <boost/geometry/core/tags.hpp>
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

// The geometry library looks its traits up on the exact type, so the derived point
// needs its own to work with boost::geometry::get/set and the algorithms.
namespace boost::geometry::traits {
template <>
struct tag<ka_point_t> {
  using type = point_tag;
};
template <>
struct coordinate_type<ka_point_t> {
  using type = double;
};
template <>
struct coordinate_system<ka_point_t> {
  using type = cs::cartesian;
};
template <>
struct dimension<ka_point_t> : std::integral_constant<std::size_t, 3> {};
template <std::size_t I>
struct access<ka_point_t, I> {
  static double get(const ka_point_t& p) { return p.template get<I>(); }
  static void set(ka_point_t& p, double v) { p.template set<I>(v); }
};
}  // namespace boost::geometry::traits
