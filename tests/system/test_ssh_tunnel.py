"""Apps reach the gateway's own SSH server through the SSH tunnel.

The server is a real OpenSSH sshd in the gateway's namespaces on
127.0.0.1:22 (tests/sandbox/ssh_server.py, keys made per test); the client is
a real ssh/scp in the home network whose ProxyCommand is the app client's SSH
pipe (p2papp --ssh), or the scripted app client where a test needs the
channels themselves."""
import hashlib
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_p2p_sessions import RELAY_IP, RELAY_PORT, UID, App, _logged_in_gateway

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))
from ssh_server import SshServer, ssh_options  # noqa: E402


@pytest.fixture
def tunnel(sandbox):
    gateway, _relay = _logged_in_gateway(sandbox)
    server = SshServer(sandbox)
    return gateway, server


def proxy(sb, name="phone1"):
    tool = sb.build / "tools" / "p2papp" / "p2papp"
    return f"{tool} --relay {RELAY_IP}:{RELAY_PORT} --uid {UID} --ssh {name}"


def ssh(sb, server, *remote, timeout=60, name="phone1"):
    return sb.run_in("home", ["ssh", *ssh_options(server.user_key, proxy(sb, name)), "root@gateway", *remote],
                     timeout=timeout)


def scp(sb, server, src, dst, timeout=180):
    return sb.run_in("home", ["scp", "-q", *ssh_options(server.user_key, proxy(sb)), src, dst], timeout=timeout)


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


# "SSH-2.0-", the start of the server's greeting, as the app client prints
# packets with a line end in hex.
GREETING = r"^recvhex 7 5353482d322e302d"


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def test_ssh_runs_a_command_and_scp_carries_20_mb_both_ways(sandbox, tunnel, tmp_path):
    gateway, server = tunnel
    run = ssh(sandbox, server, "echo tunnel-$((6 * 7)); hostname -I")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[0] == "tunnel-42"
    # The command ran on the gateway: it has the gateway's addresses.
    assert "192.168.1.20" in run.stdout and "10.10.0.20" in run.stdout
    gateway.wait_for_line(r"^\[\d\] SSH tcp close\.$", timeout=20)

    src = tmp_path / "big.bin"
    src.write_bytes(os.urandom(20 * 1024 * 1024))
    up = scp(sandbox, server, str(src), "root@gateway:/tmp/big.bin")
    assert up.returncode == 0, up.stderr
    assert sha256(sandbox.path("/tmp/big.bin")) == sha256(src)
    back = tmp_path / "back.bin"
    down = scp(sandbox, server, "root@gateway:/tmp/big.bin", str(back))
    assert down.returncode == 0, down.stderr
    assert sha256(back) == sha256(src)


def test_server_closing_ends_the_client(sandbox, tunnel):
    gateway, server = tunnel
    # The remote shell kills its own server process: the server end of the
    # gateway's connection closes while ssh still waits for output.
    t0 = time.monotonic()
    run = ssh(sandbox, server, "kill -9 $PPID; sleep 50", timeout=45)
    assert time.monotonic() - t0 < 40
    assert run.returncode != 0
    gateway.wait_for_line(r"^\[\d\] SSH server closed the tunnel\.$", timeout=10)
    gateway.wait_for_line(r"^===> Send SSH close cmd : \[\d\]phone1-SSHCLOSE$", timeout=10)
    gateway.wait_for_line(r"^\[\d\] SSH tcp close\.$", timeout=10)


def test_open_and_close_rules_on_the_channels(sandbox, tunnel):
    gateway, server = tunnel
    app = App(sandbox, "--on", "3,7", "--live", "phone2", "--live-every", "2000")
    sid = app.sid()
    app.expect(r"^recv 3 \[\d\]phone2$", timeout=15)
    # The channel-7 reader is up two seconds after the session starts.
    gateway.wait_for_line(rf"^\[thread_tutkrxSSHcmd\] Thread started\.\.\.\[{sid}, 7\]$", timeout=10)
    time.sleep(2.5)

    # Bytes for a session without a tunnel go nowhere.
    mark = gateway.mark()
    app.say("send 7 SSH-2.0-early")
    # Channels 7 and 3 have readers of their own: let the bytes go first.
    time.sleep(1)
    app.say("send 3 phone2-SSHOPEN")
    gateway.wait_for_line(rf"^\[{sid}\] SSH tcp connect\. ip:127\.0\.0\.1, port:22$", timeout=10, start=mark)
    gateway.wait_for_line(rf"^SSH Event add\[{sid}\]$", timeout=10, start=mark)
    greeting = bytes.fromhex(app.expect(GREETING + r"(\S*)$", timeout=10).group(0).split()[2])
    assert greeting.startswith(b"SSH-2.0-OpenSSH") and greeting.endswith(b"\r\n")
    assert not any(l.startswith("Send ssh data") for l in gateway.lines[mark:])
    assert server.connections() == 1

    # A second open, on the heartbeat or as exactly "SSHOPEN" on channel 7,
    # opens nothing more and is not sent to the server as data.
    mark = gateway.mark()
    app.say("send 3 phone2-SSHOPEN")
    app.say("send 7 SSHOPEN")
    app.say("send 3 phone2")
    app.expect(r"^recv 3 \[\d\]phone2$", timeout=10)
    time.sleep(1)
    lines = gateway.lines[mark:]
    assert not any("SSH tcp connect" in l or l.startswith("Send ssh data") for l in lines), lines
    assert server.connections() == 1

    # The app's close ends the connection; then "SSHOPEN" as channel-7 data
    # opens a new one.
    mark = gateway.mark()
    app.say("send 3 phone2-SSHCLOSE")
    gateway.wait_for_line(rf"^SSH Event del\[{sid}\]$", timeout=10, start=mark)
    gateway.wait_for_line(rf"^\[{sid}\] SSH tcp close\.$", timeout=10, start=mark)
    wait_until(lambda: server.connections() == 0, 10, "the server to see the close")
    mark = gateway.mark()
    app.say("send 7 SSHOPEN")
    gateway.wait_for_line(rf"^\[{sid}\] SSH tcp connect\. ip:127\.0\.0\.1, port:22$", timeout=10, start=mark)
    app.expect(GREETING, timeout=10)

    # Other bytes are data: a bad greeting makes the server hang up, and the
    # gateway closes the tunnel and tells the app.
    mark = gateway.mark()
    app.say("sendhex 7 " + b"hello server\r\n".hex())
    gateway.wait_for_line(rf"^Send ssh data len:\d+, FD:\d+, ch:{sid}$", timeout=10, start=mark)
    app.expect(rf"^recv 3 \[{sid}\]phone2-SSHCLOSE$", timeout=15)
    gateway.wait_for_line(rf"^\[{sid}\] SSH tcp close\.$", timeout=10, start=mark)
    # The tunnel is closed: a new open works at once.
    mark = gateway.mark()
    app.say("send 3 phone2-SSHOPEN")
    app.expect(GREETING, timeout=10)

    # A session that ends takes its tunnel with it.
    app.quit()
    gateway.wait_for_line(rf"^\[{sid}\] SSH tcp close\.$", timeout=30, start=mark)
    wait_until(lambda: server.connections() == 0, 10, "the server to see the close")
