#pragma once
// Small values that must survive a restart (holder payloads, media cursors, device states,
// odometers): typed caches filled from table `running` on first read, written back as one
// batch at the end of an automatic run.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

int64_t running_get_int(const std::string& name, int64_t def);
double running_get_double(const std::string& name, double def);
std::string running_get_string(const std::string& name, const std::string& def);

void running_set_int(const std::string& name, int64_t value);
void running_set_double(const std::string& name, double value);
void running_set_string(const std::string& name, const std::string& value);

// Writes every cached name; the caches stay as they are.
void running_persist();

// Where one name's integer lives in the cache, found (and loaded, as running_get_int loads it)
// once, for a caller that reads the same name many times a step: reading and writing through it
// is reading and writing that name, without looking it up again. Valid for the process's life.
class running_int_place {
 public:
  int64_t get() const { return value_->load(); }
  void set(int64_t value) const { value_->store(value); }

 private:
  friend running_int_place running_int_find(const std::string& name, int64_t def);
  explicit running_int_place(std::atomic<int64_t>* value) : value_(value) {}
  std::atomic<int64_t>* value_;
};

running_int_place running_int_find(const std::string& name, int64_t def);

// One name's integer for an object that asks for it many times (a holder's chip, a device's
// status): the name built once and its place found at the first use; a first look that fails
// (the records not open yet) is tried again at the next use.
class running_int_slot {
 public:
  running_int_slot(std::string name, int64_t def) : name_(std::move(name)), def_(def) {}
  const std::string& name() const { return name_; }
  int64_t get() const { return place().get(); }
  void set(int64_t value) const { place().set(value); }

 private:
  const running_int_place& place() const;

  const std::string name_;
  const int64_t def_;
  mutable std::once_flag found_;
  mutable std::optional<running_int_place> place_;  // set once, under found_
};
