"""App sessions over the P2P service: login of the gateway, authentication,
heartbeats and their replies, logout by silence, by "-LOGOUT" and by a newer
login of the same app, and the cloud indicator on the I/O process's queue.

The relay server runs in the "home" namespace; apps are the P2P service's app
client in its scripted mode, also in "home"."""
import json
import queue
import re
import subprocess
import threading
import time

import pytest

UID = "HUBTEST0000000000001"
RELAY_IP = "192.168.1.1"
RELAY_PORT = 42801
IO_QUEUE_KEY = 0x6288

# Reads or creates System V queue 0x6288 from inside the gateway's IPC
# namespace. "create" makes it; "drain" prints every type-1 record waiting.
IO_QUEUE_TOOL = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
IPC_CREAT, IPC_NOWAIT = 0o1000, 0o4000
key = 0x6288
if sys.argv[1] == "create":
    if libc.msgget(key, IPC_CREAT | 0o600) < 0:
        sys.exit("msgget failed")
    sys.exit(0)
qid = libc.msgget(key, 0o600)
if qid < 0:
    sys.exit("no queue")
class Rec(ctypes.Structure):
    _fields_ = [("type", ctypes.c_long), ("text", ctypes.c_char * 260)]
rec = Rec()
while libc.msgrcv(qid, ctypes.byref(rec), 260, 1, IPC_NOWAIT) >= 0:
    print(rec.text.decode())
"""


def _setup_gateway(sb, relay_port=RELAY_PORT):
    sb.write_file("/var/iot/hubcore.ini", f"[7_VDPSet]\nTutk_UID=\nETutk_UID={UID}\n")
    sb.write_file("/var/iot/p2psvc.ini", f"[relay]\nhost={RELAY_IP}\nport={relay_port}\n[lan]\nport=0\n")
    r = sb.run_in_gateway(["/usr/bin/python3", "-c", IO_QUEUE_TOOL, "create"])
    assert r.returncode == 0, r.stderr


def _io_records(sb, questions=False):
    """The indicator records waiting; the update thread's 30-second watchdog
    feed is left out, and so are the CMS client's start-up questions
    ("information") unless asked for."""
    r = sb.run_in_gateway(["/usr/bin/python3", "-c", IO_QUEUE_TOOL, "drain"])
    assert r.returncode == 0, r.stderr
    return [l for l in r.stdout.splitlines()
            if '"name":"watchdog"' not in l and (questions or '"name":"information"' not in l)]


def _start_relay(sb):
    tool = str(sb.build / "tools" / "p2prelay" / "p2prelay")
    p = sb.popen_in("home", [tool, "-b", RELAY_IP, "-p", str(RELAY_PORT)],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    p.stdout.readline()  # the relay names its address once it listens
    return p


class App:
    """One scripted app client; its output lines are collected as they come."""

    def __init__(self, sb, *args):
        tool = str(sb.build / "tools" / "p2papp" / "p2papp")
        self.proc = sb.popen_in("home", [tool, "--relay", f"{RELAY_IP}:{RELAY_PORT}", "--uid", UID, *args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, pattern, timeout=10.0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"app: no line matching {pattern!r}; saw {seen[-20:]}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"app ended before {pattern!r}; saw {seen[-20:]}")
            seen.append(line)
            m = rx.search(line)
            if m:
                return m

    def sid(self, timeout=15.0):
        return int(self.expect(r"^connected sid (\d+)$", timeout).group(1))

    def ended(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.say("quit")
            except (BrokenPipeError, OSError):
                pass
            self.ended(5)


def _logged_in_gateway(sb):
    _setup_gateway(sb)
    relay = _start_relay(sb)
    d = sb.start_daemon()
    d.wait_for_line(r"^P2PTunnelServer_Start Success, I can connected by Internet\.$", timeout=30)
    return d, relay


def test_login_waits_for_the_relay_and_the_cloud_indicator_follows(sandbox):
    _setup_gateway(sandbox)
    d = sandbox.start_daemon()
    d.wait_for_line(r"^TUTK UID : \[" + UID + r"\]$", timeout=20)
    first = d.wait_for_line(r"^No Internet, error\[-1\]!! Reconnect after 15sec\.\.\.$", timeout=20)
    assert first
    d.wait_for_line(r"^Call P2PTunnelServer_GetSessionInfo ret\[0\]$", timeout=5)
    assert _io_records(sandbox) == [
        '{"action":"write","data":[{"name":"cloud","stat":"flash","number":"1"}]}']
    _start_relay(sandbox)
    # The next attempt comes 15 s after the first.
    d.wait_for_line(r"^P2PTunnelServer_Start Success, I can connected by Internet\.$", timeout=25)
    assert _io_records(sandbox) == [
        '{"action":"write","data":[{"name":"cloud","stat":"on","number":"0"}]}']
    assert sum("No Internet" in l for l in d.lines) == 1
    assert sum("GetSessionInfo ret" in l for l in d.lines) == 1


def test_io_queue_made_by_the_start_questions_takes_the_indicator(sandbox):
    # No I/O process runs: the CMS client's start-up questions make its queue,
    # so the cloud indicator set afterwards waits there for it.
    sandbox.write_file("/var/iot/hubcore.ini", f"[7_VDPSet]\nTutk_UID=\nETutk_UID={UID}\n")
    sandbox.write_file("/var/iot/p2psvc.ini", f"[relay]\nhost={RELAY_IP}\nport={RELAY_PORT}\n[lan]\nport=0\n")
    d = sandbox.start_daemon()
    d.wait_for_line(r"^No Internet, error\[-1\]!!", timeout=20)
    records = _io_records(sandbox, questions=True)
    assert [json.loads(r)["data"][0].get("stat") for r in records[:3]] == ["r1ver", "hwver", "tutkuid"]
    assert records[3:] == ['{"action":"write","data":[{"name":"cloud","stat":"flash","number":"1"}]}']
    assert d.running()


def test_app_credentials_decide_acceptance(sandbox):
    d, _ = _logged_in_gateway(sandbox)
    bad = App(sandbox, "--password", "Wrong.Pass 1")
    bad.expect(r"^refused -888$", timeout=15)
    assert bad.ended(5) == 3
    d.wait_for_line(r"^  Auth data length = \d+, username = \S+, passwd = Wrong\.Pass 1$", timeout=5)

    good = App(sandbox)
    sid = good.sid()
    for name, ch in [("thread_livecheck", 3), ("thread_tutkrxsipcmd", 8), ("thread_tutkrxIoTMcmd", 4),
                     ("thread_tutkrxRTSPcmd", 5), ("thread_tutkrxRezoZOZcmd", 6), ("thread_tutkrxSSHcmd", 7)]:
        d.wait_for_line(rf"^\[{name}\] Thread started\.\.\.\[{sid}, {ch}\]$", timeout=5)
    good.quit()


def test_heartbeat_replies_and_logout(sandbox):
    d, _ = _logged_in_gateway(sandbox)
    app = App(sandbox, "--on", "3")
    sid = app.sid()
    app.say("send 3 abc,ch1,nick")
    app.expect(rf"^recv 3 \[{sid}\]abc$")
    d.wait_for_line(rf"^Login channel \[{sid}\] device id : \[abc\]$", timeout=5)
    d.wait_for_line(rf"^Login channel \[{sid}\] channel id : \[ch1\]$", timeout=5)
    d.wait_for_line(rf"^Login channel \[{sid}\] NickName : \[nick\]$", timeout=5)
    # The same fields again change nothing.
    mark = d.mark()
    app.say("send 3 abc,ch1,nick-LOGOUT")
    app.expect(rf"^recv 3 \[{sid}\]abc$")
    d.wait_for_line(rf"^\[{sid}\] Logout$", timeout=5, start=mark)
    t0 = time.monotonic()
    d.wait_for_line(rf"^Logout channel \[{sid}\] device id : \[abc\]$", timeout=8, start=mark)
    assert time.monotonic() - t0 < 6.5
    assert not any("Login channel" in l for l in d.lines[mark:])
    d.wait_for_line(rf"^\[thread_livecheck\] Thread exit\.\.\.\[{sid}, 3\]$", timeout=8, start=mark)
    for name, ch in [("thread_tutkrxIoTMcmd", 4), ("thread_tutkrxRTSPcmd", 5),
                     ("thread_tutkrxRezoZOZcmd", 6), ("thread_tutkrxSSHcmd", 7)]:
        d.wait_for_line(rf"^\[{name}\] Thread exit\.\.\.\[{sid}, {ch}\]$", timeout=8, start=mark)
    assert app.ended(10) == 1


def test_silent_app_is_logged_out_and_heartbeats_keep_one_alive(sandbox):
    d, _ = _logged_in_gateway(sandbox)
    silent = App(sandbox, "--on", "3")
    s_sid = silent.sid()
    # Taken before the heartbeat leaves: the gateway cannot have it earlier, and
    # a busy machine only makes the logout, and our seeing it, later.
    t_last = time.monotonic()
    silent.say("send 3 quiet")
    silent.expect(rf"^recv 3 \[{s_sid}\]quiet$")
    talker = App(sandbox, "--on", "3", "--live", "chatty", "--live-every", "3000")
    t_sid = talker.sid()
    talker.expect(rf"^recv 3 \[{t_sid}\]chatty$")
    # Due after its 16 s (to the second) and one watchdog round of 4 s; the
    # bound is generous because a loaded machine delays both.
    d.wait_for_line(rf"^Logout channel \[{s_sid}\] device id : \[quiet\]$", timeout=60)
    assert time.monotonic() - t_last >= 15.0
    assert silent.ended(10) == 1
    time.sleep(1)
    assert not any(f"Logout channel [{t_sid}]" in l for l in d.lines)
    talker.expect(rf"^recv 3 \[{t_sid}\]chatty$")
    talker.quit()


def test_newer_login_of_the_same_app_evicts_the_older(sandbox):
    d, _ = _logged_in_gateway(sandbox)
    # The older session of the phone has gone quiet (its app reconnected), but
    # would still count as alive for 16 s.
    old = App(sandbox, "--on", "3")
    old_sid = old.sid()
    old.say("send 3 phone1,a,b")
    old.expect(rf"^recv 3 \[{old_sid}\]phone1$")
    other = App(sandbox, "--on", "3", "--live", "phone2", "--live-every", "2000")
    other_sid = other.sid()
    other.expect(rf"^recv 3 \[{other_sid}\]phone2$")
    new = App(sandbox, "--on", "3", "--live", "phone1,a,b", "--live-every", "2000")
    new_sid = new.sid()
    assert len({old_sid, other_sid, new_sid}) == 3
    new.expect(rf"^recv 3 \[{new_sid}\]phone1$")
    t0 = time.monotonic()
    d.wait_for_line(rf"^Logout channel \[{old_sid}\] device id : \[phone1\]$", timeout=8)
    assert time.monotonic() - t0 < 6.0
    assert old.ended(10) == 1
    time.sleep(2)
    assert not any(f"Logout channel [{new_sid}]" in l or f"Logout channel [{other_sid}]" in l for l in d.lines)
    new.expect(rf"^recv 3 \[{new_sid}\]phone1$")
    other.expect(rf"^recv 3 \[{other_sid}\]phone2$")


def test_bad_heartbeats_are_cut_and_harm_no_one(sandbox):
    d, _ = _logged_in_gateway(sandbox)
    bystander = App(sandbox, "--on", "3", "--live", "bystander,x,y", "--live-every", "2000")
    b_sid = bystander.sid()
    bystander.expect(rf"^recv 3 \[{b_sid}\]bystander$")
    app = App(sandbox, "--on", "3")
    sid = app.sid()
    long_id = "D" * 200
    cases = [
        # (what the app sends, the reply it must get)
        (f"send 3 {long_id},{'C' * 50},{'N' * 50}", f"[{sid}]" + "D" * 31),
        ("send 3 " + "," * 300, f"[{sid}]"),
        ("sendhex 3 " + "00" * 10, f"[{sid}]"),
        ("sendhex 3 " + "616263ff00fe6465", f"[{sid}]abc\\xff"),
        ("send 3 " + "Z" * 1384, f"[{sid}]" + "Z" * 31),
        ("send 3 again", f"[{sid}]again"),
    ]
    for line, reply in cases:
        app.say(line)
        if "\\x" in reply:
            m = app.expect(r"^recvhex 3 ([0-9a-f]+)$")
            assert bytes.fromhex(m.group(1)) == f"[{sid}]abc".encode() + b"\xff"
        else:
            app.expect("^recv 3 " + re.escape(reply) + "$")
    d.wait_for_line(rf"^Login channel \[{sid}\] device id : \[{'D' * 31}\]$", timeout=5)
    d.wait_for_line(rf"^Login channel \[{sid}\] channel id : \[{'C' * 31}\]$", timeout=5)
    d.wait_for_line(rf"^Login channel \[{sid}\] NickName : \[{'N' * 31}\]$", timeout=5)
    # A flood of heartbeats: every one answered, the other session untouched.
    for i in range(300):
        app.say(f"send 3 flood{i % 3}")
    for i in range(300):
        app.expect(rf"^recv 3 \[{sid}\]flood{i % 3}$", timeout=20)
    bystander.expect(rf"^recv 3 \[{b_sid}\]bystander$")
    assert not any("Logout channel" in l for l in d.lines)
    assert d.running()
