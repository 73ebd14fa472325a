#pragma once
// What accompanies the automatic run without moving a chip: the UPS check of every production
// step, the periodic settings backup at a run start, the checkpoint timings of each step with
// their file "perform.csv", and the errors a step collects to raise after it. Owned by the run
// module; everything here but the checkpoint switch is touched by the engine thread only.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One timing of a production step: its label ("swing+", "swing-", ...) and the steady clock's
// nanoseconds when it was taken.
struct brave_checkpoint_entry {
  std::string label;
  int64_t time = 0;
  bool operator==(const brave_checkpoint_entry&) const = default;
};

// On at program start; each run start sets it from automatic_use_checkpoint.
extern std::atomic<bool> brave_checkpoint_enabled;
// The entries of the current step, in the order taken; the cycle empties it before each step.
extern std::vector<brave_checkpoint_entry> brave_checkpoints;
// Error texts collected during a step by work that must not end it at once; the cycle raises
// them together after the step and empties the list.
extern std::vector<std::string> brave_deferred_errors;

// Ends the run (BE_GENERIC) unless the UPS status line holds exactly one colon followed by a
// finite input voltage of at least 200: "UPS WRONG STATUS <line>" for the wrong shape, "UPS
// WRONG <line>" for no readable voltage, "UPS VOLTAGE <line>" for a low one.
void brave_ups_check();

// Backs the settings database up and stamps the time when the period named by db_backup_timing
// ("daily", "weekly", "monthly", "yearly", exactly) has passed since the last stamp. Any other
// word, or no stamp yet, backs nothing up. A failed backup raises and leaves the stamp.
void brave_periodic_backup();

// Appends the label with the steady clock's time while checkpoints are enabled; otherwise only
// tests the switch, so the road operations pay nothing for it.
void brave_checkpoint(std::string_view label);

// Appends one block of the current entries to "perform.csv" in the output folder: two line
// breaks, one line "label,time,time since the previous entry" per entry (microseconds, the
// first entry's gap 0), one line break. The list is left as it is. A file that cannot be
// written loses the block silently.
void brave_checkpoint_csv();
