/*
 * Reads the text fields of vision requests and drives the machine's vision object with them.
 * Scenario names become numbers through teach_point_names, job ids through vision_job_id, and the
 * other numbers through the throwing conversions. vision_or_refuse comes after the field checks,
 * so a wrong field is reported before a missing vision object.
 */
#include "api/act_vision.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/botex.h"
#include "core/convert.h"
#include "machine/ka_avatar.h"
#include "vision/ka_vision.h"

namespace {

std::shared_ptr<CKaVision> vision_or_refuse() {
  std::shared_ptr<CKaVision> vision = ka_vision();
  if (!vision) BOTEX_THROW(BE_GENERIC, botex_info_json("n/a"));
  return vision;
}

// The leading decimal number (white space and a sign before it allowed); 0 when the text has
// none or it does not fit 64 bits. Never fails.
int64_t vision_job_id(const std::optional<std::string>& text) {
  if (!text) return 0;
  const char* start = text->c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would turn
  // a good id into 0.
  errno = 0;
  const long long value = std::strtoll(start, &end, 10);
  // A text such as "12ab" passes with 12, since only an empty match or an overflow gives 0.
  if (end == start || errno == ERANGE) return 0;
  return value;
}

}  // namespace

int teach_point_names(const std::string& name) {
  // Relies on the scenario numbers running without gaps from none to cpk_mark; a scenario numbered
  // after cpk_mark is not found unless this bound moves too.
  for (int scenario = CKaVision::none; scenario <= CKaVision::cpk_mark; ++scenario)
    if (scenario_name(scenario) == name) return scenario;
  return CKaVision::none;
}

Json::Value act_vision_calc(const std::optional<std::string>& module, const std::optional<std::string>& id) {
  const std::string module_text = module.value_or("");
  const int64_t job_id = vision_job_id(id);
  const std::shared_ptr<CKaVision> vision = vision_or_refuse();
  double x = 0, y = 0, angle = 0, quality = 0;
  bool result = false;
  // An unknown module arrives here as none and is still passed on. The outputs are preset, so any
  // that the call leaves alone is answered as 0 or false.
  vision->ActivateAndCalc(teach_point_names(module_text), x, y, angle, quality, result, job_id);
  Json::Value reply(Json::objectValue);
  reply["module"] = module_text;
  // The vision object gets the full 64-bit id, the reply only its low half: 4294967301 is answered
  // as 5.
  reply["id"] = static_cast<int32_t>(static_cast<uint32_t>(job_id));
  reply["x"] = x;
  reply["y"] = y;
  reply["a"] = angle;
  reply["q"] = quality;
  reply["r"] = result;
  return reply;
}

Json::Value act_vision_mute() {
  vision_or_refuse()->Mute();
  return Json::Value();
}

Json::Value act_vision_train() { return vision_or_refuse()->Train() == 0; }

Json::Value act_vision_use_ratio(const std::optional<std::string>& x, const std::optional<std::string>& y) {
  if (!x) BOTEX_THROW(BE_GENERIC, botex_info_json("need x."));
  if (!y) BOTEX_THROW(BE_GENERIC, botex_info_json("need y."));
  const double rx = conv::stod(*x);
  // Both texts are converted before either is tested for being finite, so a y that does not
  // convert is reported ahead of an x of "nan".
  const double ry = conv::stod(*y);
  // "nan" and "inf" convert, but a scale that is not finite would turn every later offset into
  // nonsense, and would be stored so.
  if (!std::isfinite(rx)) BOTEX_THROW(BE_GENERIC, botex_info_json("wrong x."));
  if (!std::isfinite(ry)) BOTEX_THROW(BE_GENERIC, botex_info_json("wrong y."));
  vision_or_refuse()->UseRatio({rx, ry});
  return true;
}

Json::Value act_vision_use_scenario(const std::optional<std::string>& scenario) {
  if (!scenario) BOTEX_THROW(BE_GENERIC, botex_info_json("need scenario."));
  // An unknown name is no error: it activates scenario 0, none.
  const int number = teach_point_names(*scenario);
  vision_or_refuse()->ActivateAsync(number);
  return true;
}

Json::Value act_vision_use_size(const std::optional<std::string>& width, const std::optional<std::string>& height) {
  if (!width) BOTEX_THROW(BE_GENERIC, botex_info_json("need width."));
  if (!height) BOTEX_THROW(BE_GENERIC, botex_info_json("need height."));
  const int32_t h = conv::stol(*height);
  const int32_t w = conv::stol(*width);
  vision_or_refuse()->UseSize(w, h);
  return true;
}
