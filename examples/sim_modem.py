#!/usr/bin/env python3
"""A simulated AT-command modem on a pseudo-terminal, for the demo.

It opens a pseudo-terminal pair, writes the path of the terminal side (the "serial port")
to the ready file, and answers the commands that arrive on it from a small table, as a
cellular modem would. It keeps a descriptor of its own on the terminal side, so the line
settings stay and no hang-up is seen while a talker opens and closes the port. It runs
until it is sent SIGTERM or its deadline passes.
"""

import argparse
import os
import select
import signal
import sys
import time
import tty

import demo_timeline

# Command (without its CR) -> answer.
ANSWERS = {
    b"AT": b"\r\nOK\r\n",
    b"ATE0": b"\r\nOK\r\n",
    b"AT+CGMI": b"\r\nVESPER-SIM\r\n\r\nOK\r\n",
    b"AT+CSQ": b"\r\n+CSQ: 23,99\r\n\r\nOK\r\n",
    b"AT+COPS?": b'\r\n+COPS: 0,0,"Demo Mobile",7\r\n\r\nOK\r\n',
}


def say(text):
    demo_timeline.say("modem", text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ready", required=True, help="file (a FIFO) that receives the port path")
    parser.add_argument("--deadline", type=float, default=50.0, help="seconds until giving up")
    args = parser.parse_args()

    master, holder = os.openpty()
    tty.setraw(holder)
    path = os.ttyname(holder)
    say("simulated modem on %s" % path)
    with open(args.ready, "w") as ready:
        ready.write(path + "\n")
    # SIGTERM stops the loop below from here on; until then it ends the process at once (a
    # handler would leave it blocked in the open above when nobody reads the ready file).
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))

    deadline = time.monotonic() + args.deadline
    pending = b""
    while not stopping and time.monotonic() < deadline:
        try:
            readable, _, _ = select.select([master], [], [], 0.2)
        except InterruptedError:
            continue
        if not readable:
            continue
        try:
            data = os.read(master, 1024)
        except OSError:
            continue
        pending += data
        while b"\r" in pending:
            line, pending = pending.split(b"\r", 1)
            command = line.strip(b"\n ")
            if not command:
                continue
            answer = ANSWERS.get(command.upper(), b"\r\nERROR\r\n")
            say("%s -> %s" % (command.decode(errors="replace"),
                              answer.strip().replace(b"\r\n\r\n", b" | ").decode(errors="replace")))
            os.write(master, answer)
    os.close(holder)
    os.close(master)
    return 0


if __name__ == "__main__":
    sys.exit(main())
