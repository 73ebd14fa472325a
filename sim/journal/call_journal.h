#pragma once
// The calls a stand-in library keeps for the tests that read them: each entry point's own
// latest calls, as compact JSON texts numbered in call order across all entry points. Bounded
// twice, both set when it is made: a count per entry point and a size for all together. Past
// the size, the entry point holding the most calls gives up its oldest, so a command called now
// and then stays while a status read that a wait repeats without pause gives way. A program that
// runs on the stand-ins for days keeps the same few megabytes of journal after its first jobs.
// Not locked: its library's own lock guards it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class call_journal {
 public:
  call_journal(std::size_t per_entry_most, std::size_t bytes_most)
      : per_entry_most_(per_entry_most), bytes_most_(bytes_most) {}

  void add(std::string_view fn, std::string text) {
    if (charge(text) > bytes_most_) return;  // would push out everything, itself too
    auto it = calls_.find(fn);
    if (it == calls_.end()) it = calls_.emplace(std::string(fn), std::deque<call_t>()).first;
    auto& calls = it->second;
    bytes_ += charge(text);
    calls.push_back({next_++, std::move(text)});
    if (calls.size() > per_entry_most_) drop_oldest(calls);
    while (bytes_ > bytes_most_) drop_oldest(busiest());
  }

  void clear() {
    calls_.clear();
    bytes_ = 0;
  }

  // A JSON array of the calls in call order: those of the entry point fn, or all when it is null.
  std::string list(const std::string* fn) const {
    std::vector<const call_t*> in_order;
    for (const auto& [name, calls] : calls_)
      if (!fn || name == *fn)
        for (const auto& call : calls) in_order.push_back(&call);
    std::sort(in_order.begin(), in_order.end(), [](const call_t* a, const call_t* b) { return a->n < b->n; });
    std::string out = "[";
    for (const call_t* call : in_order) {
      if (out.size() > 1) out += ',';
      out += call->text;
    }
    return out + "]";
  }

  // What the kept calls take, as the size bound counts it: their texts and their places.
  std::size_t bytes() const { return bytes_; }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& entry : calls_) n += entry.second.size();
    return n;
  }

 private:
  struct call_t {
    uint64_t n;
    std::string text;
  };

  static std::size_t charge(const std::string& text) { return sizeof(call_t) + text.capacity(); }

  void drop_oldest(std::deque<call_t>& calls) {
    bytes_ -= charge(calls.front().text);
    calls.pop_front();
  }

  // Never empty while the size is past its bound: the bound counts only kept calls.
  std::deque<call_t>& busiest() {
    auto most = calls_.begin();
    for (auto it = calls_.begin(); it != calls_.end(); ++it)
      if (it->second.size() > most->second.size()) most = it;
    return most->second;
  }

  const std::size_t per_entry_most_;
  const std::size_t bytes_most_;
  std::map<std::string, std::deque<call_t>, std::less<>> calls_;
  std::size_t bytes_ = 0;
  uint64_t next_ = 0;
};
