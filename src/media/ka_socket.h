#pragma once
// A programmer socket: the slot of a programmer device into which the head places a chip
// to be programmed. The device creates its sockets ("M1" to "M8") with itself as owner. On
// top of the slot a socket books the programming result of its chip, counts passes, fails
// and fails in a row, keeps a hunger count of the device's runs since its last empty check
// and a state the run sets when it takes the socket out of use. Its used flag and position
// are keyed by the device's tag, the option machine_io_model and its name; the position
// is kept per machine layout as well.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "media/ka_slot.h"

// Consecutive failed results over all sockets. Results raise it, a pass zeroes it; the run
// compares it with its limit and zeroes it when a run starts and when the media are reset.
extern std::atomic<int32_t> global_fail_in_row;

class CSocket : public CSlot {
 public:
  CSocket(const std::shared_ptr<CKio>& device, const std::string& name);
  ~CSocket() override;

  // Also brings the chip's parcel record into the live parcel map.
  void Load(int64_t id) override;
  int64_t Unload() override;
  // Also zeroes the socket's fails in a row, whatever the flag.
  void Use(bool flag) override;
  // "<tag>_<machine_io_model>_<name>", the model read at each call. A socket whose device
  // is gone has no node name: this, and so the used flag and the position, raise
  // BE_GENERIC rather than share keys with every other device's socket of that name.
  std::string node_name() override;
  // Stores a changed position for the current layout; no event either way.
  void set_org(double x, double y, double z) override;
  void load_from_db() override;
  // Empties the socket and zeroes its pass, fail and fail-in-row counts (the device's Reset).
  virtual void clear();
  virtual void set_org(const ka_point_t& p);
  virtual std::string ord_key();

  // Books the result of the held chip: 0 a pass, anything else a fail. A parcel whose
  // code is still negative can be booked again.
  void SetResult(int32_t code);
  // Raises what SetResult would for a socket that cannot take a result (no chip held, or its
  // chip booked already), so that a booking of several sockets can refuse before it books any.
  void check_takes_result() const;
  int32_t pass_count() const { return pass_; }
  int32_t fail_count() const { return fail_; }
  int32_t fail_in_row() const { return fail_in_row_; }
  // The held parcel's code, -1 when empty.
  int32_t last_result() const;
  // True when empty or the held parcel is not programmed yet.
  bool payload_unprocessed_p() const;

  int64_t hunger() const;
  void hunger_incr();
  // Back to 32767, which makes an empty check due at once.
  void hunger_reset();
  void hunger_set(int64_t value);

  // Raises SS_STATE with the state as value; the device is not told.
  void set_state(int32_t state);

 private:
  static constexpr int64_t k_hunger_reset = 0x7fff;

  // Booked on the device's worker thread, read on the engine and API threads.
  std::atomic<int32_t> pass_{0};
  std::atomic<int32_t> fail_{0};
  std::atomic<int32_t> fail_in_row_{0};
  mutable std::mutex lock_;  // guards hunger_ only
  int64_t hunger_ = k_hunger_reset;
  int32_t state_ = 0;  // never read back: seen only through SS_STATE
};
