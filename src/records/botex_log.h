#pragma once
// The journal of the errors that end the machine's runs (table `exception` of the
// records database) and the machine's last error, open until the next run starts.
#include <cstdint>
#include <string>

#include <boost/optional/optional.hpp>
#include <json/value.h>

#include "core/botex.h"

struct botex_log_entry_t {
  int64_t rowid = -1;
  BOT_ERROR code = BE_NONERROR;
  Json::Value info;
  int64_t db = 0;                 // raised at, s since 1970 UTC
  boost::optional<int64_t> de;    // closed at; absent while open
  std::string file;
  int32_t line = 0;

  void insert() const;
};

// Loads the newest journaled error at boot.
void BNW_EXCEPTION_LAST();
// Journals the error that ended a run and makes it the last error.
void botex_log_record(const botex& e);
// Closes the last error at a run's start; only a warning when there is none.
void botex_log_close();
// Rows whose ts lies between the texts (both included), newest first.
Json::Value botex_log_between(const std::string& from, const std::string& to);
boost::optional<botex_log_entry_t> botex_log_last();

void botex_log_load_newest();
void botex_log_set_de();
Json::Value botex_log_parse_info(const std::string& text);
