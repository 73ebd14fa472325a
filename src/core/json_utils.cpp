#include "core/json_utils.h"

#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "core/debug.h"

namespace {

std::string write_with(const Json::StreamWriterBuilder& builder, const Json::Value& value) {
  std::ostringstream os;
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  writer->write(value, &os);
  return os.str();
}

const Json::StreamWriterBuilder& compact_builder() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["commentStyle"] = "None";
    b["indentation"] = "";
    return b;
  }();
  return builder;
}

const Json::StreamWriterBuilder& indented_builder() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["emitUTF8"] = true;
    return b;
  }();
  return builder;
}

}  // namespace

std::string json_compact(const Json::Value& value) {
  if (value.isString()) BOT_LOG(warning) << "Trying to convert a string to json: " << log_quote(value.asString());
  return write_with(compact_builder(), value);
}

std::string json_to_string(const Json::Value& value) { return write_with(indented_builder(), value); }

Json::Value json_parse_or_null(const std::string& text) {
  bool parsed = false;
  std::string errors;
  return json_parse_or_null(text, parsed, errors);
}

Json::Value json_parse_or_null(const std::string& text, bool& parsed, std::string& errors) {
  Json::Value v;
  errors.clear();
  parsed = json_parse(text, v, &errors);
  if (parsed) return v;
  BOT_LOG(fatal) << "bad json: " << log_quote(text) << " [ " << errors << " ]";
  return Json::Value();
}

bool json_parse(const std::string& text, Json::Value& out, std::string* errors) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errs;
  if (!reader->parse(text.data(), text.data() + text.size(), &v, &errs)) {
    if (errors) *errors = errs;
    return false;
  }
  out = std::move(v);
  return true;
}
