#pragma once
// What a parser made of a text, kept by the text: for a configured text that the machine reads
// at every move and that changes only with the configuration. A parse that throws, or that the
// parser marks as not to be kept (its record is written at each parse), is done again at each
// use. Bounded, however often the configuration changes.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

template <class T>
class parsed_texts {
 public:
  // parse(text, keep) -> T, with keep true on entry.
  template <class Parse>
  T get(const std::string& text, Parse&& parse) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = parsed_.find(text); it != parsed_.end()) return it->second;
    }
    bool keep = true;
    T value = parse(text, keep);
    if (keep) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (parsed_.size() >= kept_most) parsed_.clear();
      parsed_.emplace(text, value);
    }
    return value;
  }

 private:
  static constexpr std::size_t kept_most = 64;
  std::mutex mutex_;
  std::map<std::string, T> parsed_;
};
