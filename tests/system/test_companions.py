"""The gateway's companions on the board: the I/O process (indicators, keys,
hardware facts over message queue 0x6288) and the IoT manager (message queue
0x6388, frames on TCP 54544, app packets to 54545, pairing writes to 53520)
with the robot push server, the MQTT proxy and the LAN devices it reaches.

The companions are the emulators of tests/sandbox (io_process.py,
iotm_emulator.py) in the gateway's namespaces; apps are the P2P service's
app client."""
import json
import socket
import struct
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from companions import IoProcess, IotManager, LanRecorder, io_send  # noqa: E402
from rezozoz import RezoZozServer  # noqa: E402
from test_p2p_sessions import RELAY_IP, RELAY_PORT, UID, App, _start_relay  # noqa: E402
from test_rtsp_relay import start_camera  # noqa: E402

GROUP = "A1001001"
HARDWARE_UID = "HUBHW00000000000111A"


def _config(sb, extra=""):
    sb.write_file("/var/iot/hubcore.ini",
                  f"[7_VDPSet]\nTutk_UID=\nETutk_UID={UID}\nGroupID={GROUP}\nRezoZozIP=192.168.1.2\n{extra}")
    sb.write_file("/var/iot/p2psvc.ini", f"[relay]\nhost={RELAY_IP}\nport={RELAY_PORT}\n[lan]\nport=0\n")


def _wait(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError(f"{what}: not within {timeout}s")


def _tcp_request(sb, text):
    """One request on the CMS's command port from the community network; the answer."""
    code = (
        "import socket,sys\n"
        "s=socket.create_connection(('10.10.0.20',53504),timeout=10)\n"
        f"s.sendall({text!r}.encode())\n"
        "print(s.recv(4096).decode())\n"
    )
    r = sb.run_in("community", ["/usr/bin/python3", "-c", code])
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def test_io_process_answers_indicators_and_short_keys(sandbox):
    _config(sandbox)
    io = IoProcess(sandbox, tutkuid="HUBSIM00000000000009")  # no hardware mark: kept only
    iotm = IotManager(sandbox)
    _start_relay(sandbox)
    d = sandbox.start_daemon()
    d.wait_for_line(r"^R1 Cpu information : R1-CPU 1\.0$", timeout=20)
    d.wait_for_line(r"^HW information : HW 2\.1$", timeout=10)
    d.wait_for_line(r"^TUTK UID : HUBSIM00000000000009$", timeout=10)
    # The cloud indicator follows the login: flashing, then on.
    d.wait_for_line(r"^P2PTunnelServer_Start Success", timeout=30)
    _wait(lambda: io.indicator("cloud") == ["flash 1", "on"], 10, "cloud indicator flash 1, then on")

    # Answers that are not a success, or no answer at all, change nothing.
    mark = d.mark()
    for text in ['{"success":"false","name":"button","stat":"short"}',
                 '{"success":false,"name":"fbutton","stat":"long"}',
                 '{"name":"button","stat":"short"}', "not json", '{"success":"true","name":"button"',
                 "[" + ",".join(["1"] * 200) + "]"]:
        io_send(sandbox, text)
    io_send(sandbox, '{"success":"true","name":"r1ver","stat":"X"}', fill=True)
    io.press("factory", "short")
    d.wait_for_line(r"^Factory key short press$", timeout=10, start=mark)
    assert not [l for l in d.lines[mark:] if "key" in l and "Factory key short press" not in l]
    assert "Object expected" in d.output() and "Failed to parse JSON: " in d.output()

    # The option key: the group query that the gateway answers itself, both
    # pairing writes, and 30 s in which the administrator pairing is open.
    assert _tcp_request(sandbox, '{"action":"getAdminUid","serial":"1","data":{}}') == '{"success":false}'
    mark = d.mark()
    io.press("option", "short")
    d.wait_for_line(r"^Option key short press$", timeout=10, start=mark)
    d.wait_for_line(r"^Send Broadcast IOTFindMyGroup\[fm:192\.168\.1\.20 ", timeout=10, start=mark)
    d.wait_for_line(r"^Group id=" + GROUP + r", ip:192\.168\.1\.20$", timeout=10, start=mark)
    pair = iotm.wait_for(lambda e: e.get("event") == "pairing" and "IOTDevicePair" in e["text"], 10,
                         what="pairing")
    texts = [e["text"] for e in iotm.matching(lambda e: e.get("event") == "pairing")]
    assert texts == ['{"action":"deviceRelease","data":""}', '{"action":"IOTDevicePair","data":""}'], pair
    answer = _tcp_request(sandbox, '{"action":"getAdminUid","serial":"2","data":{}}')
    assert answer != '{"success":false}' and json.loads(answer)
    assert d.running()


def test_hardware_uid_replaces_the_configured_one_once(sandbox):
    _config(sandbox)
    io = IoProcess(sandbox, tutkuid=HARDWARE_UID)
    d = sandbox.start_daemon()
    d.wait_for_line(r"^TUTK UID : " + HARDWARE_UID + "$", timeout=20)
    d.wait_for_line(r"^Get reboot$", timeout=15)
    _wait(lambda: sandbox.standin_calls("reboot"), 10, "reboot")
    ini = sandbox.read_file("/var/iot/hubcore.ini")
    assert "\nTutk_UID=\n" in ini and f"\nETutk_UID={HARDWARE_UID}\n" in ini
    d.stop()
    # Started again with that UID: nothing more to do.
    calls = len(sandbox.standin_calls("reboot"))
    d = sandbox.start_daemon()
    d.wait_for_line(r"^TUTK UID : " + HARDWARE_UID + "$", timeout=20)
    # The I/O thread takes the next event only after it has dealt with the
    # answer: a key press handled means no rewrite was under way.
    io.press("factory", "short")
    d.wait_for_line(r"^Factory key short press$", timeout=15)
    assert "Get reboot" not in d.output()
    assert len(sandbox.standin_calls("reboot")) == calls


def test_long_keys_set_network_defaults_and_factory_reset(sandbox):
    _config(sandbox)
    io = IoProcess(sandbox)
    d = sandbox.start_daemon()
    d.wait_for_line(r"^Start Thread Riziv_IO_Proc$", timeout=20)
    io.press("option", "long")
    d.wait_for_line(r"^Option key long press$", timeout=10)
    d.wait_for_line(r"^lan parameter set default, system reboot$", timeout=20)
    _wait(lambda: sandbox.standin_calls("reboot"), 15, "reboot")
    interfaces = sandbox.read_file("/etc/network/interfaces")
    assert "iface eth0 inet dhcp" in interfaces
    assert "iface eth1 inet static" in interfaces and "192.168.100.100" in interfaces
    assert "192.168.100.1" in interfaces
    assert sandbox.path("/etc/network/interfaces.bak").exists()

    # The factory key's long press queues the factory reset for the CMS
    # command thread.
    mark = d.mark()
    io.press("factory", "long")
    d.wait_for_line(r"^Factory key long press$", timeout=10, start=mark)
    assert d.running()


def _frame(command, name, payload=b""):
    name = name.encode() if isinstance(name, str) else name
    payload = payload.encode() if isinstance(payload, str) else payload
    return struct.pack("<i", command) + name[:24].ljust(24, b"\0") + payload


def _app(sb, account):
    app = App(sb, "--on", "3,4", "--live", f"{account},phone,Resident", "--live-every", "2000")
    sid = app.sid()
    return app, sid


def test_iot_manager_frames_reach_robot_apps_proxy_and_rezozoz(sandbox):
    _config(sandbox, "MqttProxy=1\n[Robot]\nRobotIP=127.0.0.1\n")
    rez = RezoZozServer(sandbox, ns="home", address="192.168.1.2")
    iotm = IotManager(sandbox, record=["robot=127.0.0.1:9009", "mqtt=127.0.0.1:54560"])
    _start_relay(sandbox)
    d = sandbox.start_daemon()
    d.wait_for_line(r"^P2PTunnelServer_Start Success", timeout=30)
    d.wait_for_line(r"^TCP IOTM CMS CMD bind\(\) success", timeout=5)

    # Block size: 32 bytes, the name given back unchanged (here without a
    # terminator), the packet size. Split over two writes, answered once.
    name = b"N" * 24
    answer = iotm.frame(0, name, answer=32, split=[5])
    assert answer == struct.pack("<i", 20) + name + struct.pack("<i", 1384)

    # No app yet: the query says so, and a send to every app reaches only the proxy.
    me = f"300000{GROUP}_1"
    assert iotm.frame(1, me, answer=28) == _frame(22, me)
    iotm.frame(2, "", '{"to":"everyone"}')
    _wait(lambda: iotm.recorded("mqtt"), 10, "the send at the MQTT proxy")
    assert iotm.recorded("mqtt") == ['{"to":"everyone"}']
    assert "Send IOTM Cmd to ch" not in d.output()

    app1, sid1 = _app(sandbox, f"{GROUP}_1")
    app2, sid2 = _app(sandbox, f"{GROUP}_2")
    _wait(lambda: iotm.frame(1, me, answer=28)[:4] == struct.pack("<i", 20), 15, "the app logged in")

    # A send to one app: only its channel 4, then the proxy. Two frames in one
    # write are both handled.
    iotm.frame(2, me, '{"to":"one"}', join=True)
    iotm.frame(1, f"300000{GROUP}_2", answer=28)
    app1.expect(r'^recv 4 \{"to":"one"\}$', timeout=10)
    d.wait_for_line(rf"^\(0\)Send IOTM Cmd to ch:\[{sid1}\] len:0$", timeout=5)
    _wait(lambda: len(iotm.recorded("mqtt")) == 2, 10, "the second send at the proxy")
    try:
        app2.expect(r"^recv 4 ", timeout=1)
        raise AssertionError("the other app received the packet")
    except AssertionError as e:
        assert "no line matching" in str(e)

    # An empty name: every connected app, then the proxy.
    iotm.frame(2, "", '{"to":"all"}')
    for a in (app1, app2):
        a.expect(r'^recv 4 \{"to":"all"\}$', timeout=10)
    _wait(lambda: len(iotm.recorded("mqtt")) == 3, 10, "the third send at the proxy")

    # The robot's name: to the robot push server only.
    iotm.frame(2, f"270_1_{GROUP}_0", '{"action":"robot"}')
    _wait(lambda: iotm.recorded("robot"), 10, "the robot push server")
    assert iotm.recorded("robot") == ['{"action":"robot"}']
    assert len(iotm.recorded("mqtt")) == 3

    # Lock log: CellPhoneID, LockType, LockName, LockAction; split mid-line.
    iotm.frame(4, "01", "A\nB\nC\nD\n", split=[33])
    stmt = "insert into system_device_lock_log(CellPhoneID,LockType,LockAction,LockName) values('A', 'B', 'D', 'C')"
    _wait(lambda: any(stmt in r["request"] for r in rez.requests()), 15, "the lock log at the RezoZOZ")

    # An app's channel-4 packet reaches the IoT manager as command 3 with an empty name.
    app2.say('send 4 {"action":"iot","from":"app2"}')
    got = iotm.wait_for(lambda e: e.get("event") == "frame", 10, what="the app packet")
    assert got["command"] == 3 and got["name_hex"] == "00" * 24
    assert got["payload"] == '{"action":"iot","from":"app2"}'
    assert d.running()
    for a in (app1, app2):
        a.quit()


def test_iot_manager_queue_records_notices_and_bad_frames(sandbox):
    # No push provider: the dispatcher names each push it takes and drops.
    _config(sandbox, "[PushServer]\nPushType=0\n")
    rez = RezoZozServer(sandbox, ns="home", address="192.168.1.2")
    iotm = IotManager(sandbox)
    d = sandbox.start_daemon()
    d.wait_for_line(r"^Start Thread thread_findtavor$", timeout=20)
    d.wait_for_line(r"^TCP IOTM CMS CMD bind\(\) success", timeout=5)

    # Device log: the six fields, quoted for SQL; unknown keys are named.
    iotm.queue(1, json.dumps({"CellPhoneID": "A1001001_1", "Type": "lamp", "Attr": "on", "Action": "set",
                              "Name": "Bob's lamp", "SN": "SN1", "Extra": 1}))
    stmt = ("insert into iot_device_log (CellPhoneID,Type,Attr,Action,Name,SN) "
            "values('A1001001_1','lamp','on','set','Bob''s lamp','SN1')")
    _wait(lambda: any(json.loads(r["request"]).get("data") == stmt for r in rez.requests()), 15, "the device log")
    d.wait_for_line(r"^Unexpected key: Extra$", timeout=5)

    # Discovery: the gateway looks for the other gateways.
    mark = d.mark()
    iotm.queue(2, '{"action":"findtavor"}')
    d.wait_for_line(r"^Send FindTavorCmd\[fm:192\.168\.1\.20 ", timeout=10, start=mark)

    # Snapshot: the snapshot program gets the camera's address as one
    # argument, whatever it holds; a real camera gives a real picture, and the
    # picture push is requested.
    url = "rtsp://10.10.0.50:8554/live?a=1;touch /tmp/owned"
    iotm.queue(3, json.dumps({"action": "picture", "url": url, "name": "door", "file": "x"}))
    calls = _wait(lambda: sandbox.standin_calls("avconv"), 15, "the snapshot program")
    assert calls[0].startswith(f"-y -i {url} -an -vframes 1 /tmp/pic") and calls[0].endswith(".jpg")
    d.wait_for_line(r"^- url: rtsp://", timeout=5)
    start_camera(sandbox)
    iotm.queue(3, json.dumps({"action": "picture", "url": "rtsp://10.10.0.50:8554/live"}))
    picture = _wait(lambda: [p for p in sandbox.path("/tmp").glob("pic*.jpg") if p.stat().st_size > 0], 40,
                    "the picture")
    assert picture[0].read_bytes()[:2] == b"\xff\xd8"
    d.wait_for_line(r"^PushType 0: push 0xFFF0 not sent$", timeout=20)
    assert not sandbox.path("/tmp/owned").exists()

    # Notices: the IP table from a CMS broadcast, an alarm from the CMS port.
    announce = ("import socket,json\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "s.sendto(json.dumps({'action':'downloadIPTable','serial':'7','data':{}}).encode(),"
                "('10.10.0.20',57600))\n")
    sandbox.run_in("community", ["/usr/bin/python3", "-c", announce])
    n4 = iotm.wait_for(lambda e: e.get("event") == "notice" and e["type"] == 4, 10, what="the IP table notice")
    assert n4["text"] == '{"action":"downloadIPTable","data":{}}' and n4["size"] == 2056
    assert abs(n4["time"] - time.time()) < 30
    _tcp_request(sandbox, json.dumps({"action": "alarmEvent", "serial": "8",
                                      "data": {"AlarmNo": 3, "AlarmDateTime": "2026/12/13 08:00:00", "note": "n"}}))
    n5 = iotm.wait_for(lambda e: e.get("event") == "notice" and e["type"] == 5, 10, what="the alarm notice")
    assert json.loads(n5["text"])["data"]["alarmNo"] == "3"

    # Bad frames are dropped without an answer; the connection goes on.
    iotm.frame(raw=b"\x00\x00")            # shorter than the header (waits, then joins the next)
    iotm.frame(raw=b"\x00" * 26)            # ...completing a block-size request
    iotm.frame(4, "01", "A\n" + "x" * 5000)  # a log that never ends within 4096 bytes
    iotm.frame(4, "01", "A\nB\n")           # too few lines: waits
    iotm.frame(9, "\xff" * 24, "junk")
    answer = iotm.frame(0, "after", answer=64)
    assert len(answer) >= 32
    iotm.queue(1, "{" * 300)
    iotm.queue(3, "not json")
    iotm.queue(2, "x" * 3000)
    d.wait_for_line(r"^Failed to parse JSON: ", timeout=10)
    assert d.running()
