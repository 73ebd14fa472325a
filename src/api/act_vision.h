#pragma once
// The vision actions: drive the machine's vision object by scenario name. Each raises
// BE_GENERIC "n/a" while the machine has no vision object (before its initialisation), after
// its own field checks and before any call; the vision object's failures pass through.
#include <optional>
#include <string>

#include <json/value.h>

// The scenario number of a name ("footprint" → 4), compared exactly; 0 ("none") for any
// other text, the empty one included.
int teach_point_names(const std::string& name);

// Activates the scenario of "module" and runs one calculation with the id (the text's leading
// number, 0 when there is none or it is past 64 bits): {"a","id","module","q","r","x","y"},
// "id" its low 32 bits, "module" the text as sent.
Json::Value act_vision_calc(const std::optional<std::string>& module, const std::optional<std::string>& id);

// Switches vision off; null.
Json::Value act_vision_mute();

// Teaches the bound scenario's template: true when the training took, false when it failed
// (the operator is told in a box that never blocks).
Json::Value act_vision_train();

// Sets the bound template's scale to (x, y) and stores it; true. "need x." / "need y.", the
// conversions' own errors, then "wrong x." / "wrong y." for a value that is not finite.
Json::Value act_vision_use_ratio(const std::optional<std::string>& x, const std::optional<std::string>& y);

// Activates the scenario in the background and answers at once: true. "need scenario.".
Json::Value act_vision_use_scenario(const std::optional<std::string>& scenario);

// Stores the working size (32-bit numbers, height converted first); true. "need width." /
// "need height.".
Json::Value act_vision_use_size(const std::optional<std::string>& width, const std::optional<std::string>& height);
