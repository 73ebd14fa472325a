#include "records/db_cv.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/paths.h"
#include "engine/bnw_texts.h"
#include "records/db_recoverable.h"

namespace {

constexpr const char* k_file = "cv8.db";

constexpr const char* k_schema = R"sql(PRAGMA synchronous = OFF;
BEGIN TRANSACTION;
CREATE TABLE IF NOT EXISTS `property` (`name` TEXT UNIQUE, `value` TEXT, `ts` DATETIME DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS `raw2` (`id` TEXT, `name` TEXT, `module` TEXT, `tag` TEXT, `img` BLOB, `templ` BLOB, `error` INTEGER, `error_string` TEXT, `x` REAL, `y` REAL, `a` REAL, `q` REAL, `r` INTEGER, `scale` TEXT, `ts` DATETIME DEFAULT (datetime('now')));
COMMIT;
)sql";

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

// One insert: every call checked, the first failure logs the statement with what was bound
// so far and raises; the row is written whole or not at all.
class insert {
 public:
  insert(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
  }
  ~insert() { sqlite3_finalize(stmt_); }
  insert(const insert&) = delete;
  insert& operator=(const insert&) = delete;

  int next() { return ++index_; }
  void int64(int64_t v) { check(sqlite3_bind_int64(stmt_, next(), v)); }
  void int32(int32_t v) { check(sqlite3_bind_int(stmt_, next(), v)); }
  void real(double v) { check(sqlite3_bind_double(stmt_, next(), v)); }
  void text(const std::string& v) {
    check(sqlite3_bind_text(stmt_, next(), v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  void null() { check(sqlite3_bind_null(stmt_, next())); }
  void blob(const std::vector<unsigned char>& v) {
    // A zero-length blob still binds as a blob, not as NULL.
    check(sqlite3_bind_blob64(stmt_, next(), v.empty() ? "" : static_cast<const void*>(v.data()), v.size(),
                              SQLITE_TRANSIENT));
  }
  void run() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW && rc != SQLITE_OK) fail();
    sqlite3_stmt* s = stmt_;
    stmt_ = nullptr;
    if (sqlite3_finalize(s) != SQLITE_OK) fail();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail();
  }
  [[noreturn]] void fail() {
    BOT_LOG(error) << sqlite_statement_text(stmt_);
    // Taken before the statement goes, which could reset the connection's error.
    Json::Value payload = sqlite_error_json(db_);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    BOTEX_THROW(BE_SQLITE, payload);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

void bind_result(insert& st, int32_t error, const std::string& error_string, double x, double y, double a, double q,
                 bool r, const std::string& scale) {
  st.int32(error);
  if (error != 0)
    st.text(error_string);
  else
    st.null();
  st.real(x);
  st.real(y);
  st.real(a);
  st.real(q);
  st.int32(r ? 1 : 0);
  st.text(scale);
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
  insert st(checked(), k_insert_images);
  st.int64(id);
  st.text(name);
  st.text(module);
  st.text(tag);
  st.blob(img);
  st.blob(templ);
  bind_result(st, error, error_string, x, y, a, q, r, scale);
  st.run();
}

void db_cv_insert_raw(int64_t id, const std::string& name, const std::string& module, const std::string& tag,
                      int32_t error, const std::string& error_string, double x, double y, double a, double q, bool r,
                      const std::string& scale) {
  insert st(checked(), k_insert);
  st.int64(id);
  st.text(name);
  st.text(module);
  st.text(tag);
  bind_result(st, error, error_string, x, y, a, q, r, scale);
  st.run();
}

std::string db_cv_scale_text(double x, double y) { return fmt::format("{}, {}", x, y); }
