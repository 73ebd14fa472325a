/*
 * Stores vision results in an SQLite file through one db_recoverable object, which is given the
 * file name, the schema and the messages. The open, close, schema and restore functions forward to
 * that object. The two inserts ask it for the connection, prepare a statement, bind the values by
 * position and step it once, so db_cv_init() has to come before the first insert.
 */
#include "records/db_cv.h"

#include <fmt/format.h>

#include "core/db_stmt.h"
#include "core/debug.h"
#include "core/paths.h"
#include "core/db_recoverable.h"

namespace {

constexpr const char* k_file = "cv8.db";

// IF NOT EXISTS lets the script run again over a file that already has its tables and rows; for
// the same reason a column added here does not reach an existing table. With synchronous = OFF
// SQLite does not wait for the disk, so a power loss can cost recent rows or damage the file.
constexpr const char* k_schema = R"sql(PRAGMA synchronous = OFF;
BEGIN TRANSACTION;
CREATE TABLE IF NOT EXISTS `property` (`name` TEXT UNIQUE, `value` TEXT, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `raw2` (`id` TEXT, `name` TEXT, `module` TEXT, `tag` TEXT, `img` BLOB, `templ` BLOB, `error` INTEGER, `error_string` TEXT, `x` REAL, `y` REAL, `a` REAL, `q` REAL, `r` INTEGER, `scale` TEXT, `ts` DATETIME DEFAULT (datetime('now')));
COMMIT;
)sql";

// Parameters 1 to 4 identify the job, 5 and 6 are the images, and 7 to 14 are the result columns
// in the order bind_result() writes them.
const char* const k_insert_images =
    "insert into raw2 (id, name, module, tag, img, templ, error, error_string, x, y, a, q, r, scale) values (?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
const char* const k_insert =
    "insert into raw2 (id, name, module, tag, error, error_string, x, y, a, q, r, scale) values (?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?);";

constinit db_recoverable g_db({k_file, k_schema, "vision records database not open",
                               "DB/CV is restored.\nPlease restart this application.",
                               "DB/CV is Not restored. Using default.\nPlease restart this application."});

sqlite3* checked() { return g_db.checked(); }

// Binds the result columns, from parameter `first` on.
void bind_result(db_stmt& st, int first, int32_t error, const std::string& error_string, double x, double y, double a,
                 double q, bool r, const std::string& scale) {
  // Eight parameters in a row are filled: first = 5 covers 5 to 12, first = 7 covers 7 to 14. A
  // change to either column list has to keep this order.
  int i = first;
  st.bind_int(i++, error);
  // With error 0 the column is NULL even when error_string holds text. Both branches advance i, so
  // x keeps its place either way.
  if (error != 0)
    st.bind_text(i++, error_string);
  else
    st.bind_null(i++);
  st.bind_double(i++, x);
  st.bind_double(i++, y);
  st.bind_double(i++, a);
  st.bind_double(i++, q);
  st.bind_int(i++, r ? 1 : 0);
  st.bind_text(i, scale);
}

// Every call checked, so the row is written whole or not at all; any step result but an
// error counts as written.
void run(db_stmt& st) {
  st.step();
  st.finalize();
}

}  // namespace

const char* db_cv_schema_sql() { return k_schema; }

void db_cv_init() {
  scope_tracer tracer("db_cv_init");
  BOT_LOG(debug) << "using cv/sqlite db: " << (path_work() / k_file).string();
  g_db.open();
}

void db_cv_uninit() { g_db.close(); }

void db_cv_schema() { g_db.run_schema(); }

std::string db_cv_backup_stamp() { return db_backup_stamp(); }

bool db_cv_restore() { return g_db.restore(); }

bool db_cv_restore_from(const std::string& name) { return g_db.restore_from(name); }

void db_cv_insert_raw_images(int64_t id, const std::string& name, const std::string& module, const std::string& tag,
                             const std::vector<unsigned char>& img, const std::vector<unsigned char>& templ,
                             int32_t error, const std::string& error_string, double x, double y, double a, double q,
                             bool r, const std::string& scale) {
  auto st = DB_STMT(checked(), k_insert_images);
  // The id column is declared TEXT, so SQLite converts the bound integer: 42 is stored as '42'.
  st.bind_int64(1, id).bind_text(2, name).bind_text(3, module).bind_text(4, tag);
  st.bind_blob(5, img).bind_blob(6, templ);
  bind_result(st, 7, error, error_string, x, y, a, q, r, scale);
  run(st);
}

void db_cv_insert_raw(int64_t id, const std::string& name, const std::string& module, const std::string& tag,
                      int32_t error, const std::string& error_string, double x, double y, double a, double q, bool r,
                      const std::string& scale) {
  auto st = DB_STMT(checked(), k_insert);
  st.bind_int64(1, id).bind_text(2, name).bind_text(3, module).bind_text(4, tag);
  bind_result(st, 5, error, error_string, x, y, a, q, r, scale);
  run(st);
}

// For example 0.05 and 0.1 give "0.05, 0.1"; the decimal separator is a point whatever the locale.
std::string db_cv_scale_text(double x, double y) { return fmt::format("{}, {}", x, y); }
