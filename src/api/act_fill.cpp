/*
 * Takes fill descriptions as JSON text and passes them to the machine's media. A whole job goes
 * through act_job_fill_info, which makes the job current and then walks fill_media, posting each
 * present medium its objects from "info". The single-medium actions share fill_post, which
 * forwards the text as received, and fill_capacity, which posts nothing. Media are looked up anew
 * on every request.
 */
#include "api/act_fill.h"

#include <array>
#include <cstring>
#include <memory>

#include "api/parse_json_text.h"
#include "core/botex.h"
#include "core/json_utils.h"
#include "machine/ka_avatar.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "records/job.h"

namespace {

// The filled media in the order the job description is handed out: each medium's getter, its
// section of "info" and its own member of that section.
struct fill_medium {
  std::shared_ptr<CKio> (*get)();
  const char* section;
  const char* own;
};

// The lambdas capture nothing, so they convert to the plain function pointers of fill_medium; each
// one also turns the getter's own pointer type into CKio. The tray has no row, so the job loop
// never posts to it.
const std::array<fill_medium, 5> fill_media = {{
    {[]() -> std::shared_ptr<CKio> { return ka_reelin1(); }, "TapeIn", "A"},
    {[]() -> std::shared_ptr<CKio> { return ka_reelin2(); }, "TapeIn", "B"},
    {[]() -> std::shared_ptr<CKio> { return ka_reelout(); }, "TapeOut", "A"},
    {[]() -> std::shared_ptr<CKio> { return ka_tubein(); }, "TubeIn", "A"},
    {[]() -> std::shared_ptr<CKio> { return ka_tubeout(); }, "TubeOut", "A"},
}};

// The member of an object or null without adding it to the value; nullptr when absent or
// null. Anything but an object or null raises the library's type error.
const Json::Value* fill_member(const Json::Value& v, const char* key) {
  // The result points into v, so it is valid only while the caller's value lives and stays
  // unchanged.
  const Json::Value* found = v.find(key, key + std::strlen(key));
  return found && !found->isNull() ? found : nullptr;
}

// A member that is no object, such as "A": 5, is skipped without an error.
void fill_post_object(CKio& medium, const Json::Value& section, const char* key) {
  const Json::Value* part = fill_member(section, key);
  if (part && part->isObject()) medium.post(json_to_string(*part));
}

[[noreturn]] void fill_refuse(const char* info) { BOTEX_THROW(BE_GENERIC, botex_info_json(info)); }

// The field is tested before the medium, so a request lacking both gets "need js.". The reference
// holds the getter's temporary pointer, which keeps the medium alive through post.
Json::Value fill_post(const std::optional<std::string>& js, const std::shared_ptr<CKio>& medium) {
  if (!js) fill_refuse("need js.");
  if (!medium) fill_refuse("n/a");
  medium->post(*js);
  return true;
}

Json::Value fill_capacity(const std::optional<std::string>& capacity, const std::shared_ptr<CKio>& medium) {
  if (!capacity) fill_refuse("need cap.");
  if (!medium) fill_refuse("n/a");
  return true;
}

}  // namespace

Json::Value act_job_fill_info(const std::optional<std::string>& js) {
  if (!js) fill_refuse("need js.");
  const Json::Value root = parse_json_text(*js);
  // A text that does not parse ends here too, as find on a null value gives no member. The test
  // precedes job_new, so a description without a name never gets that far.
  if (!fill_member(root, "name")) fill_refuse("missing key: name.");
  job_new(root);
  // With "TapeIn" holding objects under "any" and "B", the first tape input is posted "any" alone
  // and the second "any" and then "B".
  for (const auto& m : fill_media) {
    const auto medium = m.get();
    // An absent medium is passed over here, whereas fill_post refuses it.
    if (!medium) continue;
    const Json::Value* info = fill_member(root, "info");
    if (!info) continue;
    const Json::Value* section = fill_member(*info, m.section);
    if (!section) continue;
    // The medium's own member comes last, so what it sets wins over "any".
    fill_post_object(*medium, *section, "any");
    fill_post_object(*medium, *section, m.own);
  }
  return true;
}

Json::Value act_tray_fill_info(const std::optional<std::string>& js) { return fill_post(js, ka_tray()); }
Json::Value act_reelin1_fill_info(const std::optional<std::string>& js) { return fill_post(js, ka_reelin1()); }
Json::Value act_reelin2_fill_info(const std::optional<std::string>& js) { return fill_post(js, ka_reelin2()); }
Json::Value act_reelout_fill_info(const std::optional<std::string>& js) { return fill_post(js, ka_reelout()); }
Json::Value act_tubein_fill_info(const std::optional<std::string>& js) { return fill_post(js, ka_tubein()); }
Json::Value act_tubeout_fill_info(const std::optional<std::string>& js) { return fill_post(js, ka_tubeout()); }

Json::Value act_reelin1_fill_capacity(const std::optional<std::string>& capacity) {
  return fill_capacity(capacity, ka_reelin1());
}
Json::Value act_reelin2_fill_capacity(const std::optional<std::string>& capacity) {
  return fill_capacity(capacity, ka_reelin2());
}
Json::Value act_reelout_fill_capacity(const std::optional<std::string>& capacity) {
  return fill_capacity(capacity, ka_reelout());
}
Json::Value act_tubein_fill_capacity(const std::optional<std::string>& capacity) {
  return fill_capacity(capacity, ka_tubein());
}
Json::Value act_tubeout_fill_capacity(const std::optional<std::string>& capacity) {
  return fill_capacity(capacity, ka_tubeout());
}
