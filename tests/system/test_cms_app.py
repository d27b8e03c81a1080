"""Apps' RezoZOZ requests on channel 6: relayed through the CMS command thread
to the RezoZOZ emulator or, for DevicesCmd, through the device message queue to
a LAN device, with the answer framed back to the asking session only."""
import json
import re
import sys
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from cms_emulator import LanDevice  # noqa: E402
from rezozoz import RezoZozServer  # noqa: E402
from test_p2p_sessions import App, RELAY_IP, RELAY_PORT, UID, _start_relay  # noqa: E402

REZOZOZ_IP = "192.168.1.2"


def gateway(sb, mode="normal"):
    rz = RezoZozServer(sb, ns="home", address=REZOZOZ_IP, mode=mode)
    sb.write_file("/var/iot/hubcore.ini",
                  f"[7_VDPSet]\nTutk_UID=\nETutk_UID={UID}\nRezoZozIP={REZOZOZ_IP}\nCallNumber=0912\"34\n")
    sb.write_file("/var/iot/p2psvc.ini", f"[relay]\nhost={RELAY_IP}\nport={RELAY_PORT}\n[lan]\nport=0\n")
    _start_relay(sb)
    d = sb.start_daemon()
    d.wait_for_line(r"^P2PTunnelServer_Start Success, I can connected by Internet\.$", timeout=30)
    d.wait_for_line(r"^Start Thread DevicecmdProc$", timeout=5)
    if mode == "normal":
        # The CMS client's start-up lists (devices, phones) are answered to
        # session 0: wait for both, so that no app connecting later takes
        # them for answers of its own.
        deadline = time.monotonic() + 30
        while sum(line.startswith("send rezozoz data to ch[") for line in list(d.lines)) < 2:
            assert time.monotonic() < deadline, "start-up lists not answered"
            time.sleep(0.05)
    return d, rz


def app(sb):
    a = App(sb)
    sid = a.sid()
    a.say("on 6")
    return a, sid


def message(a, timeout=10.0):
    """The next message framed to the app on channel 6, put together again."""
    parts = {}
    while True:
        m = a.expect(r"^recvhex 6 ([0-9a-f]+)$", timeout)
        frag = bytes.fromhex(m.group(1))
        total, index = frag[4], frag[5]
        parts[index] = frag[8:]
        if len(parts) == total:
            payload = b"".join(parts[i] for i in range(total))
            return zlib.decompress(payload[:-2]).decode()


def nothing_on_6(a, seconds):
    try:
        a.expect(r"^recv(hex)? 6 ", seconds)
    except AssertionError:
        return True
    return False


def test_get_devices_reaches_only_the_asking_session(sandbox):
    d, rz = gateway(sandbox)
    other, _ = app(sandbox)
    asker, sid = app(sandbox)
    asker.say('send 6 {"action":"getDevices"}')
    text = message(asker)
    assert text.endswith(',"action":"getDevices"}')
    doc = json.loads(text)
    assert doc["success"] is True and any(r["NickName"] == "Entrance door" for r in doc["data"])
    d.wait_for_line(rf"^send rezozoz data to ch\[{sid}\] len:\d+, 1 packet$", timeout=5)
    assert [json.loads(r["request"])["action"] for r in rz.requests()] == ["getDevices", "getPhones", "getDevices"]
    assert nothing_on_6(other, 1.0)

    # The call number is answered by the gateway itself, escaped.
    asker.say('send 6 {"action":"getCallNumber"}')
    assert json.loads(message(asker)) == {"success": True, "data": {"cellPhoneNumber": '0912"34'},
                                          "action": "getCallNumber"}
    asker.say('send 6 {"action":"execSQL","data":"SELECT Value FROM system_setting where Name=\\"IOTID\\""}')
    assert json.loads(message(asker))["data"] == [{"Value": "A1001042"}]
    assert len(rz.requests()) == 4
    assert nothing_on_6(other, 0.5)


def test_devices_cmd_reaches_the_lan_device_by_hex_or_decimal_port(sandbox):
    d, rz = gateway(sandbox)
    dev = LanDevice(sandbox, address="10.10.0.1", port=8080, answer='{"success":true,"state":"open"}')
    asker, sid = app(sandbox)
    for port in ["0x1F90", "8080"]:
        req = {"action": "DevicesCmd", "data": {"IP": "10.10.0.1", "PORT": port, "data": '{"cmd":"open"}'}}
        asker.say("send 6 " + json.dumps(req))
        assert json.loads(message(asker)) == {"success": True, "state": "open", "action": "DevicesCmd"}
    assert [r["text"] for r in dev.requests()] == ['{"cmd":"open"}', '{"cmd":"open"}']
    # The device thread logs each request; the log may reach us after the answer.
    line = f"ch:{sid}, ip:10.10.0.1, port:8080 => {{\"cmd\":\"open\"}}"
    deadline = time.monotonic() + 20
    while d.lines.count(line) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert d.lines.count(line) == 2


def test_silent_rezozoz_gets_four_attempts_and_the_app_nothing(sandbox):
    d, rz = gateway(sandbox, mode="silent")
    rx = re.compile(r"^Get result .*\[Failed\]")
    # The device and phone lists asked for at start fail first, four times each.
    deadline = time.monotonic() + 60
    while sum(1 for l in d.lines if rx.search(l)) < 8:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    asker, sid = app(sandbox)
    mark = d.mark()
    asker.say('send 6 {"action":"getPhones"}')
    while sum(1 for l in d.lines[mark:] if rx.search(l)) < 4:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    d.wait_for_line(r"^Disconnect Device Server\(TCP\)", timeout=5, start=mark)
    time.sleep(1)
    assert sum(1 for l in d.lines[mark:] if rx.search(l)) == 4
    assert nothing_on_6(asker, 0.5)


def test_console_test_commands_reach_both_rezozoz_ports(sandbox):
    rz = RezoZozServer(sandbox, ns="home", address=REZOZOZ_IP, command_port=53760)
    sandbox.write_file("/var/iot/hubcore.ini", f"[7_VDPSet]\nRezoZozIP={REZOZOZ_IP}\n")
    d = sandbox.start_daemon()
    d.wait_for_line(r"^Start Thread Thread CMScmdProc$", timeout=20)
    # The lists asked for at start come first.
    deadline = time.monotonic() + 20
    while len(rz.requests()) < 2:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    for key in b"MNQ":
        d.type(bytes([key]))
    deadline = time.monotonic() + 30
    while len(rz.commands()) < 2 or len(rz.requests()) < 6:
        assert time.monotonic() < deadline, (rz.commands(), rz.requests())
        time.sleep(0.1)
    reg, unreg = (json.loads(c) for c in rz.commands())
    assert reg["action"] == "regIOTDevice" and reg["data"]["ID"] == "A1001001_3_250_1"
    assert unreg == {"action": "unregIOTDevice", "data": {"ID": "aaa_bbb_cc2"}}
    later = [json.loads(r["request"]) for r in rz.requests()[2:]]
    assert [r["action"] for r in later] == ["regPhone", "getDevices", "execSQL", "execSQL"]
    count = json.loads(rz.requests()[4]["reply"])
    assert count == {"success": True, "data": [{"COUNT(Ident)": "1"}]}
