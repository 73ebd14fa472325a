#pragma once
// The current job and what the media hold: a described job made current with its media's
// parts of the description, a fill description handed to one medium, and the capacity
// actions beside them. Each answers true; a failure of its own checks is BE_GENERIC.
#include <json/value.h>

#include <optional>
#include <string>

// Makes the job of "js" current (job_new's own checks and refusals pass through), then posts
// each tape and tube medium its section's "any" member and after it its own ("A", or "B" for
// the second tape input). "need js." without the field; "missing key: name." when the
// description has no "name" or does not parse. A description, "info" or section that is
// neither an object nor null raises the JSON library's type error.
Json::Value act_job_fill_info(const std::optional<std::string>& js);

// Posts the text unchanged to the medium: "need js." without it, "n/a" without the medium.
Json::Value act_tray_fill_info(const std::optional<std::string>& js);
Json::Value act_reelin1_fill_info(const std::optional<std::string>& js);
Json::Value act_reelin2_fill_info(const std::optional<std::string>& js);
Json::Value act_reelout_fill_info(const std::optional<std::string>& js);
Json::Value act_tubein_fill_info(const std::optional<std::string>& js);
Json::Value act_tubeout_fill_info(const std::optional<std::string>& js);

// Only checks: "need cap." without the field, "n/a" without the medium. The text is never
// read; a medium's capacity comes with its fill description.
Json::Value act_reelin1_fill_capacity(const std::optional<std::string>& capacity);
Json::Value act_reelin2_fill_capacity(const std::optional<std::string>& capacity);
Json::Value act_reelout_fill_capacity(const std::optional<std::string>& capacity);
Json::Value act_tubein_fill_capacity(const std::optional<std::string>& capacity);
Json::Value act_tubeout_fill_capacity(const std::optional<std::string>& capacity);
