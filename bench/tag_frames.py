#!/usr/bin/env python3
"""Tags every access unit of an H.264 Annex-B stream with its number.

Usage: tag_frames.py IN.h264 OUT.h264

After each access unit delimiter (the stream must be made with aud=1) an SEI
message of type user_data_unregistered is put in: a fixed 16-byte UUID
("QORVBENCHFRAMEID") followed by the frame number as 4 bytes big-endian.
Players in the benchmark read it back from every video frame they get, so a
frame is identified by its content whatever the server did to the
timestamps.  Prints the number of frames tagged.
"""
import sys

UUID = b"QORVBENCHFRAMEID"


def nal_units(data):
    """Yields the NAL units (without start codes) of an Annex-B stream."""
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        start = i + 3
        j = data.find(b"\x00\x00\x01", start)
        end = len(data) if j < 0 else j
        unit = data[start:end]
        # A 4-byte start code leaves a zero at the end of the previous unit.
        if j >= 0 and unit.endswith(b"\x00"):
            unit = unit.rstrip(b"\x00")
        yield unit
        i = j


def escape(rbsp):
    out = bytearray()
    zeros = 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def sei(number):
    payload = UUID + number.to_bytes(4, "big")
    rbsp = bytes([5, len(payload)]) + payload + b"\x80"
    return b"\x06" + escape(rbsp)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    data = open(sys.argv[1], "rb").read()
    out = bytearray()
    count = 0
    for unit in nal_units(data):
        if not unit:
            continue
        out += b"\x00\x00\x00\x01" + unit
        if unit[0] & 0x1F == 9:
            out += b"\x00\x00\x00\x01" + sei(count)
            count += 1
    if count == 0:
        sys.stderr.write("tag_frames: no access unit delimiters (make the stream with aud=1)\n")
        return 1
    open(sys.argv[2], "wb").write(out)
    print(count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
