#pragma once
// The server's limits and idle times, and where it listens. The program keeps the defaults;
// tests shorten the times, listen on 127.0.0.1 and take a free port.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct am_settings {
  // 0: any free port (the one bound is reported by am_bound_port).
  uint16_t port = 8081;
  // Empty: all interfaces ("::" taking IPv4 too, "0.0.0.0" without IPv6); else an IPv4 or
  // IPv6 address.
  std::string address;
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 1024 * 1024;
  std::chrono::milliseconds http_idle{10000};
  std::size_t ws_message_max = 16384;
  std::chrono::milliseconds ws_idle{16000};
  // Bytes a WebSocket client may have waiting before messages for it are dropped.
  std::size_t ws_queue_limit = 1024 * 1024;
  // Pause before accepting again after a failed accept (out of file handles).
  std::chrono::milliseconds accept_retry{1000};
};

// Read by a server when it starts.
void am_settings_set(const am_settings& settings);
am_settings am_settings_get();

// The settings' address and port from a listen address as the configuration writes it:
// "<IPv4 address>:port" or "[<IPv6 address>]:port", "0.0.0.0" (or no address) for all
// interfaces. False, the settings untouched, for a text of another form (a host name
// included) or a port beyond 65535.
bool am_settings_listen_on(am_settings& settings, std::string_view text);

// The settings' address and port as a listen address ("0.0.0.0:8081", "[::1]:8081").
std::string am_settings_listen_text(const am_settings& settings);

// The port of the last server that bound one; 0 before.
uint16_t am_bound_port();

// The most bytes any WebSocket client has had waiting since the last reset.
std::size_t am_ws_peak_queued();
void am_ws_peak_reset();

// Server threads not yet joined (serving, draining or ended).
std::size_t am_server_threads();

// Ends every server at once: closes its listen socket and connections, then joins its thread.
// For the program's end and for tests.
void am_servers_end();
