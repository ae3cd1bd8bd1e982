#!/usr/bin/env python3
"""The per-start checks of shell_starts.py over made-up serial logs: a table
of logs, each with the failures it must give (by the words they contain)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_starts  # noqa: E402

STARTS = ["fs0:\\img.efi dtb=\\a|80000001|ERROR: one\n|ERROR: two\n",
          "fs0:\\img.efi dtb=\\b|8000000e|ERROR: three\n"]


def log(*parts):
    return "".join(parts)


S1 = 'FS0:\\> echo "START 1"\nSTART 1\n'
S2 = 'FS0:\\> echo "START 2"\nSTART 2\n'
RC1 = 'FS0:\\> echo "RC=%lasterror%"\nRC=0x80000001\n'
RC2 = 'RC=0x8000000E\n'

CASES = [
    ("both starts as expected", log(S1, "ERROR: one\nERROR: two\n", RC1, S2, "ERROR: three\n", RC2), []),
    ("a message only in the other start's part",
     log(S1, "ERROR: one\n", RC1, S2, "ERROR: two\nERROR: three\n", RC2), ["start 1", "ERROR: two"]),
    ("messages out of order", log(S1, "ERROR: two\nERROR: one\n", RC1, S2, "ERROR: three\n", RC2),
     ["start 1", "ERROR: two"]),
    ("wrong status", log(S1, "ERROR: one\nERROR: two\n", "RC=0x80000002\n", S2, "ERROR: three\n", RC2),
     ["start 1", "returned 0x80000002"]),
    ("status before the message", log(S1, "ERROR: one\nERROR: two\n", RC1, S2, RC2, "ERROR: three\n"),
     ["start 2", "no status"]),
    ("the start never returns", log(S1, "ERROR: one\nERROR: two\n", RC1, S2, "ERROR: three\nData Abort\n"),
     ["start 2", "no status"]),
    ("the second start never runs", log(S1, "ERROR: one\nERROR: two\n", RC1), ["start 2", "never run"]),
    ("the echoed command is no start line", log('FS0:\\> echo "START 1"\n', "ERROR: one\nERROR: two\n", RC1,
                                                S2, "ERROR: three\n", RC2), ["start 1", "never run"]),
]


class ShellStarts(unittest.TestCase):
    def test_script_frames_each_start(self):
        self.assertEqual(shell_starts.script_lines(STARTS), [
            'echo "START 1"', "fs0:\\img.efi dtb=\\a", 'echo "RC=%lasterror%"',
            'echo "START 2"', "fs0:\\img.efi dtb=\\b", 'echo "RC=%lasterror%"'])

    def test_logs(self):
        for name, serial, wanted in CASES:
            with self.subTest(name):
                got = shell_starts.start_failures(STARTS, serial)
                if not wanted:
                    self.assertEqual(got, [])
                    continue
                self.assertEqual(len(got), 1, got)
                for word in wanted:
                    self.assertIn(word, got[0])

    def test_row_without_status_is_refused(self):
        with self.assertRaises(ValueError):
            shell_starts.parse("fs0:\\img.efi")


if __name__ == "__main__":
    unittest.main()
