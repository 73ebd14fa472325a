/*
 * Books programming results on the chip a socket holds and keeps the counts drawn from them.
 * SetResult checks the held parcel, writes its code, tells the device, updates the counts and then
 * raises the socket's own event. Keys for the used flag and the position come from node_name,
 * which needs a living device, so those calls raise once the device is gone.
 */
#include "media/ka_socket.h"

#include <fmt/format.h>

#include "core/botex.h"
#include "core/ka_head_parse.h"
#include "media/kio.h"
#include "options/options.h"
#include "records/parcel.h"

std::atomic<int32_t> global_fail_in_row{0};

CSocket::CSocket(const std::shared_ptr<CKio>& device, const std::string& name) : CSlot(device, name) {}

CSocket::~CSocket() = default;

std::string CSocket::node_name() {
  const auto device = owner_.lock();
  if (!device)
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("socket({}) has no device any more.", holder_name_)));
  return device->KioTag() + "_" + options_get_machine_io_model() + "_" + name_;
}

std::string CSocket::ord_key() { return options_dot_key({node_name(), "ord"}); }

void CSocket::Load(int64_t id) {
  CSlot::Load(id);
  // Resolving the id once brings a stored parcel's record into the live map.
  Payload();
}

int64_t CSocket::Unload() {
  // The record stays live until the chip has left.
  const auto parcel = Payload();
  return CSlot::Unload();
}

void CSocket::Use(bool flag) {
  CSlot::Use(flag);
  fail_in_row_ = 0;
}

void CSocket::set_org(const ka_point_t& p) { set_org(p.x(), p.y(), p.z()); }

void CSocket::set_org(double x, double y, double z) {
  // Built before the comparison, so a socket without a device raises even for an unchanged
  // position, and does so before its coordinates are touched.
  const std::string key = ord_key();
  if (same_coordinates(x, y, z)) return;
  set_coordinates(x, y, z);
  options_io_put_text(key, org_text());
}

void CSocket::load_from_db() {
  const ka_point_p p = ka_point_parse(options_io_get_text(ord_key(), "0 0 0"));
  set_coordinates(p->x(), p->y(), p->z());
}

void CSocket::clear() {
  // Tested first because Unload raises on an empty socket. The count over all sockets is left as
  // it is.
  if (held_id() != -1) Unload();
  fail_in_row_ = 0;
  pass_ = 0;
  fail_ = 0;
  update_result();
}

namespace {

void refuse_unless_takes_result(const std::string& socket, const std::shared_ptr<CParcel>& parcel) {
  if (!parcel) BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("no parcel found inside the socket: {}", socket)));
  const int status = parcel->status_code();
  // A code of 0 or more means already booked: -1 passes, 0 and 3 are refused.
  if (status >= 0)
    BOTEX_THROW(BE_GENERIC,
                botex_info_json(fmt::format("Socket: {}, code: {}, parcel: {}. code should be less than zero.", socket,
                                            status, parcel->id())));
}

}  // namespace

void CSocket::check_takes_result() const { refuse_unless_takes_result(name_, Payload()); }

void CSocket::SetResult(int32_t code) {
  const auto parcel = Payload();
  refuse_unless_takes_result(name_, parcel);
  parcel->set_status_code(code);
  // The device is told before the counts below change, while subscribers to the socket's own event
  // see them updated. Codes 5, 7 and 0 on successive chips take fail_in_row_ through 1, 2 and 0,
  // and leave two fails and one pass.
  notify_owner(SS_RESULT);
  if (code != 0) {
    ++fail_in_row_;
    ++global_fail_in_row;
    ++fail_;
  } else {
    fail_in_row_.exchange(0);
    global_fail_in_row.exchange(0);
    ++pass_;
  }
  sig_raise(*this, SS_RESULT);
}

int32_t CSocket::last_result() const {
  const auto parcel = Payload();
  return parcel ? parcel->status_code() : -1;
}

bool CSocket::payload_unprocessed_p() const {
  const auto parcel = Payload();
  // Narrower than the test in SetResult: a chip with code -2 can still be booked but does not
  // count as unprocessed here.
  return !parcel || parcel->status_code() == -1;
}

int64_t CSocket::hunger() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hunger_;
}

void CSocket::hunger_incr() {
  std::lock_guard<std::mutex> guard(lock_);
  ++hunger_;
}

void CSocket::hunger_reset() { hunger_set(k_hunger_reset); }

void CSocket::hunger_set(int64_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  hunger_ = value;
}

void CSocket::set_state(int32_t state) {
  state_ = state;
  sig_raise(*this, SS_STATE, static_cast<int64_t>(state));
}
