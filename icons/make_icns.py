#!/usr/bin/env python3
"""Writes an Apple icon file from PNG images.

Usage: make_icns.py OUTPUT TYPE=PNG_FILE...

The file is the magic "icns" and the big-endian length of the whole file, followed by one entry
per image: its four-character type (for example "ic07" for 128 px, "ic08" for 256 px, "ic09" for
512 px), the big-endian length of the entry including its 8-byte header, and the PNG bytes.
"""

import os
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def main(arguments):
    if len(arguments) < 2:
        sys.exit(__doc__)
    output, specs = arguments[0], arguments[1:]
    entries = b""
    for spec in specs:
        kind, separator, path = spec.partition("=")
        if not separator or len(kind.encode("ascii")) != 4:
            sys.exit(f"make_icns.py: expected TYPE=PNG_FILE with a four-character type: {spec}")
        with open(path, "rb") as image:
            data = image.read()
        if not data.startswith(PNG_SIGNATURE):
            sys.exit(f"make_icns.py: not a PNG file: {path}")
        entries += kind.encode("ascii") + struct.pack(">I", 8 + len(data)) + data
    contents = b"icns" + struct.pack(">I", 8 + len(entries)) + entries
    temporary = output + ".tmp"
    with open(temporary, "wb") as icon:
        icon.write(contents)
    os.replace(temporary, output)


if __name__ == "__main__":
    main(sys.argv[1:])
