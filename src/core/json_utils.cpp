#include "core/json_utils.h"

#include <memory>
#include <sstream>
#include <string_view>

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

// The reader names the token it could not read in quotes ("'<token>' is not a number."), and a
// token is as long as the text that was sent: the token is quoted as a record quotes outside
// text, so the message stays small wherever it goes (a record, a reply, the broadcast). The
// reader's own words around it, and a message with no long token, stay as they are.
std::string bounded_reader_message(const std::string& errors) {
  std::string out;
  std::size_t start = 0;
  while (start < errors.size()) {
    std::size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    const std::string_view line(errors.data() + start, end - start);
    const std::size_t open = line.find('\'');
    const std::size_t close = line.rfind('\'');
    if (open != std::string_view::npos && close > open) {
      out.append(line.substr(0, open + 1));
      out += log_quote_text(line.substr(open + 1, close - open - 1));
      out.append(line.substr(close));
    } else {
      out.append(line);
    }
    if (end < errors.size()) out += '\n';
    start = end + 1;
  }
  return out;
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
  BOT_LOG(fatal) << "bad json: " << log_quote(text) << " [ " << log_quote(errors) << " ]";
  return Json::Value();
}

bool json_parse(const std::string& text, Json::Value& out, std::string* errors) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errs;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &v, &errs);
  } catch (const Json::Exception& e) {
    // The reader throws past its nesting limit instead of reporting: a text nested that deep
    // is as much no JSON as any other.
    errs = e.what();
  }
  if (!parsed) {
    if (errors) *errors = bounded_reader_message(errs);
    return false;
  }
  out = std::move(v);
  return true;
}
