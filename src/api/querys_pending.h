#pragma once
// Placeholders: the device and site queries and the media, slot, nozzle and cell queries are
// not built yet. Each refuses with BE_GENERIC {"info":"n/a"} whatever it is given, so their
// routes and entries exist with their parameters.
#include <optional>
#include <string>

#include <json/value.h>

#define QUERYS_PENDING_1(name) Json::Value qry_##name(const std::optional<std::string>&);
#define QUERYS_PENDING_2(name) \
  Json::Value qry_##name(const std::optional<std::string>&, const std::optional<std::string>&);
#define QUERYS_PENDING_3(name)                                                                    \
  Json::Value qry_##name(const std::optional<std::string>&, const std::optional<std::string>&, \
                         const std::optional<std::string>&);


QUERYS_PENDING_1(nozzle_offset)
QUERYS_PENDING_1(cell_pos)
QUERYS_PENDING_2(nozzle_use)
QUERYS_PENDING_1(nozzle_used)
QUERYS_PENDING_3(slot_use)
QUERYS_PENDING_2(slot_used)
QUERYS_PENDING_2(io_use)
QUERYS_PENDING_1(io_used)
QUERYS_PENDING_3(slot_mark_bad)
QUERYS_PENDING_2(slot_is_bad)

#undef QUERYS_PENDING_1
#undef QUERYS_PENDING_2
#undef QUERYS_PENDING_3
