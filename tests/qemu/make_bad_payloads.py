#!/usr/bin/env python3
"""Payload streams that the boot wrapper must refuse, made from one kernel:

  wrong-magic     the stream's first byte changed
  flipped-byte    one byte in the middle of the compressed data inverted
  crc64-check     a valid stream with a CRC64 check (not supported)
  truncated       the stream cut in the middle
  longer-stream   a valid stream of the kernel plus 4 KiB: more than the size word
  shorter-stream  a valid stream of the kernel less 4 KiB: less than the size word

Usage: make_bad_payloads.py KERNEL OUTDIR
"""
import lzma
import os
import sys


def xz(data, check=lzma.CHECK_CRC32):
    filters = [{"id": lzma.FILTER_ARM},
               {"id": lzma.FILTER_LZMA2, "preset": 6, "dict_size": 32 << 20}]
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=check, filters=filters)


def main():
    kernel = open(sys.argv[1], "rb").read()
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    good = xz(kernel)
    cases = {}
    b = bytearray(good)
    b[0] ^= 0x01
    cases["wrong-magic"] = bytes(b)
    b = bytearray(good)
    b[len(good) // 2] ^= 0xff
    cases["flipped-byte"] = bytes(b)
    cases["crc64-check"] = xz(kernel, lzma.CHECK_CRC64)
    cases["truncated"] = good[: len(good) // 2]
    cases["longer-stream"] = xz(kernel + kernel[:4096])
    cases["shorter-stream"] = xz(kernel[:-4096])
    for name, data in cases.items():
        with open(os.path.join(out, name + ".xz"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
