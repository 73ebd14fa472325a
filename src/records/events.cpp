/*
 * Appends one row to table `event` for each call, with the time as UTC text and both JSON values
 * in compact form. The ts column is not listed, so SQLite fills in the insertion time itself.
 */
#include "records/events.h"

#include "core/json_utils.h"
#include "core/bnw_texts.h"
#include "records/db_s.h"
#include "core/db_stmt.h"

void log_event(const std::string& event, const std::string& type, int64_t when, const std::string& from,
               const Json::Value& info, const Json::Value& environment) {
  const std::string when_text = utc_time_text(when);
  // when and from are SQL keywords, so they are quoted; SQLite reads a single-quoted word as a
  // name where only a name can stand.
  auto st = DB_STMT(db_s_checked(),
                    "insert into event (event, type, 'when', 'from', info, environment) values (?, ?, ?, ?, ?, ?);");
  st.bind_text(1, event)
      .bind_text(2, type)
      .bind_text(3, when_text)
      .bind_text(4, from)
      .bind_text(5, json_compact(info))
      .bind_text(6, json_compact(environment));
  st.step();
  st.finalize();
}
