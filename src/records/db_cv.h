#pragma once
// The vision records database "cv8.db": one row per evaluated vision job, written by the
// vision queue and read by nothing in the machine. Opened, recovered and closed like the
// records database.
#include <cstdint>
#include <string>
#include <vector>

void db_cv_init();
void db_cv_uninit();
void db_cv_schema();
bool db_cv_restore();
std::string db_cv_backup_stamp();
bool db_cv_restore_from(const std::string& name);

// One row of raw2 with the frame and the template as JPEG bytes.
void db_cv_insert_raw_images(int64_t id, const std::string& name, const std::string& module, const std::string& tag,
                             const std::vector<unsigned char>& img, const std::vector<unsigned char>& templ,
                             int32_t error, const std::string& error_string, double x, double y, double a, double q,
                             bool r, const std::string& scale);
// The same row without images (img and templ stay NULL).
void db_cv_insert_raw(int64_t id, const std::string& name, const std::string& module, const std::string& tag,
                      int32_t error, const std::string& error_string, double x, double y, double a, double q, bool r,
                      const std::string& scale);

// The scale column's text: x and y in millimetres per pixel, "{}, {}", shortest forms.
std::string db_cv_scale_text(double x, double y);

// The whole schema script, as it runs on every open.
const char* db_cv_schema_sql();
