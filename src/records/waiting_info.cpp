/*
 * Marks the rows of one embed value done, or deletes every row, each with a single statement on
 * the embed_waiting_info table.
 */
#include "records/waiting_info.h"

#include "records/db_s.h"
#include "core/db_stmt.h"

void waiting_info_done(int32_t embed) {
  auto st = DB_STMT(db_s_checked(), "update embed_waiting_info set done = ? where embed = ?;");
  st.bind_int(1, 1).bind_int64(2, embed);
  st.step_done();
  st.finalize();
}

void waiting_info_clear() {
  auto st = DB_STMT(db_s_checked(), "delete from embed_waiting_info;");
  st.step_done();
  st.finalize();
}
