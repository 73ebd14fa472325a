#pragma once
// The CPK mark: one taught point, kept under "cpk_mark.ord", that tells when it changes.
#include <boost/core/noncopyable.hpp>
#include <boost/signals2/signal.hpp>

#include "core/ka_point.h"

class CCpkMark : public ka_point_t, private boost::noncopyable {
 public:
  CCpkMark() = default;
  ~CCpkMark() override = default;

  // Reads the stored point; a malformed text raises and leaves the point as it was.
  void Load();
  // Stores the point when it differs from the present one, then signals `changed`.
  void Save(double x, double y, double z);

  boost::signals2::signal<void()> changed;
};
