#pragma once
// The queries about the machine as a whole: busy state and the two stop requests, the run
// word, identity and build texts, host, user and odometers, the last error and the error
// journal, device usage, the configuration, the options and single settings, the working
// paths, the current project's set-up, the layout label and model, and what the process holds
// in memory with its thread count. None checks whether the machine is busy; bnw_stop and
// machine_stop_and_cleanup change the run word although they come as GET requests.
#include <optional>
#include <string>

#include <json/value.h>

Json::Value qry_bnw_busyp();
Json::Value qry_bnw_stop();
Json::Value qry_machine_stop_and_cleanup();
Json::Value qry_smoking_info();
Json::Value qry_machine_semaphore();
Json::Value qry_machine_status();
Json::Value qry_machine_info();
Json::Value qry_machine_last_error();
Json::Value qry_machine_errors(const std::optional<std::string>& start, const std::optional<std::string>& stop);
Json::Value qry_machine_usage();
Json::Value qry_machine_config();
Json::Value qry_help_about();
Json::Value qry_path_info();
// {"rss_kb", "heap_kb", "heap_in_use_kb", "database_kb", "threads"}: see core/process_memory.h.
Json::Value qry_process_info();
Json::Value qry_conf_info();
Json::Value qry_io_label();
Json::Value qry_option(const std::optional<std::string>& name);
Json::Value qry_options();
