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



#undef QUERYS_PENDING_1
#undef QUERYS_PENDING_2
#undef QUERYS_PENDING_3
