#pragma once
// Waiting entries of embedded chips (table embed_waiting_info); their rows come from outside.
#include <cstdint>

// Marks done every entry of the embed value: the chip has left its socket.
void waiting_info_done(int32_t embed);
// Drops all entries: the media were reset.
void waiting_info_clear();
