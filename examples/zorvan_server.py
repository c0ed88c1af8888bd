#!/usr/bin/env python3
"""A simulated ZORVAN management server for the demo.

It listens on the loopback interface (port chosen by the kernel, or --port), waits for one
box, checks its login, then plays a short scenario: a push request, an overlay, a command, a
heartbeat exchange and the end of the push. A heartbeat the box sends while the server waits
for another answer is answered too, as a real server would. Each frame it sends and each answer it receives is printed
on the demo's timeline. It exits with status 0 when every answer came as expected, 1 when an
answer was wrong or missing, and it never runs longer than its deadline.

The frame layout is the interaction protocol's: a 16-byte little-endian header (flag
0x1A2B3C4F, code, version, total length), the 32-byte client identifier, then the body.
"""

import argparse
import os
import socket
import struct
import sys
import time

import demo_timeline

FLAG = 0x1A2B3C4F
HEADER = struct.Struct("<IIII")

CODES = {
    10000: "C2S_LOGIN_REQ", 10001: "C2S_LOGIN_RES",
    10002: "C2S_HEARTBEAT_REQ", 10003: "C2S_HEARTBEAT_RES",
    10004: "S2C_START_PUSH_REQ", 10005: "S2C_START_PUSH_RES",
    10006: "S2C_STOP_PUSH_REQ", 10007: "S2C_STOP_PUSH_RES",
    10008: "C2S_ALARM_REQ", 10009: "C2S_ALARM_RES",
    10010: "C2S_STOP_PUSH_REQ", 10011: "C2S_STOP_PUSH_RES",
    10012: "S2C_OVERLAY_ADD_REQ", 10013: "S2C_OVERLAY_ADD_RES",
    10014: "S2C_OVERLAY_DEL_REQ", 10015: "S2C_OVERLAY_DEL_RES",
    10016: "S2C_CMD_REQ", 10017: "S2C_CMD_RES",
    10018: "C2S_GET_PUSH_PARAMETERS_REQ", 10019: "C2S_GET_PUSH_PARAMETERS_RES",
}
NAMES = {name: code for code, name in CODES.items()}

# The login secret key a box must send unless --secret (or DEMO_SECRET_KEY) says otherwise,
# and the stream the push request names.
DEFAULT_SECRET = "908172"
PUSH_URL = "rtmp://127.0.0.1/live/vesper-demo"

# Fields of the frames the box sends: (name, offset, width); names starting with i are
# signed 32-bit integers, with c NUL-padded texts.
FIELDS = {
    "C2S_LOGIN_REQ": [("cSecretKey", 48, 32), ("cVendorKey", 80, 64)],
    "C2S_HEARTBEAT_REQ": [("iStatus", 48, 4), ("iCpu", 52, 4), ("iMemory", 56, 4),
                          ("iStorage", 60, 4), ("iNetwork", 64, 4)],
    "S2C_START_PUSH_RES": [("cVideoFormat", 48, 32), ("cVideoDimension", 80, 32),
                           ("cVideoFPS", 112, 32), ("cVideoBitrate", 144, 32),
                           ("cAudioFormat", 176, 32), ("cAudioSampleRate", 208, 32),
                           ("cAudioChannelCount", 240, 32), ("cAudioBitrate", 272, 32),
                           ("iRetCode", 304, 4)],
    "S2C_STOP_PUSH_RES": [("iRetCode", 48, 4)],
    "S2C_OVERLAY_ADD_RES": [("iResourcesID", 48, 4), ("iRetCode", 52, 4)],
    "S2C_CMD_RES": [("iRetCode", 48, 4)],
}


def say(text):
    demo_timeline.say("server", text)


def text_field(text, width):
    raw = text.encode()[: width - 1]
    return raw + b"\0" * (width - len(raw))


def frame(name, body=b"", version=1):
    total = 48 + len(body)
    return HEADER.pack(FLAG, NAMES[name], version, total) + b"\0" * 32 + body


def decode(data):
    flag, code, version, length = HEADER.unpack_from(data)
    name = CODES.get(code, str(code))
    values = {"code": name, "version": version, "cClientID": data[16:48].split(b"\0")[0].decode()}
    for field, offset, width in FIELDS.get(name, []):
        if offset + width > len(data):
            continue
        if field.startswith("i"):
            values[field] = struct.unpack_from("<i", data, offset)[0]
        else:
            values[field] = data[offset:offset + width].split(b"\0")[0].decode(errors="replace")
    return values


class Box:
    """The one connection of the box, read frame by frame within a deadline."""

    def __init__(self, conn, deadline):
        self.conn = conn
        self.deadline = deadline
        self.buffer = b""

    def read_frame(self):
        while True:
            if len(self.buffer) >= 16:
                flag, _, _, length = HEADER.unpack_from(self.buffer)
                if flag != FLAG or length < 48 or length > 4096:
                    raise RuntimeError("the box sent a broken header")
                if len(self.buffer) >= length:
                    data, self.buffer = self.buffer[:length], self.buffer[length:]
                    return decode(data)
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the box in time")
            self.conn.settimeout(left)
            chunk = self.conn.recv(4096)
            if not chunk:
                raise ConnectionError("the box closed the connection")
            self.buffer += chunk

    def expect(self, name):
        values = self.read_frame()
        # A box keeps its heartbeat going whatever the server waits for: answered, then the
        # wait goes on.
        while values["code"] == "C2S_HEARTBEAT_REQ" and name != "C2S_HEARTBEAT_REQ":
            self.answer_heartbeat(values)
            values = self.read_frame()
        if values["code"] != name:
            raise RuntimeError("expected %s, the box sent %s" % (name, values["code"]))
        return values

    def send(self, name, body=b"", version=1):
        self.conn.sendall(frame(name, body, version))

    def answer_heartbeat(self, beat):
        say("got  C2S_HEARTBEAT_REQ " + shown(beat, ["iStatus", "iCpu", "iMemory", "iStorage", "iNetwork"]))
        self.send("C2S_HEARTBEAT_RES", struct.pack("<i", 0))


def shown(values, keys):
    return " ".join("%s=%s" % (k, values[k]) for k in keys if k in values)


def scenario(box, secret):
    login = box.expect("C2S_LOGIN_REQ")
    # The key itself is never printed.
    accepted = login["cSecretKey"] == secret
    say("login from box '%s': secret key %s" % (login["cClientID"], "accepted" if accepted else "refused"))
    box.send("C2S_LOGIN_RES", struct.pack("<i", 0 if accepted else -1))
    if not accepted:
        raise RuntimeError("the box logged in with a wrong secret key")

    url = PUSH_URL
    say("send S2C_START_PUSH_REQ iType=1 cPushUrl=%s" % url)
    box.send("S2C_START_PUSH_REQ", struct.pack("<i", 1) + text_field(url, 256) + text_field("VESPER DEMO", 32))
    res = box.expect("S2C_START_PUSH_RES")
    say("got  S2C_START_PUSH_RES " + shown(res, ["cVideoFormat", "cVideoDimension", "cVideoFPS",
                                                  "cVideoBitrate", "cAudioFormat", "iRetCode"]))
    if res["iRetCode"] != 0:
        raise RuntimeError("the box refused the push")

    overlay = struct.pack("<8i", 7, 1, 2, 64, 48, 640, 40, 0) + text_field("Hello from ZORVAN", 64)
    say("send S2C_OVERLAY_ADD_REQ iResourcesID=7 cContent=Hello from ZORVAN")
    box.send("S2C_OVERLAY_ADD_REQ", overlay)
    res = box.expect("S2C_OVERLAY_ADD_RES")
    say("got  S2C_OVERLAY_ADD_RES " + shown(res, ["iResourcesID", "iRetCode"]))
    if res["iResourcesID"] != 7 or res["iRetCode"] != 0:
        raise RuntimeError("the overlay answer is wrong")

    # Command 3 of this server: set the video bitrate to iReserve kbit/s.
    say("send S2C_CMD_REQ iCMD=3 iReserve=2500 (set the video bitrate)")
    box.send("S2C_CMD_REQ", struct.pack("<ii", 3, 2500))
    res = box.expect("S2C_CMD_RES")
    say("got  S2C_CMD_RES " + shown(res, ["iRetCode"]))
    if res["iRetCode"] != 0:
        raise RuntimeError("the box refused the command")

    box.answer_heartbeat(box.expect("C2S_HEARTBEAT_REQ"))

    say("send S2C_STOP_PUSH_REQ")
    box.send("S2C_STOP_PUSH_REQ")
    res = box.expect("S2C_STOP_PUSH_RES")
    say("got  S2C_STOP_PUSH_RES " + shown(res, ["iRetCode"]))


def take_one_box(listener, deadline, secret, make_box=Box):
    """Waits for one box on `listener`, plays the scenario with it and waits for it to log
    out (close the connection); raises on the first thing that went wrong."""
    listener.settimeout(max(0.1, deadline - time.monotonic()))
    conn, peer = listener.accept()
    say("box connected from %s:%d" % peer)
    with conn:
        scenario(make_box(conn, deadline), secret)
        # The box logs out by closing; wait for it within the deadline.
        conn.settimeout(max(0.1, deadline - time.monotonic()))
        while conn.recv(4096):
            pass
        say("box closed the connection")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ready", required=True,
                        help="file (a FIFO) that receives 'server-port relay-port' once listening")
    parser.add_argument("--port", type=int, default=0,
                        help="port to listen on (default: one the kernel chooses)")
    parser.add_argument("--secret", default=os.environ.get("DEMO_SECRET_KEY", DEFAULT_SECRET),
                        help="the login secret key the box must send")
    parser.add_argument("--deadline", type=float, default=40.0, help="seconds until giving up")
    args = parser.parse_args()
    deadline = time.monotonic() + args.deadline

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(1)
    # A free port for the box's relay: the relay cannot be asked to pick one itself.
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    relay_port = probe.getsockname()[1]
    probe.close()
    port = listener.getsockname()[1]
    say("listening on 127.0.0.1:%d" % port)
    with open(args.ready, "w") as ready:
        ready.write("%d %d\n" % (port, relay_port))

    status = 1
    try:
        take_one_box(listener, deadline, args.secret)
        status = 0
    except (OSError, RuntimeError, TimeoutError, ConnectionError) as error:
        say("FAILED: %s" % error)
    finally:
        listener.close()
    say("scenario %s" % ("complete" if status == 0 else "failed"))
    return status


if __name__ == "__main__":
    sys.exit(main())
