#include "engine/bnw_packconv.h"

#include "engine/bnw_exchange.h"

void smoking_sink_exchange(const std::shared_ptr<CKio>& medium) {
  bnw_exchange(medium, "sink exchange", autotray_reset::never);
}

void smoking_source_exchange(const std::shared_ptr<CKio>& medium) {
  bnw_exchange(medium, "source exchange", autotray_reset::never);
}
