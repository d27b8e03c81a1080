"""The secured P2P platform with the real HUB_core: the gateway trusts only
a relay whose certificate chains to its relay CA and names the relay's
address, and logs in once such a relay is there; a door call answered
through the relay or on the LAN leaves nothing readable on the wire, and
nothing readable to the relay that carries it."""
import queue
import subprocess
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

import test_media as media  # noqa: E402
import test_p2p_sessions as p2p  # noqa: E402
from p2p_client import tunnel_credentials  # noqa: E402
from sandbox import build_dir  # noqa: E402
from test_p2p_sessions import RELAY_IP, RELAY_PORT, _setup_gateway  # noqa: E402
from test_p2psvc import Lines, tool  # noqa: E402

LOGIN_OK = r"^P2PTunnelServer_Start Success, I can connected by Internet\.$"


def _relay(sb, *args):
    p = sb.popen_in("home", [tool("p2prelay"), "-b", RELAY_IP, "-p", str(RELAY_PORT), "-v", *args],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    relay = Lines(p)
    relay.wait(rf"^p2prelay listening on {RELAY_IP}:{RELAY_PORT}$")
    return relay


def test_gateway_refuses_relays_it_cannot_verify_and_logs_in_to_the_right_one(sandbox):
    sandbox.p2p_plain = False
    _setup_gateway(sandbox)
    _, wrong_cert, wrong_key = sandbox.provision_relay_ca(sandbox.root / "wrong-ca")
    # The right CA, but a certificate for an address the gateway does not dial.
    _, misnamed_cert, misnamed_key = sandbox.provision_relay_ca(sandbox.root / "misnamed", names="192.168.1.9")
    sandbox.write_file("/var/iot/p2psvc-relay-ca.pem",
                       sandbox.relay_ca.read_text() + Path(misnamed_cert).parent.joinpath("relay-ca.pem").read_text())

    impostor = _relay(sandbox, "--cert", str(wrong_cert), "--key", str(wrong_key))
    d = sandbox.start_daemon()
    d.wait_for_line(r"^p2psvc: relay certificate refused: unable to get local issuer certificate$", timeout=30)
    impostor.wait(r"^TLS with 192\.168\.1\.20:\d+ failed: ", timeout=10)
    impostor.proc.terminate()
    impostor.proc.wait(timeout=10)

    misnamed = _relay(sandbox, "--cert", str(misnamed_cert), "--key", str(misnamed_key))
    d.wait_for_line(r"^p2psvc: relay certificate refused: IP address mismatch$", timeout=30)
    misnamed.proc.terminate()
    misnamed.proc.wait(timeout=10)

    # The reason is told once until it changes, however often the gateway retries.
    assert sum("relay certificate refused" in l for l in d.lines) == 2, d.lines
    assert not any(l.startswith("login ") for l in impostor.lines + misnamed.lines)

    relay = _relay(sandbox)  # the sandbox's own certificate
    d.wait_for_line(LOGIN_OK, timeout=40)
    relay.wait(r"^login HUB\w+ from 192\.168\.1\.20:\d+$", timeout=10)


# --- what a door call shows on the wire and to the relay -------------------------

GW_EAST = "10.10.0.20"
LAN_PORT = 42800
# Video goes from the door station to the app byte for byte (audio is
# amplified on the way), so its payload is what must not be seen on the path.
VIDEO_MARK = b"door station video payload 0123456789 "
SECRETS = [*(c.encode() for c in tunnel_credentials(build_dir())), b"SIP/2.0", b"INVITE", b"sip:",
           VIDEO_MARK[:16]]


class LanApp(p2p.App):
    """The p2papp tool in the community network, straight to the gateway's LAN port."""

    def __init__(self, sb, *args):
        tool_path = str(sb.build / "tools" / "p2papp" / "p2papp")
        self.proc = sb.popen_in("community", [tool_path, "--lan", f"{GW_EAST}:{LAN_PORT}", *args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()


class Capture:
    """tcpdump in a peer namespace, writing what it sees of the P2P port to a file."""

    def __init__(self, sb, ns, iface, port, path):
        self.path = path
        self.proc = sb.popen_in(ns, ["tcpdump", "-i", iface, "-n", "-U", "-Z", "root", "-w", str(path),
                                     f"tcp port {port}"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        # tcpdump names the interface once it captures (after a note on the
        # link type for "any").
        said = [self.proc.stderr.readline() for _ in range(1)]
        while "listening on" not in said[-1] and said[-1] and len(said) < 5:
            said.append(self.proc.stderr.readline())
        assert "listening on" in said[-1], said

    def bytes(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        return Path(self.path).read_bytes()


def _door_call(sb, app):
    """A door call answered by app; returns the video packets the app got."""
    d = sb.daemons[-1]
    sid = app.sid()
    app.say(f"live {media.ACCOUNT} 1000")
    d.wait_for_line(rf"^Login channel \[{sid}\] device id : \[{media.ACCOUNT}\]$", timeout=10)
    video = [media.rtp(96, 700 + i, bytes([0x41]) + VIDEO_MARK * 8) for i in range(3)]
    door = sb.popen_in("community", ["python3", "-c", media.DOOR_SCRIPT, media.GW, media.door_invite("tls-call-1"),
                                     str(4100 + 2 * sid), str(4200 + 2 * sid),
                                     *[f"video:{p.hex()}" for p in video]],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        invite = bytes.fromhex(app.expect(r"^recvhex 8 ([0-9a-f]+)$", timeout=15).group(1)).decode()
        assert invite.startswith("INVITE ")
        app.say("sendhex 8 " + media.phone_answer(invite).encode().hex())
        got = media.received(app, 1, len(video))
        assert [p[4:] for p in got] == [p[4:] for p in video]
    finally:
        door.kill()
        app.quit()


def _nothing_readable(data, what):
    for secret in SECRETS:
        assert secret not in data, f"{secret!r} readable in {what}"


def test_relayed_door_call_is_unreadable_on_the_wire_and_to_the_relay(sandbox, tmp_path):
    sandbox.p2p_plain = False
    _setup_gateway(sandbox)
    capture = Capture(sandbox, "home", "any", RELAY_PORT, tmp_path / "relay.pcap")
    log = tmp_path / "forwarded"
    relay = sandbox.popen_in("home", [str(sandbox.build / "tools" / "p2prelay" / "p2prelay-logging"), "-b", RELAY_IP,
                                      "-p", str(RELAY_PORT), "--log", str(log)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert relay.stdout.readline().startswith("p2prelay listening on")
    d = sandbox.start_daemon()
    d.wait_for_line(LOGIN_OK, timeout=30)
    _door_call(sandbox, p2p.App(sandbox, "--on", "8,1"))

    seen, wire = log.read_bytes(), capture.bytes()
    # The call went through this relay and this capture ...
    assert len(seen) > 3 * len(VIDEO_MARK) * 8 and len(wire) > len(seen)
    # ... and neither holds a word of it.
    _nothing_readable(seen, "what the relay forwarded")
    _nothing_readable(wire, "the capture on the relay's network")


def test_lan_door_call_is_unreadable_on_the_wire(sandbox, tmp_path):
    sandbox.p2p_plain = False
    _setup_gateway(sandbox)
    sandbox.write_file("/var/iot/p2psvc.ini", f"[relay]\nhost={RELAY_IP}\nport={RELAY_PORT}\n[lan]\nport={LAN_PORT}\n")
    capture = Capture(sandbox, "community", "eth0", LAN_PORT, tmp_path / "lan.pcap")
    d = sandbox.start_daemon()
    d.wait_for_line(r"^Call P2PTunnelServer_GetSessionInfo ret\[0\]$", timeout=30)
    _door_call(sandbox, LanApp(sandbox, "--on", "8,1"))
    wire = capture.bytes()
    assert len(wire) > 3 * len(VIDEO_MARK) * 8
    _nothing_readable(wire, "the capture on the community network")
