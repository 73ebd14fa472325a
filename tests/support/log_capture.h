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
