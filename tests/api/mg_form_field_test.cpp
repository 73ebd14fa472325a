// The multipart field lookup on its own: the boundary and its quoting, the part frame and
// header rules, the content-disposition tokens, and what malformed or cut bodies give (never
// a crash, never bytes from outside the body, the body untouched).
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/mg_utils.h"
#include "support/api/api_clients.h"

namespace {

using fields_t = std::vector<std::pair<std::string, std::string>>;

// The bodies below that go with this type are framed by "--B" lines and closed by "--B--".
const std::string kType = "multipart/form-data; boundary=B";

// Puts a present value in quotes, so that an empty one prints as "" and stays apart from <absent>;
// the comparisons run on these texts, and a failure prints them.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "<absent>"; }

TEST(mg_form_field, LookupRules) {
  const std::string basic = api_test::form_data_body("B", {{"z", "1"}, {"x", "2"}});
  // Nine A lines and the disposition make ten header lines in the first part. Its field is y, yet
  // the expected answer for z is absent although z's own part is well formed: too many headers end
  // the whole lookup instead of passing over one part.
  const std::string ten_headers = "--B\r\n" + std::string("A: 1\r\nA: 2\r\nA: 3\r\nA: 4\r\nA: 5\r\nA: 6\r\nA: 7\r\nA: 8\r\nA: 9\r\n") +
                                  "Content-Disposition: form-data; name=\"y\"\r\n\r\nY\r\n" +
                                  "--B\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\nZ\r\n--B--\r\n";
  // Eight A lines and the disposition make nine, the largest count that is still read.
  const std::string nine_headers = "--B\r\n" + std::string("A: 1\r\nA: 2\r\nA: 3\r\nA: 4\r\nA: 5\r\nA: 6\r\nA: 7\r\nA: 8\r\n") +
                                   "Content-Disposition: form-data; name=\"z\"\r\n\r\nZ\r\n--B--\r\n";
  // The length must be given: built from the bare literal the string would stop at the NUL after
  // four bytes. The seven are a, CR, LF, b, NUL, c and 0xff, so a line end inside the data is
  // covered too.
  const std::string binary = std::string("a\r\nb\0c\xff", 7);
  struct row {
    const char* what;
    std::string type;
    std::string body;
    std::string field;
    // Absent (nullopt) and present but empty ("") are different answers, and the rows use both.
    std::optional<std::string> expected;
  };
  // Limits are pinned from both sides, a boundary of 70 bytes being taken and one of 71 refused.
  // When adding a row, change one thing against a body that is otherwise found, so that a failure
  // points at one rule.
  const std::vector<row> rows = {
      {"bare boundary", kType, basic, "x", "2"},
      {"quoted boundary", "multipart/form-data; boundary=\"B\"", basic, "x", "2"},
      {"no space before the boundary", "multipart/form-data;boundary=B", basic, "z", "1"},
      {"a parameter after the boundary", "multipart/form-data; boundary=B; charset=utf-8", basic, "z", std::nullopt},
      {"boundary of 70", "multipart/form-data; boundary=" + std::string(70, 'b'),
       api_test::form_data_body(std::string(70, 'b'), {{"z", "1"}}), "z", "1"},
      {"boundary of 71", "multipart/form-data; boundary=" + std::string(71, 'b'),
       api_test::form_data_body(std::string(71, 'b'), {{"z", "1"}}), "z", std::nullopt},
      {"empty boundary", "multipart/form-data; boundary=", api_test::form_data_body("", {{"z", "1"}}), "z", std::nullopt},
      {"no boundary", "multipart/form-data;", basic, "z", std::nullopt},
      {"no content type", "", basic, "z", std::nullopt},
      {"not multipart", "text/plain; boundary=B", basic, "z", std::nullopt},
      {"LF-only lines", kType, "--B\nContent-Disposition: form-data; name=\"z\"\n\n1\n--B--\n", "z", std::nullopt},
      {"preamble skipped", kType, "This is a preamble.\r\n" + basic, "z", "1"},
      {"first of two parts wins", kType, api_test::form_data_body("B", {{"z", "first"}, {"z", "second"}}), "z", "first"},
      {"empty data is present", kType, api_test::form_data_body("B", {{"z", ""}}), "z", ""},
      {"a field no part names", kType, basic, "y", std::nullopt},
      {"bytes unchanged", kType, api_test::form_data_body("B", {{"z", binary}, {"x", "2"}}), "z", binary},
      {"header name in capitals", kType, "--B\r\nCONTENT-DISPOSITION: form-data; name=z\r\n\r\nv\r\n--B--\r\n", "z", "v"},
      {"key in capitals", kType, "--B\r\nContent-Disposition: form-data; Name=z\r\n\r\nv\r\n--B--\r\n", "z", std::nullopt},
      {"field name byte for byte", kType, api_test::form_data_body("B", {{"Z", "1"}}), "z", std::nullopt},
      {"unclosed quote", kType, "--B\r\nContent-Disposition: form-data; name=\"z\r\n\r\nv\r\n--B--\r\n", "z", std::nullopt},
      {"ten header lines end the lookup", kType, ten_headers, "z", std::nullopt},
      {"nine header lines fit", kType, nine_headers, "z", "Z"},
      {"a part without headers is passed over", kType,
       "--B\r\n\r\nno headers\r\n--B\r\nContent-Disposition: form-data; name=z\r\n\r\nv\r\n--B--\r\n", "z", "v"},
      {"a lone word ends the headers", kType, "--B\r\nContent-Disposition: form-data; name=z\r\nword\r\ndata\r\n--B--\r\n",
       "z", "data"},
      {"no closing delimiter after the part", kType, "--B\r\nContent-Disposition: form-data; name=z\r\n\r\nv\r\n", "z",
       std::nullopt},
      {"file part by its name", kType,
       "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"z\"\r\nContent-Type: text/plain\r\n\r\nfile\r\n--B--\r\n",
       "f", "file"},
      {"file part never by filename", kType,
       "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"z\"\r\n\r\nfile\r\n--B--\r\n", "z", std::nullopt},
      {"blanks around the tokens", kType, "--B\r\nContent-Disposition:form-data ;  name = \"z\" \r\n\r\nv\r\n--B--\r\n",
       "z", "v"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Copied before the call, so that a lookup that writes into the body while it parses is caught
    // even when its answer is right.
    const std::string before = r.body;
    EXPECT_EQ(show(mg_form_field(r.type, r.body, r.field)), show(r.expected));
    EXPECT_EQ(r.body, before);
  }
}

// Bodies byte for byte as the command-line client sends -F name=value and -F name=@file.
TEST(mg_form_field, BodiesAsCurlSendsThem) {
  // The boundary itself begins with dashes, and each delimiter line puts two more in front of it;
  // a lookup that skipped dashes loosely would lose its place here.
  const std::string boundary = "------------------------d74496d66958873e";
  const std::string type = "multipart/form-data; boundary=" + boundary;
  // The file's own data ends in a line feed, and the CR LF after it belongs to the next delimiter.
  // The value must therefore keep "\n" at its end and lose only "\r\n".
  const std::string body = "--" + boundary +
                           "\r\n"
                           "Content-Disposition: form-data; name=\"x\"\r\n"
                           "\r\n"
                           "12.5\r\n"
                           "--" +
                           boundary +
                           "\r\n"
                           "Content-Disposition: form-data; name=\"what\"; filename=\"note.txt\"\r\n"
                           "Content-Type: text/plain\r\n"
                           "\r\n"
                           "line one\r\nline two\n\r\n"
                           "--" +
                           boundary + "--\r\n";
  EXPECT_EQ(show(mg_form_field(type, body, "x")), show("12.5"));
  EXPECT_EQ(show(mg_form_field(type, body, "what")), show("line one\r\nline two\n"));
  EXPECT_EQ(show(mg_form_field(type, body, "note.txt")), show(std::nullopt));
}

// A value from the lookup is absent or a run of the body's bytes.
bool run_of(const std::string& body, const std::optional<std::string>& v) { return !v || body.find(*v) != std::string::npos; }

// What a damaged body should give is not known in advance, so the test checks only what holds for
// every mutant: the value is absent or found in the body, a second call agrees with the first, and
// the body is unchanged.
TEST(mg_form_field, MutatedBodiesGiveAbsentOrARunOfTheBody) {
  const fields_t fields = {{"z", "1.5"}, {"nozzles", "[0,2]"}, {"n", "3"}};
  const std::string valid_body = api_test::form_data_body("XyZ", fields);
  const std::string valid_type = "multipart/form-data; boundary=XyZ";
  // Bytes that carry meaning in the type or the part frame, plus NUL. The array has no terminator,
  // so sizeof is exactly the number of choices.
  const char inserts[] = {'\r', '\n', '"', ';', '=', ':', '-', '\0'};
  // A new seed for each run; the trace prints it, and putting that number here repeats a failing
  // run.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // An index from 0 to n - 1. Zero is handled apart, since n - 1 would wrap round to the largest
  // size.
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto mutate = [&](std::string& s) {
    switch (pick(6)) {
      case 0:
        // The mask runs from 1 to 255 and is never 0, so the chosen byte really changes.
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 + pick(255));
        break;
      case 1:
        if (!s.empty()) s.erase(pick(s.size()), 1);
        break;
      case 2:
        // The position may equal the size, which appends; this also works on a string that earlier
        // edits have emptied.
        s.insert(pick(s.size() + 1), 1, inserts[pick(sizeof inserts)]);
        break;
      case 3:
        // The new size is at most the old one, so this only cuts the tail and never pads with NUL
        // bytes.
        s.resize(pick(s.size() + 1));
        break;
      case 4: {  // repeat a delimiter line
        // The search starts at a random place, so any of the delimiter lines may be hit; when none
        // follows, the edit does nothing. The closing line has "--" in place of CR LF and never
        // matches these seven bytes.
        const auto at = s.find("--XyZ\r\n", pick(s.size() + 1));
        if (at != std::string::npos) s.insert(at, s.substr(at, 7));
        break;
      }
      default: {  // drop a delimiter line
        const auto at = s.find("--XyZ\r\n", pick(s.size() + 1));
        // Without its delimiter line a part runs into the data before it, or into the preamble
        // when it was the first.
        if (at != std::string::npos) s.erase(at, 7);
        break;
      }
    }
  };
  for (int i = 0; i < 100000; ++i) {
    std::string body = valid_body;
    std::string type = valid_type;
    const std::size_t edits = 1 + pick(4);
    // About one edit in five goes to the content type, so that a damaged boundary meets a damaged
    // body as well.
    for (std::size_t e = 0; e < edits; ++e) mutate(pick(5) == 0 ? type : body);
    const std::string body_before = body;
    // The valid body has no field x, so the lookup also runs through mutants to the end without a
    // match.
    for (const char* name : {"z", "nozzles", "n", "x"}) {
      const auto first = mg_form_field(type, body, name);
      ASSERT_TRUE(run_of(body, first)) << "mutant " << i;
      ASSERT_EQ(show(first), show(mg_form_field(type, body, name))) << "mutant " << i;
    }
    ASSERT_EQ(body, body_before);
  }
}

TEST(mg_form_field, EveryCutKeepsTheFieldsWhoseNextDelimiterIsIn) {
  const fields_t fields = {{"z", "1.5"}, {"nozzles", "[0,2]"}, {"n", "3"}};
  const std::string body = api_test::form_data_body("XyZ", fields);
  // Where each field's following delimiter ends.
  std::vector<std::size_t> ends;
  std::size_t from = 0;
  for (const auto& f : fields) {
    // The match starts at the CR LF before the value, so the sum steps over that, the value and
    // the next CR LF to the delimiter. For "1.5" found at p, from becomes p + 7 and the end p +
    // 12. The next search starts at that delimiter, past the values already found.
    from = body.find("\r\n" + f.second + "\r\n--XyZ", from) + 2 + f.second.size() + 2;
    ends.push_back(from + 5);
  }
  // Runs from the empty body to the whole one, both included.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const std::string piece = body.substr(0, cut);
    for (std::size_t k = 0; k < fields.size(); ++k) {
      SCOPED_TRACE("cut " + std::to_string(cut) + " field " + fields[k].first);
      const auto v = mg_form_field("multipart/form-data; boundary=XyZ", piece, fields[k].first);
      // A field counts only once the five bytes "--XyZ" after it are in; one byte less and it is
      // absent, not given in part. The rest of the delimiter line is not needed.
      EXPECT_EQ(show(v), show(cut >= ends[k] ? std::optional<std::string>(fields[k].second) : std::nullopt));
    }
  }
}

}  // namespace
