#!/usr/bin/env python3
"""Writes a short tone as MPEG-1 Layer III frames (48 kHz, mono, 64 kbit/s, no bit reservoir).

Each granule holds one spectral line and nothing else, so the frames need no psychoacoustics: the
Huffman code of table 1 for the pair that holds the line, and the one-bit code of the zero pairs
before it. Usage: tone-mp3.py OUT [LINE] [FRAMES]."""
import sys

FRAME_BYTES = 192            # 144 * 64000 / 48000, no padding at this rate
HEADER = bytes([0xFF, 0xFB, 0x54, 0xC0])  # MPEG-1, Layer III, no CRC, 64 kbit/s, 48 kHz, mono


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, width):
        for i in range(width - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def to_bytes(self, size):
        bits = self.bits + [0] * (size * 8 - len(self.bits))
        assert len(bits) == size * 8
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def granule_data(line, negative):
    """Huffman data of one granule: zero pairs, then the pair holding the line (table 1)."""
    data = Bits()
    pair = line // 2
    for _ in range(pair):
        data.put(0b1, 1)                  # (0, 0)
    if line % 2:
        data.put(0b001, 3)                # (0, 1)
    else:
        data.put(0b01, 2)                 # (1, 0)
    data.put(1 if negative else 0, 1)     # the sign of the one non-zero value
    return data.bits, pair + 1


def frame(line, gain, first_negative):
    side = Bits()
    main = Bits()
    side.put(0, 9)    # main_data_begin: no reservoir
    side.put(0, 5)    # private bits
    side.put(0, 4)    # scfsi
    for granule in range(2):
        bits, big_values = granule_data(line, first_negative ^ (granule == 1))
        main.bits += bits
        side.put(len(bits), 12)   # part2_3_length (no scale factors: scalefac_compress 0)
        side.put(big_values, 9)
        side.put(gain, 8)
        side.put(0, 4)            # scalefac_compress
        side.put(0, 1)            # window_switching_flag
        for _ in range(3):
            side.put(1, 5)        # table_select: table 1
        side.put(7, 4)            # region0_count
        side.put(7, 3)            # region1_count
        side.put(0, 1)            # preflag
        side.put(0, 1)            # scalefac_scale
        side.put(0, 1)            # count1table_select
    assert len(side.bits) == 136
    return HEADER + side.to_bytes(17) + main.to_bytes(FRAME_BYTES - 4 - 17)


def main():
    out = sys.argv[1]
    line = int(sys.argv[2]) if len(sys.argv) > 2 else 21    # about 900 Hz
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 13  # about 0.3 s
    with open(out, "wb") as f:
        for i in range(frames):
            # Quieter first and last frames soften the clicks at both ends.
            gain = 188 if i in (0, frames - 1) else 196
            f.write(frame(line, gain, i % 2 == 1))


if __name__ == "__main__":
    main()
