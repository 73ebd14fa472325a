#pragma once
// A holder: any place of the machine that holds at most one chip (a tray cell, a tape
// pocket, a tube place, a programmer socket, a nozzle). It knows its chip by parcel id and
// keeps that id in the running-state store under its holder name, so a holder made again
// after a restart finds the chip its predecessor left. The slots build on it.
#include <cstdint>
#include <memory>
#include <string>

#include "records/running.h"

class CParcel;

class CHolder {
 public:
  explicit CHolder(const std::string& holder_name);
  virtual ~CHolder();

  // Load and Unload test, then write, without a lock: callers serialise the operations
  // on one holder.
  // Puts an id into the empty holder; BE_GENERIC when it holds one already.
  virtual void Load(int64_t id);
  // Takes the id out; BE_GENERIC when empty. The last payload stays.
  virtual int64_t Unload();

  // A new handle on the held parcel at every call; empty when the holder is empty.
  std::shared_ptr<CParcel> Payload() const;
  // The id most recently loaded, -1 when none.
  int64_t LastPayload() const;

 protected:
  // The held id, -1 when empty.
  int64_t held_id() const;

  // Fixed at construction: the prefix of the payload keys.
  const std::string holder_name_;

 private:
  // The held id in the running state: the run asks every holder for its chip many times a
  // step. Its key and that of the last payload are built once.
  const running_int_slot payload_;
  const std::string last_payload_key_;
};
