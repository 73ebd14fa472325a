#pragma once
// What the hand-over tests share: the eight lines of a hand-over, read from the log in order,
// and the run's side of the token.
#include <string>
#include <vector>

#include "run/bnw_automatic.h"
#include "support/log_capture.h"

namespace run_test {

// The hand-over lines in the order a hand-over writes them.
inline const std::vector<std::string> kHandoverLines = {
    " + BusyState + ",    " ++ BusyState ++ ", " + relinquish + ", " ++ relinquish ++ ",
    " -- relinquish -- ", " - relinquish - ",  " -- BusyState -- ", " - BusyState - "};

// The hand-over lines the log holds, without the source place that debug records carry in front.
inline std::vector<std::string> handover_lines(const log_capture& log) {
  std::vector<std::string> out;
  for (const auto& m : log.messages())
    for (const auto& line : kHandoverLines)
      if (m.ends_with(line)) out.push_back(line);
  return out;
}

// The run's side: holds the token from its start to its end.
struct run_holds_token {
  run_holds_token() { handover_token.wait(); }
  ~run_holds_token() { handover_token.post(); }
};

}  // namespace run_test
