#pragma once
// The discovery echo: a host on the network finds the machine by sending a datagram to the
// configured UDP port (`discovery_port`) and getting it straight back. Runs on the shared I/O
// service from the boot (when the API server is enabled) until the main program's shutdown.

// Starts echoing on `discovery_port` (all local IPv4 addresses); always 0. An echo still
// running is closed first. A port that cannot be bound raises the socket library's error.
int lighthouse_start();
// Closes the echo: the pending receive ends and nothing starts after it. A shutdown failure
// other than the socket not being connected (as an unconnected UDP socket never is) is raised
// as the socket library's error.
void lighthouse_stop();
