"""P2P service across the sandbox's networks: the relay server in "home", a
stand-in gateway built on the service (p2pgw-test) in the gateway's
namespace, and apps (the p2papp tool and the Python client) in "home" through
the relay and in "community" straight to the gateway's LAN port."""
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from p2p_client import tunnel_credentials  # noqa: E402
from sandbox import build_dir  # noqa: E402

UID = "HUBSANDBOX0000000001"
RELAY = "192.168.1.1"
RELAY_PORT = 42801
GW_EAST = "10.10.0.20"
LAN_PORT = 42800


class Lines:
    """Collects a child's standard output lines for pattern waits."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait(self, pattern, timeout=10.0, start=0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, line in enumerate(self.lines[start:], start):
                    if rx.search(line):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {pattern!r} in {timeout}s; got:\n" + "\n".join(self.lines))
                self.cond.wait(left)

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()


def tool(name):
    return str(build_dir() / "tools" / name / name)


def start_relay(sb):
    p = sb.popen_in("home", [tool("p2prelay"), "-p", str(RELAY_PORT), "-v"], stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, text=True)
    relay = Lines(p)
    relay.wait(r"^p2prelay listening on 0\.0\.0\.0:42801$")
    return relay


def start_gateway(sb):
    sb.write_file("/var/iot/p2psvc.ini", f"[relay]\nhost={RELAY}\nport={RELAY_PORT}\n[lan]\nport={LAN_PORT}\n")
    # Entering the gateway's mount namespace resets the working directory, so change it inside.
    cmd = f'cd "{sb.path("/var/iot")}" && exec "{tool("p2pgw-test")}" --uid {UID} --echo'
    p = sb.popen_in_gateway(["sh", "-c", cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    gw = Lines(p)
    gw.wait(r"^initialize 0$")
    return gw


def app_tool(sb, ns, *args):
    p = sb.popen_in(ns, [tool("p2papp"), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, text=True)
    return Lines(p)


@pytest.fixture
def creds():
    return tunnel_credentials(build_dir())


def test_relay_session_from_home(sandbox):
    # The gateway comes up before the relay: no Internet, then a login once the relay is there.
    gw = start_gateway(sandbox)
    gw.wait(r"^start -1$", timeout=10)
    relay = start_relay(sandbox)
    gw.wait(r"^start 0$", timeout=10)
    relay.wait(rf"^login {UID} from 192\.168\.1\.20:")

    app = app_tool(sandbox, "home", "--relay", f"{RELAY}:{RELAY_PORT}", "--uid", UID, "--on", "3,8")
    app.wait(r"^connected sid 0$")
    gw.wait(r"^session 0 mode 1 192\.168\.1\.1:\d+$")
    app.send("send 8 INVITE sip:101@gw")
    gw.wait(r"^recv 0 8 INVITE sip:101@gw$")
    app.wait(r"^recv 8 INVITE sip:101@gw$")  # the stand-in echoes
    mark = len(app.lines)
    gw.send("sendhex 0 3 00ff7f")
    gw.wait(r"^sendhex 0 3 0$")
    app.wait(r"^recvhex 3 00ff7f$", start=mark)

    # The app leaves: the gateway hears of it and frees the SID for the next app.
    app.send("quit")
    assert app.proc.wait(timeout=10) == 0
    gw.wait(r"^status -30006 0$")
    gw.wait(r"^disconnect 0 0$")
    again = app_tool(sandbox, "home", "--relay", f"{RELAY}:{RELAY_PORT}", "--uid", UID)
    again.wait(r"^connected sid 0$")
    again.send("quit")
    again.proc.wait(timeout=10)


def test_unknown_uid_is_told_not_logged_in(sandbox):
    start_relay(sandbox)
    app = app_tool(sandbox, "home", "--relay", f"{RELAY}:{RELAY_PORT}", "--uid", "NOBODY00000000000000")
    app.wait(r"^failed not-logged-in: UID not logged in$")
    assert app.proc.wait(timeout=10) == 2


def test_lan_apps_from_community(sandbox, creds):
    gw = start_gateway(sandbox)
    gw.wait(r"^start -1$", timeout=10)  # no relay in this test; LAN works regardless
    user, password = creds

    refused = sandbox.run_in("community", [sys.executable, str(Path(__file__).parent.parent / "sandbox" /
                                                                "p2p_client.py"),
                                           "--lan", f"{GW_EAST}:{LAN_PORT}", "--user", user,
                                           "--password", "wrong pass.1"], timeout=20)
    assert refused.stdout.strip() == "refused -888", refused.stdout + refused.stderr

    ok = sandbox.run_in("community", [sys.executable, str(Path(__file__).parent.parent / "sandbox" /
                                                           "p2p_client.py"),
                                      "--lan", f"{GW_EAST}:{LAN_PORT}", "--user", user, "--password", password,
                                      "--send", "3:door1,ch1,nick", "--timeout", "2"], timeout=20)
    assert ok.stdout.splitlines()[:2] == ["connected 0", "recv 3 door1,ch1,nick"], ok.stdout + ok.stderr
    gw.wait(r"^session 0 mode 2 10\.10\.0\.1:\d+$")
    gw.wait(r"^recv 0 3 door1,ch1,nick$")
    gw.wait(r"^status -30006 0$")


def test_nine_apps_one_refused_and_garbage_ignored(sandbox, creds):
    gw = start_gateway(sandbox)
    user, password = creds
    # Eight sessions, a peer sending garbage and a ninth app, all from the community network.
    script = f"""
import sys, socket
sys.path.insert(0, {str(Path(__file__).parent.parent / 'sandbox')!r})
from p2p_client import P2PApp, Refused
apps = []
for i in range(8):
    a = P2PApp({user!r}, {password!r})
    print('sid', a.connect_lan({GW_EAST!r}, {LAN_PORT}), flush=True)
    apps.append(a)
junk = socket.create_connection(({GW_EAST!r}, {LAN_PORT}))
junk.sendall(b'\\xffgarbage')
junk.settimeout(5)
def closed(sock):
    # A TLS gateway may answer the garbage with an alert, and a close with
    # the rest of it unread resets the connection: both end it.
    try:
        while sock.recv(100):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
print('junk closed', closed(junk), flush=True)
try:
    P2PApp({user!r}, {password!r}).connect_lan({GW_EAST!r}, {LAN_PORT})
    print('ninth accepted')
except Refused as e:
    print('ninth refused', e.code, flush=True)
apps[3].send(8, 'still here')
print('ok', flush=True)
"""
    r = sandbox.run_in("community", [sys.executable, "-c", script], timeout=30)
    lines = r.stdout.splitlines()
    assert lines[:8] == [f"sid {i}" for i in range(8)], r.stdout + r.stderr
    assert lines[8:] == ["junk closed True", "ninth refused -30012", "ok"], r.stdout + r.stderr
    gw.wait(r"^recv 3 8 still here$")
