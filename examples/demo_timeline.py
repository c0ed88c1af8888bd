"""The demo's timeline: the simulated actors' lines on the shared terminal.

Each line is stamped with the seconds since the demo started (DEMO_T0, /proc/uptime at the
start) and the actor's name, in the same columns as the appliance script's own lines.
"""

import os

T0 = float(os.environ.get("DEMO_T0", "0") or 0)


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def say(actor, text):
    # One write per line: the demo's actors share the terminal, and a line written in
    # pieces (as print does when the output is unbuffered) could be cut by another's.
    # A timeline whose reader has gone (the demo is being stopped) takes no more lines.
    line = ("[%6.2fs] %-9s %s\n" % (uptime() - T0, actor, text)).encode(errors="replace")
    try:
        while line:
            line = line[os.write(1, line):]
    except BrokenPipeError:
        pass
