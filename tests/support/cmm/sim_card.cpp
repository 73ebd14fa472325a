#include "support/cmm/sim_card.h"

#include <gtest/gtest.h>

#include <boost/dll/shared_library.hpp>
#include <json/reader.h>

#include "core/json_utils.h"
#include "motion/api_comizoa.h"

namespace {

using control_fn = int32_t(const char*, char*, int32_t);

// The handle is made on the first call and never deleted, so the returned pointer stays valid
// until the process ends.
control_fn* control() {
  // A second reference to the library the binding loaded (same object, found the same way).
  static auto* lib = new boost::dll::shared_library(cmm_library_name, boost::dll::load_mode::search_system_folders);
  return &lib->get<control_fn>("cmmsim_control");
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << text;
  return v;
}

}  // namespace

Json::Value card_control(const Json::Value& request, bool may_fail) {
  return card_control_text(json_compact(request), may_fail);
}

Json::Value card_control_text(const std::string& text, bool may_fail) {
  // The journal can grow between two calls while the card is busy, so ask again until
  // the whole reply fits.
  std::string reply(256, '\0');
  int32_t n;
  // A length equal to the buffer size also counts as too long: 300 against 256 bytes grows the
  // buffer to 601 and sends the same request again.
  while ((n = control()(text.c_str(), reply.data(), static_cast<int32_t>(reply.size()))) >=
         static_cast<int32_t>(reply.size()))
    reply.assign(2 * static_cast<std::size_t>(n) + 1, '\0');
  reply.resize(n);
  Json::Value answer = parse(reply);
  if (!may_fail) {
    EXPECT_TRUE(answer["ok"].asBool()) << reply;
  }
  return answer;
}

testing::AssertionResult card_start(const std::string& config_json) {
  RealLoad();
  Json::Value request(Json::objectValue);
  request["op"] = "reset";
  request["config"] = parse(config_json);
  // Refusal is allowed here so that it comes back once, in the returned result, with the card's
  // reply.
  const Json::Value reply = card_control(request, true);
  if (!reply["ok"].asBool())
    return testing::AssertionFailure() << "the card refused its set-up: " << json_compact(reply);
  const int32_t rc = _cmmGnDeviceLoad(1, nullptr);
  if (rc != 0) return testing::AssertionFailure() << "cmmGnDeviceLoad gave " << rc;
  return testing::AssertionSuccess();
}

Json::Value card_journal(const std::string& entry) {
  Json::Value request(Json::objectValue);
  request["op"] = "journal";
  request["fn"] = entry;
  return card_control(request)["journal"];
}

std::vector<put_t> card_puts() {
  std::vector<put_t> out;
  for (const auto& r : card_journal("cmmDoPutOne"))
    out.push_back({r["args"][0].asInt(), r["args"][1].asInt(), r["t_us"].asInt64()});
  return out;
}
