#pragma once
// Captures the records of the program log in memory for assertions.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct captured_record {
  int severity;
  std::string message;
};

// A text with no control characters but tab as a record quotes it (or with its line breaks, as
// the program's own lines are quoted): whole when it fits, else its first kibibyte (cut there,
// for texts with no multi-byte character at that place), "..." and its whole length in bytes.
inline std::string as_quoted(const std::string& text) {
  if (text.size() <= 1024) return text;
  return text.substr(0, 1024) + "... (" + std::to_string(text.size()) + " bytes)";
}

// A text the program laid out over several lines as its record holds it: one line, each line
// break written "\n" and each backslash doubled, so that a written "\n" is no line break.
inline std::string as_one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

class log_capture {
 public:
  log_capture();
  ~log_capture();
  std::vector<captured_record> records() const;
  std::vector<std::string> messages() const;
  // Number of records whose message contains the text.
  int count(const std::string& text) const;
  bool contains(const std::string& text) const { return count(text) > 0; }
  void clear();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};
