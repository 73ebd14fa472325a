#pragma once
// The one-time boot of the process: paths, log, configuration, start-up records, locale,
// start time, the shared I/O service, the choice of camera back end and the web cameras' video
// capture.
#include <functional>
#include <optional>
#include <string>

void brellund_boot();

// Runs `body`; nothing when it returned, else the text of what it threw
// ("Bot Exception: ...", "Std Exception: ..." or "Exception: Unknown").
std::optional<std::string> run_safely(const std::function<void()>& body);
