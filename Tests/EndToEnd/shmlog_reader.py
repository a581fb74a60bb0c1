"""Reads the runtime's shared-memory log ring "ShmLog" the way another program
on the device does, and prints its lines oldest first, one JSON object a
line: {"header": text} for the header block, {"timestamp", "cmp", "class",
"error", "info", "text", "offset", "length"} for an entry, where offset is the
byte at which its line starts in the ring and length the line's bytes with
its CR LF.

The ring holds text lines that end in CR LF, written one after the other and
wrapping from the end of the ring to its start; the unused rest is blanks.
Where the newest line ends, the remains of an overwritten older line follow,
so the oldest complete line is found by the time stamps: the entries run in
rising order around the ring and fall back once, where the writer wrapped.

    python3 shmlog_reader.py /dev/shm/<segment>
"""

import json
import mmap
import re
import sys

# "<timestamp>, 0x<CmpId>, <class>, <error>, <info>, <text>"; microsecond
# timestamps are 14 digits, so the remains of a cut line do not look like one.
ENTRY = re.compile(r"^(\d{14,}), 0x([0-9a-f]{8}), (\d+), (-?\d+), (\d+), (.*)$", re.S)


def ring_bytes(path):
    with open(path, "rb") as f:
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            return bytes(m)


def circular_lines(ring):
    """The lines between the line ends as (offset, text), in ring order,
    starting with the one that holds offset 0; a line may wrap around the end
    of the ring. Blanks in front of a line are the unused rest of the ring."""
    size = len(ring)
    doubled = ring + ring
    ends = [i for i in range(size) if doubled[i:i + 2] == b"\r\n"]
    if not ends:
        return []
    lines = []
    for k, end in enumerate(ends):
        start = ends[k - 1] + 2 if k > 0 else ends[-1] + 2 - size
        # The first line may run over the end of the ring to its start.
        text = doubled[start + size:end + size] if start < 0 else doubled[start:end]
        line = text.decode("latin-1")
        stripped = line.lstrip(" ")
        lines.append(((start + len(line) - len(stripped)) % size, stripped))
    return lines


def parse(ring):
    header, entries = [], []
    for offset, line in circular_lines(ring):
        if line.startswith(";"):
            header.append(line)
            continue
        m = ENTRY.match(line)
        if m:
            entries.append({"timestamp": int(m.group(1)), "cmp": int(m.group(2), 16), "class": int(m.group(3)),
                            "error": int(m.group(4)), "info": int(m.group(5)), "text": m.group(6),
                            "offset": offset, "length": len(line) + 2})
    # The oldest entry comes right after the one place where the time stamps
    # fall: there the writer went on from the end of the ring to its start.
    for k in range(1, len(entries)):
        if entries[k]["timestamp"] < entries[k - 1]["timestamp"]:
            entries = entries[k:] + entries[:k]
            break
    return header, entries


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    header, entries = parse(ring_bytes(argv[1]))
    for line in header:
        print(json.dumps({"header": line}))
    for entry in entries:
        print(json.dumps(entry))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
