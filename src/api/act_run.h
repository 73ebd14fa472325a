#pragma once
// The run-mode actions: the starts of the automatic run, its clean-up drain and the socket
// service modes; the results the modes keep and the machine's status; the engine's release and
// reset. A busy engine is no error here: a start or a reset answers false. The starts send
// their view number first, so a refused start has sent it too.
#include <json/value.h>

Json::Value act_brave_start();
Json::Value act_brave_cleanup();
Json::Value act_cali_start();
Json::Value act_ever_start();
Json::Value act_smith_start();
Json::Value act_smoking_start();

Json::Value act_cali_info();
Json::Value act_ever_info();
Json::Value act_smith_info();
Json::Value act_bnw_info();

// Waits for the last run's thread to end (a script may call it during a run); true. Raises
// std::errc::resource_deadlock_would_occur on the engine thread itself.
Json::Value act_bnw_release();
Json::Value act_bnw_reset();
