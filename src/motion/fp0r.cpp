/*
 * Sends codes to the PLC with a pause between them and passes its answers on to subscribers.
 * Start-up picks a real or a fake link by configuration, puts it in the shared slot and then
 * starts it, which for the real link opens the port. From then on a write goes through the port
 * held in port_, while received bytes go through OnRead to sig_data. Shut-down stops the link
 * before emptying the slot, so a copy still held elsewhere finds no port and its writes do
 * nothing.
 */
#include "motion/fp0r.h"

#include <exception>
#include <string>
#include <thread>

#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/shared_slot.h"
#include "core/utils.h"
#include "motion/serial_port.h"

CFP0R::~CFP0R() = default;

namespace {
registry_slot<CFP0R> g_fp0r;
}  // namespace

std::shared_ptr<CFP0R> ka_fp0r() { return g_fp0r.get(); }
void ka_fp0r_set(std::shared_ptr<CFP0R> link) { g_fp0r.set(std::move(link)); }

void CFakeFP0R::Write(const char*, size_t) {}
void CFakeFP0R::Start() {}
void CFakeFP0R::Stop() {}

// Pacing counts from construction, so even the first write may wait out the rest of the idle gap.
CRealFP0R::CRealFP0R() : last_write_(std::chrono::steady_clock::now()) { BOT_LOG(debug) << "Creating fp0r"; }

CRealFP0R::~CRealFP0R() {
  BOT_LOG(debug) << "Destroying fp0r";
  port_.set(nullptr);
}

void CRealFP0R::Start() {
  BOT_LOG(debug) << "start fp0r plc!";
  const std::string port = conf_fp0r_port();
  try {
    const auto baud = conf_fp0r_baudrate();
    // The setting is in milliseconds: 20 becomes 20000 microseconds. Widening before multiplying
    // keeps a large value from overflowing int.
    idle_gap_ = std::chrono::microseconds(static_cast<int64_t>(conf_fp0r_idle()) * 1000);
    BOT_LOG(debug) << "open: " << port << "@" << baud;
    BOT_LOG(debug) << "idle: " << idle_gap_.count();
    // The relay link runs without parity whatever the configuration says.
    auto serial = std::make_shared<CallbackAsyncSerial>(port, static_cast<unsigned>(baud), AsyncSerial::parity_none,
                                                        8, AsyncSerial::flow_none, AsyncSerial::stop_one);
    serial->SetReadCallback([this](const char* bytes, size_t count) { OnRead(bytes, count); });
    port_.set(serial);
  } catch (const std::exception& e) {
    Json::Value payload;
    payload["info"] = translate("Failed to open PLC/fp0r at port: ") + port + "; " + translate("Error/info: ") + e.what();
    BOTEX_THROW(BE_GENERIC, payload);
  }
}

void CRealFP0R::Stop() {
  BOT_LOG(debug) << "stop fp0r";
  // Whoever swaps the port out closes it, so a repeated Stop finds null and returns.
  auto port = port_.exchange(nullptr);
  if (!port) return;
  if (port->IsOpen()) {
    try {
      port->Close();
    } catch (const std::exception& e) {
      BOT_LOG(warning) << "stop fp0r: " << e.what();
    }
  }
  // The callback holds a bare this, so it must not outlive the link.
  port->ClearReadCallback();
}

void CRealFP0R::Write(const char* bytes, size_t count) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (count > 0) BOT_LOG(debug) << "write to fp0r: " << static_cast<int>(static_cast<unsigned char>(bytes[0]));
  auto port = port_.get();
  if (!port || !port->IsOpen()) return;
  // The PLC needs a quiet line between two codes, counted from the end of the previous write.
  auto remaining = idle_gap_ - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                      last_write_);
  // With a 20 ms gap and 5 ms elapsed, this sleeps 15 ms, holding write_mutex_ so later writers
  // queue behind; under 1 ms left is not waited for.
  if (remaining >= std::chrono::milliseconds(1) && conf_comizoa_mounted() != "fake") {
    std::this_thread::sleep_for(remaining);
    if (!port->IsOpen()) return;  // stopped meanwhile
  }
  port->Write(bytes, count);
  last_write_ = std::chrono::steady_clock::now();
}

void CRealFP0R::OnRead(const char* bytes, size_t count) {
  if (count > 0) {
    const int first = static_cast<unsigned char>(bytes[0]);
    BOT_LOG(debug) << "read from plc: " << first;
    // An answer outside 1 to 18 is only logged; subscribers still receive it.
    if (first < 1 || first > 18) BOT_LOG(error) << fill1(translate("Weird value found: {1}"), std::to_string(first));
  }
  sig_data(bytes, static_cast<unsigned>(count));
}

void fp0r_create_for_tq03() {
  scope_tracer tracer("fp0r_create_for_tq03");
  if (conf_fp0r_mounted() == "real")
    ka_fp0r_set(std::make_shared<CRealFP0R>());
  else
    ka_fp0r_set(std::make_shared<CFakeFP0R>());
  if (auto link = ka_fp0r())
    link->Start();
  else
    BOT_LOG(fatal) << "fatal: fp0r is zero.";
}

void fp0r_destroy_for_tq03() {
  scope_tracer tracer("fp0r_destroy_for_tq03");
  if (auto link = ka_fp0r()) {
    link->Stop();
    ka_fp0r_set(nullptr);
  }
}
