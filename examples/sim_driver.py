#!/usr/bin/env python3
"""Simulated capture drivers (video input and audio input) for the demo.

On the appliance each driver has an arguments file under /proc into which the control
script writes a binary record with the format of the incoming signal. Here each file is a
FIFO in the demo's work folder: the simulator makes the FIFO and holds its read end open
without blocking, so that the script's write-only open returns at once. Every record that
arrives is decoded the way the driver reads it, field by field at the driver's own offsets
(written out below from the driver's structure), and its fields are printed on the
demo's timeline: the whole first record of a file (its zero fields counted), then what each
later record changed.
Padding that is not zero, a text without its terminating zero and a piece shorter than a
record are reported as faults.

The simulator ends by itself once both files have been opened and closed again by the
script (the end of the hand-over), with status 0 when every record was well formed and at
least one arrived; otherwise with status 1 (faults, nothing received, SIGTERM or the
deadline).
"""

import argparse
import os
import select
import signal
import stat
import struct
import sys
import time

import demo_timeline

# The driver's record layouts: (field, offset, width, kind); kind "text" is a zero-ended
# text filling the width, "u" an unsigned little-endian number, "pad" bytes that must be 0.
VIN_FIELDS = [
    ("video_src", 0, 32, "text"),
    ("cap_start_x", 32, 2, "u"), ("cap_start_y", 34, 2, "u"),
    ("cap_cap_w", 36, 2, "u"), ("cap_cap_h", 38, 2, "u"),
    ("sync_start", 40, 2, "u"), ("video_system", 42, 1, "u"), ("pad43", 43, 1, "pad"),
    ("frame_rate", 44, 4, "u"), ("aspect_ratio", 48, 1, "u"), ("input_type", 49, 1, "u"),
    ("video_format", 50, 1, "u"), ("bit_resolution", 51, 1, "u"), ("input_format", 52, 1, "u"),
    ("pad53", 53, 1, "pad"),
    ("line_width", 54, 2, "u"), ("f0_height", 56, 2, "u"), ("f1_height", 58, 2, "u"),
    ("hs_front_porch", 60, 2, "u"), ("hs_pulse_width", 62, 2, "u"), ("hs_back_porch", 64, 2, "u"),
    ("f0_vs_front_porch", 66, 2, "u"), ("f0_vs_pulse_width", 68, 2, "u"),
    ("f0_vs_back_porch", 70, 2, "u"), ("f1_vs_front_porch", 72, 2, "u"),
    ("f1_vs_pulse_width", 74, 2, "u"), ("f1_vs_back_porch", 76, 2, "u"),
    ("signal_locked", 78, 1, "u"), ("freerun", 79, 1, "u"), ("pixel_freq", 80, 4, "u"),
    ("video_signal_type", 84, 1, "u"), ("hdcp_content", 85, 1, "u"), ("interlaced", 86, 1, "u"),
    ("format_name", 87, 64, "text"), ("pad151", 151, 1, "pad"),
]
AIN_FIELDS = [
    ("audio_src", 0, 32, "text"), ("audio_signal_type", 32, 1, "u"), ("pad33", 33, 3, "pad"),
    ("sampling", 36, 4, "u"), ("channels", 40, 1, "u"), ("bit_width", 41, 1, "u"),
    ("pad42", 42, 2, "pad"),
]
DRIVERS = {"VIN": (VIN_FIELDS, 152), "AIN": (AIN_FIELDS, 44)}
NUMBER = {1: "<B", 2: "<H", 4: "<I"}
LINE = 112  # characters of fields per timeline line


def say(text):
    demo_timeline.say("driver", text)


def decode(fields, record):
    """Returns the record's fields (name -> value) and the faults found in it."""
    values, faults = {}, []
    for name, offset, width, kind in fields:
        raw = record[offset:offset + width]
        if kind == "pad":
            if any(raw):
                faults.append("padding at %d is not 0" % offset)
        elif kind == "text":
            end = raw.find(b"\0")
            if end < 0:
                faults.append("%s has no terminating zero" % name)
                end = width
            elif any(raw[end:]):
                faults.append("%s has bytes after its end" % name)
            values[name] = raw[:end].decode("latin-1")
        else:
            values[name] = struct.unpack(NUMBER[width], raw)[0]
    return values, faults


def shown(name, value):
    if isinstance(value, str):
        return '%s="%s"' % (name, value)
    if name == "frame_rate" and value:
        return "%s=%d (%.2f fps)" % (name, value, 512000000.0 / value)
    return "%s=%d" % (name, value)


def print_fields(head, items):
    """Prints `head` and the fields, as many per timeline line as fit."""
    line = head
    for item in items:
        if len(line) + 1 + len(item) > LINE and line.strip():
            say(line)
            line = "   "
        line += " " + item
    say(line)


class Driver:
    def __init__(self, kind, path):
        self.kind, self.path = kind, path
        self.fields, self.size = DRIVERS[kind]
        self.pending = b""
        self.records = 0
        self.last = None
        self.faults = 0
        self.closed = False
        if os.path.exists(path):
            if not stat.S_ISFIFO(os.stat(path).st_mode):
                raise SystemExit("sim_driver: %s exists and is not a FIFO" % path)
        else:
            os.mkfifo(path, 0o600)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)

    def fault(self, text):
        self.faults += 1
        say("%s FAULT: %s" % (self.kind, text))

    def receive(self):
        """Reads what is there; False once the writer has closed the file."""
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return True
        if not data:
            if self.pending:
                self.fault("%d bytes left over, not a whole record" % len(self.pending))
                self.pending = b""
            return False
        self.pending += data
        while len(self.pending) >= self.size:
            record, self.pending = self.pending[:self.size], self.pending[self.size:]
            self.show(record)
        return True

    def show(self, record):
        self.records += 1
        values, faults = decode(self.fields, record)
        head = "%s record %d (%d bytes)" % (self.kind, self.records, len(record))
        if self.last is None:
            # The whole record, its zero fields counted rather than listed.
            items = [shown(n, v) for n, v in values.items() if v not in (0, "")]
            zeros = len(values) - len(items)
            if zeros:
                items.append("(%d more field%s, all 0)" % (zeros, "s" if zeros > 1 else ""))
            print_fields(head + ":", items)
        else:
            changed = [shown(n, v) for n, v in values.items() if self.last.get(n) != v]
            print_fields(head + ", changed:" if changed else head + ", nothing changed", changed)
        for text in faults:
            self.fault(text)
        self.last = values

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ready", required=True, help="file (a FIFO) told once the drivers listen")
    parser.add_argument("--vin", required=True, help="the video driver's arguments file (made as a FIFO)")
    parser.add_argument("--ain", required=True, help="the audio driver's arguments file (made as a FIFO)")
    parser.add_argument("--deadline", type=float, default=50.0, help="seconds until giving up")
    args = parser.parse_args()

    drivers = [Driver("VIN", args.vin), Driver("AIN", args.ain)]
    say("simulated capture drivers read %s (VIN) and %s (AIN)" % (args.vin, args.ain))
    with open(args.ready, "w") as ready:
        ready.write("ready\n")
    # SIGTERM stops the loop below from here on; until then it ends the process at once (a
    # handler would leave it blocked in the open above when nobody reads the ready file).
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))

    # A FIFO's read end reports end-of-file only after a writer has come and gone, so
    # each driver here is done once the script has opened and closed its file.
    deadline = time.monotonic() + args.deadline
    while not stopping and time.monotonic() < deadline:
        open_ones = [d for d in drivers if not d.closed]
        if not open_ones:
            break
        try:
            readable, _, _ = select.select([d.fd for d in open_ones], [], [], 0.2)
        except InterruptedError:
            continue
        # Records before ends: what one file received before another was closed is
        # already there when that end is seen, so the timeline keeps the order of events.
        ended = [d for d in open_ones if d.fd in readable and not d.receive()]
        for d in ended:
            d.closed = True
            say("%s arguments file closed after %d record(s)" % (d.kind, d.records))
    for d in drivers:
        d.close()

    received = sum(d.records for d in drivers)
    faults = sum(d.faults for d in drivers)
    if not all(d.closed for d in drivers):
        say("stopped before the hand-over ended")
        return 1
    if faults or not received:
        say("hand-over FAILED: %d record(s), %d fault(s)" % (received, faults))
        return 1
    say("hand-over complete: %d record(s), every one well formed" % received)
    return 0


if __name__ == "__main__":
    sys.exit(main())
