#!/usr/bin/env python3
"""Writes SIZE random bytes to OUTPUT; the same SEED gives the same bytes.

    random_file.py OUTPUT SIZE SEED
"""
import random
import sys

if __name__ == "__main__":
    output, size, seed = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0)
    with open(output, "wb") as f:
        f.write(random.Random(seed).randbytes(size))
