/*
 * Keeps one point as an "x y z" text setting, zeros when none is stored; Save stores before it
 * signals, so listeners already read the new point.
 */
#include "config/cpk_mark.h"

#include "config/settings.h"
#include "core/utils.h"
#include "core/ka_head_parse.h"

namespace {
const char* const cpk_mark_key = "cpk_mark.ord";
}

void CCpkMark::Load() {
  const ka_point_p p = ka_point_parse(settings_get_text(cpk_mark_key, "0 0 0"));
  set<0>(p->x());
  set<1>(p->y());
  set<2>(p->z());
}

void CCpkMark::Save(double x, double y, double z) {
  if (x == this->x() && y == this->y() && z == this->z()) return;
  set<0>(x);
  set<1>(y);
  set<2>(z);
  settings_put_text(cpk_mark_key, format_triplet({x, y, z}));
  changed();
}
