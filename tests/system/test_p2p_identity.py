"""Gateway identity on the P2P platform, with the real HUB_core logged in to
the relay: programs that log in under its UID without its key are refused,
and the daemon keeps its login and its apps."""
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from test_p2p_sessions import App, RELAY_IP, RELAY_PORT, UID, _setup_gateway  # noqa: E402
from test_p2psvc import Lines, tool  # noqa: E402


def _relay(sb):
    p = sb.popen_in("home", [tool("p2prelay"), "-b", RELAY_IP, "-p", str(RELAY_PORT), "-v"],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    relay = Lines(p)
    relay.wait(rf"^p2prelay listening on {RELAY_IP}:{RELAY_PORT}$")
    return relay


def _impostor(sb, name, with_key):
    """A stand-in gateway on the gateway's own network, under the daemon's UID,
    with a key of its own (never registered) or none."""
    home = sb.path(f"/tmp/{name}")
    home.mkdir(parents=True)
    # It trusts the same relay CA as the board: only its key is wrong.
    sb.write_file(f"/tmp/{name}/p2psvc.ini",
                  f"[relay]\nhost={RELAY_IP}\nport={RELAY_PORT}\nca={sb.relay_ca}\n[lan]\nport=0\n")
    if with_key:
        sb.provision_key(home / "p2psvc.key")
    cmd = f'cd "{home}" && exec "{tool("p2pgw-test")}" --uid {UID}'
    p = sb.popen_in_gateway(["sh", "-c", cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    return Lines(p)


def test_impostors_are_refused_and_the_gateway_keeps_its_login_and_apps(sandbox):
    _setup_gateway(sandbox)
    relay = _relay(sandbox)
    d = sandbox.start_daemon()
    d.wait_for_line(r"^P2PTunnelServer_Start Success, I can connected by Internet\.$", timeout=30)
    relay.wait(rf"^login {UID} from 192\.168\.1\.20:\d+$")

    stranger = _impostor(sandbox, "stranger", with_key=True)
    stranger.wait(r"^start -30002$", timeout=15)
    stranger.wait(r"^p2psvc: relay refused the login: signature does not match the registered key$")
    relay.wait(rf"^login {UID} refused from 192\.168\.1\.20:\d+: signature does not match the registered key$")

    keyless = _impostor(sandbox, "keyless", with_key=False)
    keyless.wait(r"^p2psvc: no device key: cannot read p2psvc\.key: No such file or directory$", timeout=15)
    keyless.wait(r"^start -30002$")
    stranger.wait(r"^start -30002$", start=stranger.wait(r"^start -30002$") + 1, timeout=15)  # it keeps trying

    # The daemon never lost its login: an app reaches it and its live check answers.
    assert not any(l.startswith(f"logout {UID}") for l in relay.lines), relay.lines
    app = App(sandbox, "--on", "3")
    sid = app.sid()
    app.say("send 3 abc,ch1,nick")
    app.expect(rf"^recv 3 \[{sid}\]abc$")
    d.wait_for_line(rf"^Login channel \[{sid}\] device id : \[abc\]$", timeout=5)
    app.quit()
    assert sum(1 for l in relay.lines if l.startswith(f"login {UID} from")) == 1, relay.lines


def test_tunnels_reach_only_the_sessions_own_rtsp_ports(sandbox):
    from test_rtsp_relay import tunnel_app  # the RTSP tests' app, which speaks tunnel frames itself
    from rtsp_app import RTSP_BASE_PORT

    _setup_gateway(sandbox)
    _relay(sandbox)
    d = sandbox.start_daemon()
    d.wait_for_line(r"^P2PTunnelServer_Start Success, I can connected by Internet\.$", timeout=30)
    d.wait_for_line(r"^Call P2PTunnelServer_GetSessionInfo ret\[0\]$", timeout=10)
    app, sid = tunnel_app(sandbox, "viewer")
    other = (sid + 1) % 8
    # Reason 1: not allowed for this session, whether or not anything listens there.
    for tid, port in enumerate([22, 3306, 54544, RTSP_BASE_PORT + other, 54816 + other], start=1):
        assert not app.open_tunnel(tid, port), port
        assert app.tunnel_reason.get(tid) == 1, (port, app.tunnel_reason)
    assert app.open_tunnel(10, RTSP_BASE_PORT + sid)
    assert app.open_tunnel(11, 54816 + sid)
    app.close()
