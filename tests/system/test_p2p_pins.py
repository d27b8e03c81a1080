"""Apps hold a gateway to the device key they know for its UID: the key given
in advance (the pairing data) or the one met first, which the app then pins.
A gateway offering another key, or another UID than the app asked for, is
refused before the app says HELLO, so the tunnel credentials never reach it;
so is a relay whose certificate does not chain to the app's relay CA.
Both app clients (p2papp and the Python client) against the stand-in gateway
(p2pgw-test) on the secured platform, through the relay from "home" and on
the LAN from "community"."""
import base64
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from p2p_client import tunnel_credentials  # noqa: E402
from sandbox import build_dir  # noqa: E402
from test_p2psvc import (GW_EAST, LAN_PORT, RELAY, RELAY_PORT, UID, Lines, start_gateway, start_relay,  # noqa: E402
                         tool)

OTHER_UID = "HUBSANDBOX0000000009"
P2P_CLIENT = str(Path(__file__).resolve().parent.parent / "sandbox" / "p2p_client.py")


def _p2papp(sb, ns, *args, timeout=30):
    """Runs p2papp until it connects (then quits) or fails; exit status and output."""
    r = sb.run_in(ns, [tool("p2papp"), *args], input="quit\n", timeout=timeout)
    # A crash is no answer to compare: say so with everything the program wrote.
    assert r.returncode >= 0, f"p2papp {args} died of signal {-r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}"
    return r.returncode, r.stdout + r.stderr


def _python_app(sb, ns, *args, timeout=30):
    user, password = tunnel_credentials(build_dir())
    r = sb.run_in(ns, [sys.executable, P2P_CLIENT, "--user", user, "--password", password, "--timeout", "0.2",
                       *args], timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def test_apps_accept_only_the_gateway_key_they_know(sandbox):
    sandbox.p2p_plain = False
    gw = start_gateway(sandbox)
    start_relay(sandbox)
    gw.wait(r"^start 0$", timeout=30)
    key = sandbox.gateway_public_key
    stranger = base64.b64encode(os.urandom(32)).decode()
    ca = str(sandbox.relay_ca)

    def pins(name, text=""):
        path = sandbox.root / f"pins-{name}"
        path.write_text(text)
        return str(path)

    changed = pins("changed", f"# the gateway before it was re-provisioned\n{UID} ed25519 {stranger} hall\n")
    key_changed = (f"gateway {UID} key changed: expected {stranger}, offered {key}; "
                   f"if the gateway was re-provisioned, remove its line from {changed}")
    relay = ["--relay", f"{RELAY}:{RELAY_PORT}", "--uid", UID]
    lan = ["--lan", f"{GW_EAST}:{LAN_PORT}"]

    # p2papp: the sandbox's pin store holds the gateway's registry line.
    status, out = _p2papp(sandbox, "home", *relay)
    assert status == 0 and "connected sid" in out, out
    first_use = pins("first")
    status, out = _p2papp(sandbox, "home", "--ca", ca, "--pins", first_use, *relay)
    assert status == 0 and "connected sid" in out, out
    assert Path(first_use).read_text().startswith(f"{UID} ed25519 {key} first seen 20"), Path(first_use).read_text()
    for args, text in [
        (["--ca", ca, "--pins", changed, *relay], f"failed key-changed: {key_changed}"),
        (["--pins", changed, *lan], f"failed key-changed: {key_changed}"),
        (["--ca", ca, "--pins", pins("empty"), "--require-pin", *relay], f"gateway {UID} has no pinned key in "),
        (["--pins", first_use, *lan, "--uid", OTHER_UID], f"the gateway is {UID}, not {OTHER_UID}"),
    ]:
        status, out = _p2papp(sandbox, "community" if "--lan" in args else "home", *args)
        assert status == 2 and text in out, (args, out)
        assert "connected" not in out, out
    # The stand-in gateway saw a session from none of them.
    status, out = _p2papp(sandbox, "community", "--pins", first_use, *lan, "--uid", UID)
    assert status == 0 and "connected sid" in out, out
    gw.wait(r"^session ", timeout=10, start=gw.wait(r"^session ", start=gw.wait(r"^session ") + 1) + 1)
    assert sum(line.startswith("session ") for line in gw.lines) == 3, gw.lines

    # The Python client, the same way.
    status, out = _python_app(sandbox, "home", *relay)
    assert status == 0 and out.startswith("connected "), out
    status, out = _python_app(sandbox, "home", "--pins", changed, *relay)
    assert status == 2 and f"failed {key_changed}" in out, out
    status, out = _python_app(sandbox, "community", "--pins", first_use, *lan, "--uid", OTHER_UID)
    assert status == 2 and f"the gateway is {UID}, not {OTHER_UID}" in out, out
    fresh = pins("python")
    status, out = _python_app(sandbox, "community", "--pins", fresh, *lan)
    assert status == 0 and out.startswith("connected "), out
    assert Path(fresh).read_text().startswith(f"{UID} ed25519 {key} first seen 20")
    status, out = _python_app(sandbox, "community", "--pins", pins("empty2"), "--require-pin", *lan)
    assert status == 2 and "has no pinned key" in out, out


def test_apps_refuse_a_relay_whose_certificate_is_not_from_their_ca(sandbox):
    sandbox.p2p_plain = False
    _, cert, key = sandbox.provision_relay_ca(sandbox.root / "other-ca")
    port = RELAY_PORT + 10
    relay = Lines(sandbox.popen_in("home", [tool("p2prelay"), "-p", str(port), "--cert", str(cert), "--key", str(key)],
                                   stdout=subprocess.PIPE, text=True))
    relay.wait(rf"^p2prelay listening on 0\.0\.0\.0:{port}$")
    target = ["--relay", f"{RELAY}:{port}", "--uid", UID]
    refused = "relay certificate refused: unable to get local issuer certificate"

    status, out = _p2papp(sandbox, "home", *target)
    assert status == 2 and f"failed certificate: {refused}" in out, out
    status, out = _p2papp(sandbox, "home", "--pins", str(sandbox.app_pins), *target)
    assert status == 2 and "failed certificate: no relay CA given (--ca)" in out, out
    status, out = _python_app(sandbox, "home", *target)
    assert status == 2 and f"failed {refused}" in out, out
