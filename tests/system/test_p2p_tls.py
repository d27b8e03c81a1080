"""The secured P2P platform with the real HUB_core: the gateway trusts only
a relay whose certificate chains to its relay CA and names the relay's
address, and logs in once such a relay is there."""
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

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
