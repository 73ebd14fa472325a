#pragma once
// A process-wide entry holding one shared part. Threads copy the part out while start-up or
// shut-down replaces it: the copy and the replacement never touch the pointer at once, and a
// copy taken keeps its part alive however the entry changes.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

template <class T>
class shared_slot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return part_;
  }

  // The part replaced is released outside the lock: its destructor may take its time.
  void set(std::shared_ptr<T> part) { exchange(std::move(part)); }

  // Replaces the part and hands back the one it held, in one step.
  std::shared_ptr<T> exchange(std::shared_ptr<T> part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(part_, std::move(part));
  }

  // Replaces the part by change(current part) in one step, so no other change falls between
  // the read and the write. change runs under the entry's lock: it must not use the entry.
  // When it throws, the entry keeps its part.
  template <class Change>
  void update(Change&& change) {
    std::shared_ptr<T> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::shared_ptr<T> next = change(std::as_const(part_));
      old = std::exchange(part_, std::move(next));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> part_;
};

// Runs `release` at exit before the statics made so far are destroyed, the logging core among
// them; releases registered later run first.
void release_at_exit(std::function<void()> release);

// A registry's entry, made once for the whole process. A part still in it at exit (a start-up
// that failed half-way, a shut-down never reached) is released before the statics it may use
// are destroyed, rather than by the entry's own static destructor after them. Only for entries
// of static storage: the release at exit refers to the entry.
template <class T>
class registry_slot {
 public:
  std::shared_ptr<T> get() const { return slot_.get(); }
  void set(std::shared_ptr<T> part) { exchange(std::move(part)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> part) {
    if (part) std::call_once(armed_, [this] { release_at_exit([this] { slot_.set(nullptr); }); });
    return slot_.exchange(std::move(part));
  }
  template <class Change>
  void update(Change&& change) {
    std::call_once(armed_, [this] { release_at_exit([this] { slot_.set(nullptr); }); });
    slot_.update(std::forward<Change>(change));
  }

 private:
  shared_slot<T> slot_;
  std::once_flag armed_;
};

// A registry's container (a list or a map of parts), published whole and never changed in
// place: a reader gets a copy of the one it finds, a setter puts a new one in its stead, so a
// reader never sees a container half rebuilt. What is still in it at exit is released with the
// other entries. Only for entries of static storage.
template <class Container>
class registry_container {
 public:
  Container get() const {
    const std::shared_ptr<const Container> held = slot_.get();
    return held ? *held : Container{};
  }
  void set(Container parts) { slot_.set(std::make_shared<const Container>(std::move(parts))); }
  // A read-modify-write of the container, whole under the entry's lock: change must not use
  // the entry.
  template <class Change>
  void update(const Change& change) {
    slot_.update([&](const std::shared_ptr<const Container>& held) {
      Container parts = held ? *held : Container{};
      change(parts);
      return std::make_shared<const Container>(std::move(parts));
    });
  }

 private:
  registry_slot<const Container> slot_;
};
