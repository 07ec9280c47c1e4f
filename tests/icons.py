#!/usr/bin/env python3
"""Checks the icon files of icons/: the three PNG sizes, and the ICNS container with its 128 and
256 px PNG entries (the ICO file is checked through the Windows resources).

Usage: icons.py <source dir>
"""
import pathlib
import struct
import sys

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def png_shape(data):
    """(width, height, bit depth, colour type) of a PNG, or None."""
    if data[:8] != PNG_MAGIC or data[12:16] != b"IHDR":
        return None
    return struct.unpack_from(">IIBB", data, 16)


def main():
    icons = pathlib.Path(sys.argv[1]) / "icons"
    failures = []
    for name, side in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        shape = png_shape((icons / name).read_bytes())
        if shape != (side, side, 8, 6):
            failures.append(f"{name}: {shape}, want {side}x{side} 8-bit RGBA")

    data = (icons / "icon.icns").read_bytes()
    if data[:4] != b"icns" or struct.unpack_from(">I", data, 4)[0] != len(data):
        failures.append("icon.icns: bad header or length")
    else:
        entries, off = {}, 8
        while off + 8 <= len(data):
            kind, length = data[off:off + 4].decode("latin-1"), struct.unpack_from(">I", data, off + 4)[0]
            if length < 8 or off + length > len(data):
                failures.append(f"icon.icns: entry {kind} runs past the end")
                break
            entries[kind] = png_shape(data[off + 8:off + length])
            off += length
        want = {"ic07": (128, 128, 8, 6), "ic08": (256, 256, 8, 6)}
        if entries != want:
            failures.append(f"icon.icns entries {entries}, want {want}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
