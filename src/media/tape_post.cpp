#include "media/tape_post.h"

#include <cstdint>

#include "media/kio.h"

bool tape_post_has(const Json::Value& v, const char* key) { return v.isMember(key) && !v[key].isNull(); }

void tape_post_capacity(CKio& medium, const Json::Value& root, const std::function<void()>& between) {
  // "use_capacity" only counts as a boolean here; a number leaves the flag set.
  auto apply = [&](int capacity) {
    medium.use_iocap_set(true);
    if (tape_post_has(root, "use_capacity") && root["use_capacity"].isBool())
      medium.use_iocap_set(root["use_capacity"].asBool());
    medium.iocap_set(capacity);
    medium.Reset();
  };
  if (tape_post_has(root, "capacity") && root["capacity"].isInt()) apply(root["capacity"].asInt());
  if (between) between();
  if (tape_post_has(root, "reels") && root["reels"].isArray()) {
    uint32_t sum = 0;  // a 32-bit sum that wraps rather than overflows
    for (const auto& reel : root["reels"])
      if (tape_post_has(reel, "qty") && reel["qty"].isInt()) sum += static_cast<uint32_t>(reel["qty"].asInt());
    apply(static_cast<int32_t>(sum));
  }
}
