#!/usr/bin/env python3
"""Writes a copy of a flattened device tree whose header stays sound and
whose structure block is damaged at the first property of the node "later":

    break_tree.py token INPUT OUTPUT   the property's token becomes 0xa,
                                       which is no token
    break_tree.py name INPUT OUTPUT    the property's name offset points
                                       past the end of the strings block
"""
import struct
import sys

FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END = 1, 2, 3, 4, 9


def later_property(blob):
    """Offset in blob of the first property token inside /later."""
    off_struct, = struct.unpack_from(">I", blob, 8)
    at = off_struct
    path = []
    while True:
        token, = struct.unpack_from(">I", blob, at)
        if token == FDT_BEGIN_NODE:
            end = blob.index(b"\0", at + 4)
            path.append(blob[at + 4:end].decode())
            at = (end + 1 + 3) & ~3
        elif token == FDT_END_NODE:
            path.pop()
            at += 4
        elif token == FDT_PROP:
            if path == ["", "later"]:
                return at
            length, = struct.unpack_from(">I", blob, at + 4)
            at += 12 + ((length + 3) & ~3)
        elif token == FDT_NOP:
            at += 4
        else:
            raise SystemExit("break_tree.py: no property in /later")


if __name__ == "__main__":
    mode, source, output = sys.argv[1:4]
    blob = bytearray(open(source, "rb").read())
    at = later_property(blob)
    if mode == "token":
        struct.pack_into(">I", blob, at, 0xa)
    elif mode == "name":
        size_strings, = struct.unpack_from(">I", blob, 32)
        struct.pack_into(">I", blob, at + 8, size_strings + 0x40)
    else:
        raise SystemExit("break_tree.py: mode token or name")
    open(output, "wb").write(bytes(blob))
