"""The CMS command protocol with a CMS emulator in the community network:
discovery at start, broadcast actions and their delayed TCP answers, the
duplicate filter, CMS address learning, the TCP command port, push requests
and the application file update."""
import json
import re
import subprocess
import sys
import time
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from cms_emulator import CmsEmulator, envelope  # noqa: E402
from test_push import push_gateway  # noqa: E402

GROUP = "A1001001"
CMS_IP = "10.10.0.1"
GW_HOME = "192.168.1.20"
GW_COMMUNITY = "10.10.0.20"
DELAY_MS = 20  # last octet of the gateway's home address


def start(sb, extra=""):
    cms = CmsEmulator(sb)
    sb.write_file("/var/iot/hubcore.ini", f"[7_VDPSet]\nCmsIP={CMS_IP}\nGroupID={GROUP}\n{extra}")
    d = sb.start_daemon()
    d.wait_for_line(r"^UDP CMS CMD bind\(\) success", timeout=20)
    d.wait_for_line(r"^Start Thread Thread CMScmdProc$", timeout=5)
    return d, cms


def count(d, pattern, start=0):
    rx = re.compile(pattern)
    return sum(1 for l in d.lines[start:] if rx.search(l))


def settle(d, pattern, n, timeout=10.0, start=0):
    """Waits until pattern has been printed n times (at least)."""
    deadline = time.monotonic() + timeout
    while count(d, pattern, start) < n:
        assert time.monotonic() < deadline, f"{pattern!r} seen {count(d, pattern, start)} times, wanted {n}"
        time.sleep(0.05)


def test_discovery_goes_out_at_start(sandbox):
    d, cms = start(sandbox)
    find_cms = cms.wait_for("discovery", lambda r: '"findCMS"' in r["text"])
    tavor = cms.wait_for("discovery", lambda r: '"FindTAVOR"' in r["text"] and r["from"] == GW_COMMUNITY)
    assert json.loads(tavor["text"])["data"] == {"ID": "FFFFFFFF"}
    assert json.loads(find_cms["text"])["action"] == "findCMS"
    # Each text is sent twice, and findCMS once more to the known CMS.
    time.sleep(0.5)
    texts = [r["text"] for r in cms.records("discovery")]
    assert texts.count(find_cms["text"]) == 3
    assert texts.count(tavor["text"]) == 2


def test_online_check_and_device_info_are_answered_after_the_gateway_delay(sandbox):
    d, cms = start(sandbox)
    for data, multiplier in [(50, 50), (0, 1)]:
        before = len(cms.reports())
        sent = time.time()
        cms.announce("onlineCheck", data)
        r = cms.wait_for("report", lambda r: r["t"] > sent and '"online"' in r["text"])
        assert json.loads(r["text"]) == {"action": "online", "data": {}}
        assert r["from"] == GW_COMMUNITY
        elapsed = r["t"] - sent
        assert elapsed >= multiplier * DELAY_MS / 1000 - 0.005, elapsed
        assert elapsed < multiplier * DELAY_MS / 1000 + 3
        time.sleep(0.3)
        assert len(cms.reports()) == before + 1  # the second copy was dropped
    sent = time.time()
    cms.announce("reportDeviceInfo", 10)
    r = cms.wait_for("report", lambda r: r["t"] > sent and "deviceInfo" in r["text"])
    assert r["t"] - sent >= 10 * DELAY_MS / 1000 - 0.005
    doc = json.loads(r["text"])
    who = doc["data"]["content"]["Who"]
    # Registration on the community network (the default) describes that LAN.
    assert doc["action"] == "deviceInfo" and who["ID"] == GROUP and who["IP"] == GW_COMMUNITY
    assert who["_MAC"] == "02:00:0A:0A:00:14" and who["GateWay"] == "192.168.1.1"


def test_duplicate_serials_and_the_ring_of_eight(sandbox):
    d, cms = start(sandbox)
    line = r"^Get super_config$"
    cms.announce("super_setconfig", {}, serial=0)  # the empty ring holds zeros
    cms.announce("super_setconfig", {}, serial="5")  # a decimal text counts as the number
    for s in range(6, 13):
        cms.announce("super_setconfig", {}, serial=s)
    settle(d, line, 8)
    cms.announce("super_setconfig", {}, serial=5)  # still in the ring
    cms.announce("super_setconfig", {}, serial=13)  # pushes 5 out
    cms.announce("super_setconfig", {}, serial=5)
    settle(d, line, 10)
    time.sleep(0.3)
    assert count(d, line) == 10


def test_cms_address_is_written_once_on_the_sixth_announcement(sandbox):
    d, cms = start(sandbox, extra="CmsIP=127.0.0.1\nRegisterIP=0\n")
    new = "10.10.0.9"
    marker = r"^\*+ cms ip write to ini file \*+$"
    for i in range(5):
        cms.announce("CMS-Address", {"ip": new, "url": f"http://{new}:80"})
        settle(d, r"^\[.*, 10\.10\.0\.9\]$", i + 1)
    assert count(d, marker) == 0
    assert "CmsIP=127.0.0.1" in sandbox.read_file("/var/iot/hubcore.ini")
    cms.announce("CMS-Address", {"ip": new, "url": f"http://{new}:80"})
    d.wait_for_line(marker, timeout=5)
    # The line comes just before the write: wait for the file.
    deadline = time.monotonic() + 20
    while f"CmsIP={new}" not in sandbox.read_file("/var/iot/hubcore.ini"):
        assert time.monotonic() < deadline, sandbox.read_file("/var/iot/hubcore.ini")
        time.sleep(0.05)
    cms.announce("CMS-Address", {"ip": new, "url": f"http://{new}:80"})
    settle(d, r"^\[.*, 10\.10\.0\.9\]$", 7)
    assert count(d, marker) == 1
    # The first url asked for one long System report (to the address known then).
    assert count(d, r"^CMS IP : ") == 1
    # The gateway's own second-LAN address is no CMS while registration uses the first.
    mark = d.mark()
    cms.announce("CMS-Address", {"ip": GW_COMMUNITY, "url": f"http://{GW_COMMUNITY}:80"})
    d.wait_for_line(r"^cms ip=10\.10\.0\.20$", timeout=5, start=mark)
    time.sleep(0.3)
    assert count(d, r"^\[.*, 10\.10\.0\.20\]$", mark) == 0


def test_first_url_reports_the_long_system_document(sandbox):
    d, cms = start(sandbox, extra="NickName=Ro\"of\n[Routing]\n1=10.20.0.0,255.255.0.0,10.10.0.1\n")
    cms.announce("CMS-Address", {"ip": CMS_IP, "url": f"http://{CMS_IP}:80"})
    r = cms.wait_for("report", lambda r: "deviceInfo" in r["text"])
    doc = json.loads(r["text"])
    content = doc["data"]["content"]
    assert content["Who"]["_SW_Version"].startswith("hubc:1.2.00-20200728-170602 / iotm:")
    assert content["Community"]["IP"] == GW_COMMUNITY
    assert content["Community"]["Routing"] == ["10.20.0.0,255.255.0.0,10.10.0.1"]


def test_group_queries_from_another_gateway(sandbox):
    d, cms = start(sandbox)
    peer = CmsEmulator(sandbox, address="10.10.0.30")  # a second gateway of the building
    sent = time.time()
    peer.announce("IOTFindMyGroup", {"ID": "FFFFFFFF"})
    r = peer.wait_for("report", lambda r: r["t"] > sent and "deviceInfo" in r["text"])
    assert r["t"] - sent >= DELAY_MS / 1000 - 0.005
    # The answer describes the gateway on the asker's LAN.
    assert json.loads(r["text"])["data"]["content"]["Who"]["IP"] == GW_COMMUNITY
    peer.announce("IOTonlineCheck", {"targetID": GROUP})
    peer.wait_for("report", lambda r: '"online"' in r["text"])
    mark = d.mark()
    peer.announce("IOTFindMyGroup", {"ID": "GetAdmin"})
    d.wait_for_line(r"^Get Admin UID timer timeout$", timeout=5, start=mark)
    peer.announce("IOTFindMyGroup", {"ID": "B2002002"})
    d.wait_for_line(r"^B2002002 != MyGroup\(A1001001\)$", timeout=5, start=mark)
    peer.announce("IOTonlineCheck", {"targetID": "B2002002"})
    time.sleep(1)
    assert len([r for r in peer.reports() if r["t"] > sent]) == 2


def test_messages_reach_the_phones_by_target_pattern(sandbox):
    rz, peers, d = push_gateway(sandbox)  # household GW42, JPush
    cms = CmsEmulator(sandbox)
    for target in ["B100100#", "GW42", "GX42####"]:
        cms.announce("newMsg", {"targetID": target, "subject": "not for us"})
    cms.announce("newMsg", {"targetID": "GW42####", "subject": 'Lift "B" closed'})
    cms.announce("userMailInfo", {"targetID": "########", "OL": 3, "RL": 0, "PK": 12})
    cms.announce("userMailInfo", {"targetID": "########", "OL": 0, "RL": 0, "PK": 0})
    settle(d, r"^Get userMailInfo$", 2)
    peers.wait_for("jpush", 2)
    time.sleep(2.5)  # the dispatcher sends one job a second
    bodies = [r["body"] for r in peers.records("jpush")]
    # One message and one mail notice reach the household's phones; the
    # message's quotes survive as JSON escapes.
    assert any('Lift \\"B\\" closed' in b for b in bodies), bodies
    assert any("平信:3封,掛號信:0封,包裹:12个" in b for b in bodies), bodies
    assert not any("not for us" in b for b in bodies)
    assert not any("平信:0封" in b for b in bodies)


def test_tcp_command_port_answers(sandbox):
    d, cms = start(sandbox, extra="NickName=Ro\"of\n")
    false = '{"success":false}'
    assert cms.request('{"action":"handsUP"}') == false
    assert cms.request("not json") == false
    assert cms.request('{"noaction":1}') == false
    assert cms.request('{"action":"getConfig","data":{"configName":"Other"}}') == false
    assert cms.request('{"action":"getAdminUid"}') == false
    assert cms.request('{"action":"SWVersion","data":{"SoftName":"Robot","Version":"2"}}') == '{"success":true}'
    doc = json.loads(cms.request('{"action":"getConfig","data":{"configName":"System"}}'))
    assert doc["success"] is True and doc["data"]["content"]["Who"]["ID"] == GROUP
    rgx = json.loads(cms.request('{"action":"getConfig","data":{"configName":"RGX4000Param"}}'))
    assert rgx["data"]["content"]["NickName"] == 'Ro"of'
    assert cms.request('{"action":"getIOTConfig"}') == (
        '{"success": true,"data":{"configName":"System","IOTID":"aaa_bbb_cc2","content":{"ID": "dddd"}}}')
    assert cms.request('{"action":"setConfig","data":{"configName":"System"}}') == false
    # Deep nesting and an oversized request are refused, and the port still answers.
    assert cms.request("[" * 1500) == false
    # A request longer than one read is cut; each read is answered on its own.
    assert cms.request('{"action":"handsUP","pad":"' + "x" * 3000 + '"}').startswith(false)
    assert cms.request('{"action":"getConfig","data":{"configName":"WatchDog"}}') == '{"success":true}'
    assert d.running()


def test_admin_window_opened_by_the_gateways_own_group_query(sandbox):
    d, cms = start(sandbox)
    home = CmsEmulator(sandbox, ns="home", address="192.168.1.1", prefix=24, broadcast="192.168.1.255")
    # The gateway's own broadcast of its group (what the option key sends) comes
    # from its first-LAN address; a peer cannot fake that source here, so the
    # query is sent from inside the gateway.
    code = ("import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
            f"s.bind(('{GW_HOME}', 0)); s.sendto(b'{envelope('IOTFindMyGroup', {'ID': GROUP}, 777)}',"
            f" ('{GW_HOME}', 57600))")
    sandbox.run_in_gateway([sys.executable, "-c", code])
    d.wait_for_line(r"^=+ .* =+$", timeout=5)
    doc = json.loads(cms.request('{"action":"getAdminUid"}'))
    assert re.fullmatch(r"IOTAPP://\?IOTQRData=.*&IOTID=A1001001&INDEX=1&Time=\d{14}", doc["data"])
    assert cms.request('{"action":"getAdminUid"}') == '{"success":false}'
    d.wait_for_line(r"^=====> CMD_IOT_getAdminUid, timestamp : \d{14}$", timeout=30)
    del home


def make_update_file(payload: bytes, signature=b"VELTRONA_KRV330") -> bytes:
    trailer = zlib.crc32(payload).to_bytes(4, "little") + signature + bytes(32 - 4 - len(signature))
    return payload + trailer


def test_app_update_downloads_checks_and_copies_without_a_shell(sandbox, tmp_path):
    d, cms = start(sandbox)
    payload = bytes(range(256)) * 400
    (tmp_path / "good.bin").write_bytes(make_update_file(payload))
    (tmp_path / "bad.bin").write_bytes(make_update_file(payload, b"VELTRONA_KRV331"))
    tmp_path.chmod(0o755)
    http = sandbox.popen_in("community", [sys.executable, "-m", "http.server", "8000", "--bind", CMS_IP,
                                          "--directory", str(tmp_path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while sandbox.run_in("community", ["python3", "-c", f"import socket; socket.create_connection(('{CMS_IP}', 8000), 1)"]).returncode:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    dest = "/tmp/app;touch injected"
    cms.announce("AppUpdate", f"http://{CMS_IP}:8000/good.bin,{dest}")
    d.wait_for_line(r"^APP Update /tmp/app;touch injected file ok!$", timeout=30)
    assert sandbox.read_file(dest, binary=True) == payload
    assert not sandbox.path("/var/iot/injected").exists()
    mark = d.mark()
    cms.announce("AppUpdate", f"http://{CMS_IP}:8000/bad.bin,/tmp/other")
    d.wait_for_line(r"^CRC32 Check Fail!$", timeout=30, start=mark)
    assert not sandbox.path("/tmp/other").exists()
    http.kill()
