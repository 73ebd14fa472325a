#pragma once
// The 3-D pin check: a checker at the gate-guard station that inspects the pins of a programmed
// chip held over it. The machine connects to `gateguard_uri` for each check, sends "3D" and
// passes the chip only on the reply "#OK". The automatic run makes the connection handle when
// it starts and releases it when it ends.

// Makes the handle (run start) and releases it (run end).
void pin3d_init();
void pin3d_uninit();

// 0 when the checker replied "#OK" (blanks around it allowed), -1 for any other reply, -2
// without a handle (nothing is contacted). Raises BE_GENERIC when the connection, the send or
// the receive fails, and when no reply came within `gateguard_wait_time` ms.
int pin3d_check();
