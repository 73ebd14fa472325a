#include "media/kio_reelin.h"

#include <cstdint>

#include <json/value.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/locale.h"
#include "options/options.h"

CTapeIn::CTapeIn(const std::string& name, const std::string& tag) : CKio(name, tag) {}

CTapeIn::~CTapeIn() = default;

int CTapeIn::GetCellNo() { return options_get_io_reelin_cell_number(); }

namespace {

bool has(const Json::Value& v, const char* key) { return v.isMember(key) && !v[key].isNull(); }

}  // namespace

void CTapeIn::post(const std::string& js) {
  Json::Value root = json_parse_or_null(js);
  // "use_capacity" only counts as a boolean; a number leaves the flag set.
  auto apply = [&](int capacity) {
    use_iocap_set(true);
    if (has(root, "use_capacity") && root["use_capacity"].isBool()) use_iocap_set(root["use_capacity"].asBool());
    iocap_set(capacity);
    Reset();
  };
  // The member tests raise the JSON library's logic error on an array or a plain value;
  // what was applied before stays applied.
  if (has(root, "capacity") && root["capacity"].isInt()) apply(root["capacity"].asInt());
  if (has(root, "reels") && root["reels"].isArray()) {
    uint32_t sum = 0;  // a 32-bit sum that wraps rather than overflows
    for (const auto& reel : root["reels"])
      if (has(reel, "qty") && reel["qty"].isInt()) sum += static_cast<uint32_t>(reel["qty"].asInt());
    apply(static_cast<int32_t>(sum));
  }
}

int CTapeIn::Open() { return 0; }

void CTapeIn::Close() { Stop(); }

void CTapeIn::Begin() { pick_next_set(0); }

void CTapeIn::End() {}

void CTapeIn::eXchng() {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Please replace the {1} with a new one.", tag_)));
}

int CTapeIn::BeginCellPick(int, const std::string&) {
  Wait();
  return 0;
}

int CTapeIn::AfterCellPick(int, const std::string&) {
  Step();
  return 0;
}
