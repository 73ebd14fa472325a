#pragma once
// Storage of production-unit rows (projects, jobs): the same columns in tables of their
// own, each family with its own statement texts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "records/quantity.h"

struct unit_sql {
  const char* rowid_by_name;
  const char* load;
  const char* insert;
  const char* update;
  const char* rowids_between;
};

extern const unit_sql project_sql;
extern const unit_sql job_sql;

std::optional<int64_t> unit_rowid_by_name(const unit_sql& sql, const std::string& name);
std::optional<unit_info_t> unit_load(const unit_sql& sql, int64_t rowid);
void unit_insert(const unit_sql& sql, const unit_info_t& r);
void unit_update(const unit_sql& sql, const unit_info_t& r);
std::vector<int64_t> unit_rowids_between(const unit_sql& sql, const std::string& from, const std::string& to);
// Each unit at the index of its rowid, null between; [] when none matches.
Json::Value units_get(const unit_sql& sql, const std::string& from, const std::string& to);
Json::Value unit_json_by_rowid(const unit_sql& sql, int64_t rowid);
