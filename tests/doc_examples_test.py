#!/usr/bin/env python3
"""Runs the worked examples of the reference pages against simulated peers.

    doc_examples_test.py BUILD_DIR SOURCE_DIR EXAMPLE

EXAMPLE is one of:
  one_sitting   doc/examples/one_sitting.lua: settings from a file, every request of the
                demo's simulated management server (examples/zorvan_server.py, its default
                run) answered, a prompt on the simulated scaler chip, a capture record
                handed to a driver file
  prefvault     the first Lua block of doc/prefvault.md, run twice in an empty folder; the
                file it writes must be the one the page shows
  capgate       the first Lua block of doc/capgate.md, handing over to two driver files
  interactions  the first Lua block of doc/interactions.md, against the demo's simulated
                server (its default run) on 127.0.0.1:4010 in a network namespace of its
                own; what it prints must be the page's output block
  portrelay     the first shell block of doc/portrelay.md, in a network namespace of its own,
                relaying to a server on 127.0.0.1:8000
  linkmesh      the first Lua block of doc/linkmesh.md, as a script of its own: its
                standard output must be the page's output block, its standard error empty
  modemchat     the first shell block of doc/modemchat.md, against the simulated modem (the
                page's port replaced by the modem's pseudo-terminal); its output must be the
                one the page shows
  any other     the first Lua block of doc/EXAMPLE.md, in an empty folder and a network
                namespace of its own, with the simulated scaler chip answering for the first
                /dev/i2c-* node the block names; it must end with status 0

Every wait is on an event (a line, a connection, a process end) with a deadline.
"""

import os
import re
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

BUILD, SOURCE, EXAMPLE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
sys.path.insert(0, os.path.join(SOURCE, "examples"))
import zorvan_server  # noqa: E402  (the demo's frame helpers)
import sim_driver  # noqa: E402  (the demo's record layouts)

DEADLINE = 60.0
SKIP = 77  # ctest's SKIP_RETURN_CODE


def fail(text):
    print("FAILED: " + text)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def blocks(page, kind):
    """The fenced blocks of a page: [(info word, text)], in order."""
    with open(os.path.join(SOURCE, "doc", page)) as f:
        text = f.read()
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.S | re.M)
            if kind is None or m.group(1) == kind]


def first_block(page, kind):
    found = blocks(page, kind)
    check(found, "doc/%s has no ```%s block" % (page, kind))
    return found[0][1]


def block_after(page, kind):
    """The first plain (no info word) block that follows the first block of `kind`."""
    seen = False
    for info, text in blocks(page, None):
        if info == kind:
            seen = True
        elif seen and info == "":
            return text
    fail("doc/%s has no plain block after its ```%s block" % (page, kind))


def block_after_kind(page, kind, following):
    """The first block of kind `following` after the first block of `kind`."""
    seen = False
    for info, text in blocks(page, None):
        if info == kind:
            seen = True
        elif seen and info == following:
            return text
    fail("doc/%s has no ```%s block after its ```%s block" % (page, following, kind))


def command_of(page):
    """The page's first shell block as a command line (continuation lines joined)."""
    return shlex.split(first_block(page, "sh").replace("\\\n", " "))


def lua_env(extra=None):
    env = dict(os.environ)
    env["LUA_CPATH"] = os.path.join(BUILD, "lua", "?.so") + ";;"
    env.update(extra or {})
    return env


def run(command, cwd, env=None, timeout=DEADLINE):
    done = subprocess.run(command, cwd=cwd, env=env or lua_env(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    if done.returncode != 0:
        fail("%s ended with %d\n--- stdout\n%s--- stderr\n%s" % (command, done.returncode, out, err))
    return out


def in_network_namespace():
    """Re-runs this program in a network namespace of its own (loopback up), once."""
    if os.environ.get("DOC_EXAMPLES_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if shutil.which("unshare") is None or shutil.which("ip") is None or os.geteuid() != 0:
        print("SKIP: the example needs a network namespace (root, unshare and ip)")
        sys.exit(SKIP)
    env = dict(os.environ, DOC_EXAMPLES_NETNS="1")
    status = subprocess.run(["unshare", "--net", sys.executable] + sys.argv, env=env).returncode
    sys.exit(status)


# ---- a simulated management server ---------------------------------------------------------

class RecordingBox(zorvan_server.Box):
    """The demo server's view of the box, keeping the last frame of each name it expected."""

    def __init__(self, conn, deadline):
        super().__init__(conn, deadline)
        self.frames = {}

    def expect(self, name):
        values = super().expect(name)
        self.frames[name] = values
        return values


class PushServer:
    """The demo's simulated server, its default run: one box logs in, gets a push request, an
    overlay, a command, sends a heartbeat, gets the end of the push and logs out; every answer
    is checked by the server itself."""

    URL = zorvan_server.PUSH_URL

    def __init__(self, port=0):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.box, self.error = None, None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def record(self, conn, deadline):
        self.box = RecordingBox(conn, deadline)
        return self.box

    def serve(self):
        try:
            zorvan_server.take_one_box(self.listener, time.monotonic() + DEADLINE, zorvan_server.DEFAULT_SECRET,
                                       self.record)
        except Exception as error:  # reported by finish()
            self.error = repr(error)
        finally:
            self.listener.close()

    def finish(self):
        """The frames the box answered with, by name, once the server's run completed."""
        self.thread.join(DEADLINE)
        check(not self.thread.is_alive(), "the server's run did not end in time")
        check(self.error is None and self.box is not None, "the server's run failed: %s" % self.error)
        return self.box.frames


def decode_records(path, fields, size):
    with open(path, "rb") as f:
        data = f.read()
    check(len(data) % size == 0, "%s holds %d bytes, not whole records of %d" % (path, len(data), size))
    records = []
    for at in range(0, len(data), size):
        record = {}
        for name, offset, width, kind in fields:
            raw = data[at + offset:at + offset + width]
            if kind == "text":
                record[name] = raw.split(b"\0")[0].decode()
            elif kind == "u":
                record[name] = struct.unpack(sim_driver.NUMBER[width], raw)[0]
        records.append(record)
    return records


def expect_fields(record, wanted, what):
    for key, value in wanted.items():
        check(record.get(key) == value, "%s: %s is %r, not %r" % (what, key, record.get(key), value))


# ---- the examples ---------------------------------------------------------------------------

def example_one_sitting(work):
    chipsim = os.path.join(BUILD, "platform", "libchipsim.so")
    for need in ["lua/prefvault.so", "lua/interactions.so", "lua/vproc.so", "lua/capgate.so",
                 "platform/libchipsim.so", "lua/vproc_chipsim.so"]:
        check(os.path.exists(os.path.join(BUILD, need)), "the build has no %s" % need)
    settings = os.path.join(work, "box.conf")
    with open(settings, "w") as f:
        f.write("-- Configure of object 'box', saved at 2026-3-7 9:5:0\n"
                'box.id = "VESPER-DOC-0001"\nbox.name = "Doc encoder"\n'
                "box.video.width = 1920\nbox.video.height = 1080\nbox.video.bitrate = 4000\n")
    vin = os.path.join(work, "vin0_args")
    open(vin, "w").close()
    server = PushServer()
    node = os.path.join(work, "i2c-scaler")
    script = os.path.join(SOURCE, "doc", "examples", "one_sitting.lua")
    wrapper = os.path.join(SOURCE, "tests", "doc_examples", "with_chip.lua")
    out = run(["lua5.3", wrapper, script, settings, "127.0.0.1", str(server.port), node, vin], work,
              lua_env({"LD_PRELOAD": chipsim, "CHIPSIM_DEVICE": node, "CHIPSIM_ADDRESS": "0x6E"}))
    frames = server.finish()
    answer = frames["S2C_START_PUSH_RES"]
    expect_fields(answer, {"cVideoFormat": "H264", "cVideoDimension": "1920x1080", "cVideoFPS": "30.00",
                           "cVideoBitrate": "4000", "cAudioFormat": "AAC", "cAudioSampleRate": "48000",
                           "cAudioChannelCount": "2", "cAudioBitrate": "128", "iRetCode": 0},
                  "S2C_START_PUSH_RES")
    check(answer["cClientID"] == "VESPER-DOC-0001", "the client id is %r" % answer["cClientID"])
    check(frames["S2C_STOP_PUSH_RES"]["iRetCode"] == 0, "S2C_STOP_PUSH_RES iRetCode %r"
          % frames["S2C_STOP_PUSH_RES"]["iRetCode"])
    # After the bitrate command, the heartbeat reports the push as running.
    expect_fields(frames["C2S_HEARTBEAT_REQ"], {"iStatus": 1}, "C2S_HEARTBEAT_REQ")
    records = decode_records(vin, sim_driver.VIN_FIELDS, 152)
    check(len(records) == 2, "the video driver got %d records, not the default and the new one" % len(records))
    expect_fields(records[0], {"video_src": "unknown", "cap_cap_w": 1280}, "the first VIN record")
    expect_fields(records[1], {"video_src": "hdmi", "format_name": "1920x1080p30", "cap_cap_w": 1920,
                               "cap_cap_h": 1080, "frame_rate": 17066667, "signal_locked": 1,
                               "input_type": 6, "bit_resolution": 16}, "the second VIN record")
    prompt = re.search(r"^prompt pixels (\d+)$", out, re.M)
    check(prompt and int(prompt.group(1)) > 0, "no prompt on the scaler's output:\n" + out)
    with open(settings) as f:
        saved = f.read()
    check('box.push.url = "%s"\n' % PushServer.URL in saved, "the settings file was not saved:\n" + saved)
    check("box.push.active = 0\n" in saved and "box.video.width = 1920\n" in saved,
          "the saved settings are not the loaded ones:\n" + saved)
    # The server's command 3 and its overlay changed the settings.
    check("box.video.bitrate = 2500\n" in saved and 'box.overlay.text = "Hello from ZORVAN"\n' in saved
          and "box.overlay.id = 7\n" in saved, "the server's changes were not saved:\n" + saved)
    check("push settings changed: " + PushServer.URL in out, "push's onChanged did not run:\n" + out)


def example_prefvault(work):
    script = os.path.join(work, "example.lua")
    with open(script, "w") as f:
        f.write(first_block("prefvault.md", "lua"))
    first = run(["lua5.3", script], work)
    check(first.splitlines()[:2] == ["no saved settings, starting from the defaults", "1280\t25.0\ttrue"],
          "first run:\n" + first)
    check("changed: encoder.video" in first, "video's onChanged did not run:\n" + first)
    with open(os.path.join(work, "encoder.conf")) as f:
        saved = f.read().splitlines()
    shown = block_after("prefvault.md", "lua").splitlines()
    stamp = re.compile(r"^(-- Configure of object 'encoder', saved at )\d+-\d+-\d+ \d+:\d+:\d+$")
    check(len(saved) == len(shown) and stamp.match(saved[0]) and stamp.match(shown[0])
          and saved[1:] == shown[1:], "the saved file is not the page's:\n%s\n--- page\n%s" % (saved, shown))
    second = run(["lua5.3", script], work)
    check(second.splitlines()[0] == "1920\t25.0\ttrue", "the second run did not load the file:\n" + second)


def example_capgate(work):
    script = os.path.join(work, "capture.lua")
    with open(script, "w") as f:
        f.write(first_block("capgate.md", "lua"))
    vin, ain = os.path.join(work, "vin0_args"), os.path.join(work, "ain0_args")
    open(vin, "w").close()
    open(ain, "w").close()
    out = run(["lua5.3", script, vin, ain], work)
    check(out == "video record handed over\naudio record handed over\n", "output:\n" + out)
    video = decode_records(vin, sim_driver.VIN_FIELDS, 152)
    check(len(video) == 2, "the video driver got %d records, not 2" % len(video))
    expect_fields(video[0], {"format_name": "unknown", "cap_cap_w": 1280, "frame_rate": 8533333}, "VIN default")
    expect_fields(video[1], {"video_src": "hdmi", "format_name": "1920x1080p60", "cap_cap_w": 1920,
                             "cap_cap_h": 1080, "f1_height": 1080, "frame_rate": 8533333, "aspect_ratio": 2,
                             "input_type": 6, "input_format": 2, "pixel_freq": 148500000,
                             "signal_locked": 1}, "VIN record")
    sound = decode_records(ain, sim_driver.AIN_FIELDS, 44)
    check(len(sound) == 1, "the audio driver got %d records, not 1" % len(sound))
    expect_fields(sound[0], {"audio_src": "hdmi", "sampling": 48000, "channels": 2, "bit_width": 16}, "AIN record")


def example_interactions(work):
    in_network_namespace()
    script = os.path.join(work, "client.lua")
    with open(script, "w") as f:
        f.write(first_block("interactions.md", "lua"))
    server = PushServer(4010)
    out = run(["lua5.3", script], work)
    frames = server.finish()
    expect_fields(frames["S2C_START_PUSH_RES"], {"cVideoDimension": "1920x1080", "cVideoFPS": "30.00",
                                                 "cVideoBitrate": "4000", "iRetCode": 0}, "S2C_START_PUSH_RES")
    # What the example prints: the page's output block, whole (the log lines of the module
    # go to standard output too: only theirs are left out).
    printed = "".join(line for line in out.splitlines(True) if not re.match(r"^\[\d\d-\d\d ", line))
    shown = block_after_kind("interactions.md", "lua", "output")
    check(printed == shown, "output %r, the page shows %r" % (printed, shown))


def example_portrelay(work):
    in_network_namespace()
    command = command_of("portrelay.md")
    check(command[0] == "portrelay", "the example is not a portrelay command: %s" % command)
    command[0] = os.path.join(BUILD, "tools", "portrelay", "portrelay")
    target = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    target.bind(("127.0.0.1", 8000))
    target.listen(1)
    log = open(os.path.join(work, "relay.log"), "w+")
    relay = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + DEADLINE
        while True:  # until the relay takes connections (a refused connect is immediate)
            try:
                client = socket.create_connection(("127.0.0.1", 8080), timeout=DEADLINE)
                break
            except ConnectionRefusedError:
                check(relay.poll() is None and time.monotonic() < deadline, "the relay did not listen")
                time.sleep(0.01)
        target.settimeout(DEADLINE)
        peer, _ = target.accept()
        client.sendall(b"GET / HTTP/1.0\r\n\r\n")
        peer.settimeout(DEADLINE)
        check(peer.recv(100) == b"GET / HTTP/1.0\r\n\r\n", "the request did not reach the server")
        peer.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
        client.settimeout(DEADLINE)
        check(client.recv(100) == b"HTTP/1.0 200 OK\r\n\r\n", "the answer did not come back")
        client.close()
        peer.close()
    finally:
        relay.terminate()
        relay.wait(DEADLINE)
    log.seek(0)
    lines = log.read().splitlines()
    shown = block_after("portrelay.md", "sh").splitlines()
    check(lines[:1] == shown[:1], "first line %s, the page shows %s" % (lines[:1], shown[:1]))
    # The buffer sizes are the system's: the lines, not their figures.
    figures = [re.sub(r"\d+ \(TCP\)$", "N (TCP)", line) for line in lines[1:3]]
    check(figures == [re.sub(r"\d+ \(TCP\)$", "N (TCP)", line) for line in shown[1:3]],
          "the set-up lines %s are not the page's %s" % (lines[1:3], shown[1:3]))


def example_modemchat(work):
    command = command_of("modemchat.md")
    check(command[0] == "modemchat" and "/dev/ttyUSB2" in command, "unexpected example: %s" % command)
    ready = os.path.join(work, "modem.ready")
    os.mkfifo(ready)
    modem = subprocess.Popen([sys.executable, os.path.join(SOURCE, "examples", "sim_modem.py"), "--ready", ready,
                              "--deadline", str(DEADLINE)], stdout=subprocess.DEVNULL)
    try:
        with open(ready) as f:  # the modem writes its port once it answers
            port = f.readline().strip()
        check(port, "the simulated modem did not start")
        command[0] = os.path.join(BUILD, "tools", "modemchat", "modemchat")
        command = [port if word == "/dev/ttyUSB2" else word for word in command]
        out = run(command, work, dict(os.environ))
    finally:
        modem.terminate()
        modem.wait(DEADLINE)
    check(out == block_after("modemchat.md", "sh"), "output %r, the page shows %r"
          % (out, block_after("modemchat.md", "sh")))


def example_linkmesh(work):
    # Run as a script of its own, to its end: what the interpreter's closing logs counts too.
    script = os.path.join(work, "example.lua")
    with open(script, "w") as f:
        f.write(first_block("linkmesh.md", "lua"))
    done = subprocess.run(["lua5.3", script], cwd=work, env=lua_env(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=DEADLINE)
    out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    check(done.returncode == 0, "the example ended with %d\n--- stderr\n%s" % (done.returncode, err))
    shown = block_after_kind("linkmesh.md", "lua", "output")
    check(out == shown, "output %r, the page shows %r" % (out, shown))
    check(err == "", "the page says nothing comes on standard error, the example wrote:\n" + err)


def example_of_page(work):
    in_network_namespace()
    code = first_block(EXAMPLE + ".md", "lua")
    script = os.path.join(work, "example.lua")
    with open(script, "w") as f:
        f.write(code)
    node = re.search(r"/dev/i2c-[\w.-]+", code)
    run(["lua5.3", script], work, lua_env({"LD_PRELOAD": os.path.join(BUILD, "platform", "libchipsim.so"),
                                          "CHIPSIM_DEVICE": node.group(0) if node else os.path.join(work, "i2c"),
                                          "CHIPSIM_ADDRESS": "0x6E"}))


def main():
    examples = {name[len("example_"):]: f for name, f in globals().items() if name.startswith("example_")}
    examples.setdefault(EXAMPLE, example_of_page)
    work = tempfile.mkdtemp(prefix="doc-example-")
    try:
        examples[EXAMPLE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("example %s: as the page says" % EXAMPLE)


if __name__ == "__main__":
    main()
