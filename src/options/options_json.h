#pragma once
// The options in bulk as JSON: the snapshot, the apply object and the selection. Every
// option value travels as text, in its text form.
#include <json/value.h>

// "machine_info", "config", "correction_site_mounted" (false) and one string member per
// option of the snapshot; a stored value out of bounds fails the whole snapshot.
Json::Value options_to_json();
// Applies the members named like options, in the fixed order of application, through the
// typed setters; absent, null and empty members are skipped (but for machine_io). The
// first failure ends it, keeping what was applied before. Ends by signalling
// "automatic_vision", "automatic_device".
void options_from_json(const Json::Value& values);
// The options named in the array, "config" and "machine_info" on request, and
// "force_job_qty" when the configuration forces one; null when nothing was added.
Json::Value options_with_json(const Json::Value& names);

// A JSON value as option text: a string verbatim, a number in plain decimal (never with an
// exponent), a boolean as true/false, null as empty; an array or object raises the JSON
// library's type error.
std::string options_json_text(const Json::Value& v);
