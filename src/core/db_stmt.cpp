/*
 * Carries one statement from prepare to finalize. Callers bind parameters (numbered from 1), step,
 * read the current row's columns (numbered from 0), and may reset to run again. A failed prepare,
 * bind, step or finalize ends in fail(), which throws and leaves no statement behind, so the
 * object is finished after an error.
 */
#include "core/db_stmt.h"

#include <sqlite3.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/bnw_texts.h"

db_stmt::db_stmt(sqlite3* db, const char* sql, const char* file, int line) : db_(db), lock_(db), file_(file), line_(line) {
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
}

// The lock_ member is destroyed after this body, so the statement is finalized while the
// connection is still locked.
db_stmt::~db_stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void db_stmt::fail() {
  if (klog::enabled(klog::error)) klog::record(klog::error, file_, line_).stream() << log_quote_lines(sqlite_statement_text(stmt_));
  // The error payload is read before the statement goes, which could reset it.
  Json::Value payload = sqlite_error_json(db_);
  if (stmt_) {
    sqlite3_finalize(stmt_);
    // Cleared so that the destructor, run as the exception unwinds, does not finalize it again.
    stmt_ = nullptr;
  }
  lock_.unlock();
  ::botex_throw(BE_SQLITE, payload, file_, line_);
}

db_stmt& db_stmt::bind_int(int index, int32_t value) {
  if (sqlite3_bind_int(stmt_, index, value) != SQLITE_OK) fail();
  return *this;
}

db_stmt& db_stmt::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
  return *this;
}

db_stmt& db_stmt::bind_double(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail();
  return *this;
}

db_stmt& db_stmt::bind_text(int index, const std::string& value) {
  if (sqlite3_bind_text(stmt_, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    fail();
  return *this;
}

db_stmt& db_stmt::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail();
  return *this;
}

db_stmt& db_stmt::bind_blob(int index, const std::vector<unsigned char>& value) {
  // data() of an empty vector may be null, and SQLite binds a null pointer as NULL whatever the
  // length.
  const void* data = value.empty() ? "" : static_cast<const void*>(value.data());
  if (sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail();
  return *this;
}

bool db_stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE || rc == SQLITE_OK) return false;
  fail();
}

void db_stmt::step_done() {
  if (sqlite3_step(stmt_) != SQLITE_DONE) fail();
}

void db_stmt::reset() { sqlite3_reset(stmt_); }

void db_stmt::finalize() {
  // sqlite3_finalize frees the statement even when it returns an error, so the member is cleared
  // first and fail() cannot free it twice.
  sqlite3_stmt* s = stmt_;
  stmt_ = nullptr;
  if (sqlite3_finalize(s) != SQLITE_OK) fail();
  lock_.unlock();
}

bool db_stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t db_stmt::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double db_stmt::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string db_stmt::column_text(int column) const {
  const unsigned char* t = sqlite3_column_text(stmt_, column);
  if (!t) return std::string();
  // The byte count is read after sqlite3_column_text, which may convert the value and change its
  // length; using it keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}
