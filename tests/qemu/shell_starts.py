"""Starts of the image run one after another by the firmware's shell, each
with its own expectations (--shell-start), ahead of the --startup-nsh lines.

A start is given as "LINE|STATUS|REGEX|REGEX...": the shell line that starts
the image, the status that must come back to the shell, and the serial texts
that the start must print, in this order. In startup.nsh each start is
framed by a line that names it and one that prints the status it returned:

    echo "START n"
    LINE
    echo "RC=%lasterror%"

so that each start's texts are looked for only between its own frame lines:
a message of one start cannot stand in for another's, and a start that
never returns to the shell (a hang, a firmware exception, a kernel booted)
has no status line.
"""
import re

START_LINE = 'echo "START %d"'
STATUS_LINE = 'echo "RC=%lasterror%"'


def parse(row):
    """(line, status, [regex, ...]) of one --shell-start."""
    parts = row.split("|")
    if len(parts) < 2:
        raise ValueError("--shell-start %r: LINE|STATUS[|REGEX...] expected" % row)
    return parts[0], int(parts[1], 16), parts[2:]


def script_lines(rows):
    """The startup.nsh lines of the starts, framed, in their order."""
    lines = []
    for n, row in enumerate(rows, 1):
        line, _, _ = parse(row)
        lines += [START_LINE % n, line, STATUS_LINE]
    return lines


def segments(serial, count):
    """The serial text of each start: from its START line to the next one
    (the last start's runs to the end); None for a start never reached."""
    marks = []
    for n in range(1, count + 1):
        m = re.search(r"^START %d\r?$" % n, serial, re.M)
        marks.append(m.end() if m else None)
    out = []
    for n, at in enumerate(marks):
        if at is None:
            out.append(None)
            continue
        ends = [e for e in marks[n + 1:] if e is not None and e > at]
        out.append(serial[at:min(ends)] if ends else serial[at:])
    return out


def start_failures(rows, serial):
    """Each start printed its texts in order and then returned its status."""
    failures = []
    for n, (row, text) in enumerate(zip(rows, segments(serial, len(rows))), 1):
        line, status, texts = parse(row)
        name = "start %d (%s)" % (n, line)
        if text is None:
            failures.append("%s: never run" % name)
            continue
        at = 0
        missing = None
        for p in texts:
            m = re.compile(p).search(text, at)
            if m is None:
                missing = p
                break
            at = m.end()
        if missing is not None:
            failures.append("%s: never showed %r (after what came before)" % (name, missing))
            continue
        rc = re.compile(r"^RC=(0x[0-9a-fA-F]+)\r?$", re.M).search(text, at)
        if rc is None:
            failures.append("%s: no status came back to the shell after its texts" % name)
        elif int(rc.group(1), 16) != status:
            failures.append("%s: returned %s, expected 0x%x" % (name, rc.group(1), status))
        else:
            print("harness: %s returned 0x%x after its %d texts" % (name, status, len(texts)))
    return failures
