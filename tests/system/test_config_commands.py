"""The configuration commands of the CMS's TCP port against the running
gateway: the documents byte for byte (built here from the simulated board's
interface facts), "setConfig" for the System and registration settings with
its reports, broadcasts and configuration file, the network change end to end
in the interfaces file, the factory reset, the administrator pairing with the
RezoZOZ account, notices to the apps, alarm pushes, and bad input."""
import json
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from cms_emulator import CmsEmulator, envelope, set_config_request  # noqa: E402
from companions import IoProcess  # noqa: E402
from rezozoz import RezoZozServer  # noqa: E402
from sandbox import DEFAULT_INTERFACES  # noqa: E402

GROUP = "A1001001"
UID = "HUBSIM00000000000001"
API_KEY = "0123456789abcdef01234567"
IOS_API_KEY = "fedcba9876543210fedcba98"
IOTM_VERSION = "1.0.05-20200601-101010"
ROUTES = [f"10.{n}.0.0,255.255.0.0,10.10.0.1" for n in (20, 30, 40, 50, 60, 70)]
FALSE = '{"success":false}'

# The board as the sandbox wires it.
HOME = {"ip": "192.168.1.20", "mask": "255.255.255.0", "gw": "192.168.1.1", "dns": "192.168.1.1",
        "mac": "02:00:C0:A8:01:14"}
COMMUNITY = {"ip": "10.10.0.20", "mask": "255.255.0.0", "mac": "02:00:0A:0A:00:14"}

ANSWER = '"success":true'
REPORT = '"action":"deviceInfo"'
LONG = ('{%s,"data":{"configName":"System","content":{"Who":{"ID":"%s","SubID":%d,"DHCP":%d,"IP":"%s",'
        '"SubMask":"%s","GateWay":"%s","DnsServer":"%s","_MAC":"%s","_Model":"%s","_ModelID":"270",'
        '"_ModelSubID":1,"_DB_Version":"1","_SW_R1_Version":"%s","_SW_Version":"hubc:%s / iotm:%s",'
        '"_IOTQRData":"%s","_HW_Version":"%s"},"Community":{"DHCP":%d,"IP":"%s","SubMask":"%s","_MAC":"%s",'
        '"Routing":[%s]}}}}')
SHORT = ('{%s,"data":{"configName":"System","content":{"Who":{"ID":"%s","SubID":%d,"DHCP":%d,"IP":"%s",'
         '"SubMask":"%s","GateWay":"%s","_MAC":"%s","_Model":"%s","_ModelID":"270","_ModelSubID":1,'
         '"_DB_Version":"1","_SW_Version":"hubc:%s / iotm:%s","_IOTQRData":"%s","_HW_Version":"%s"}}}}')
RGX = ('{"success":true,"data":{"configName":"RGX4000Param","content":{"Register":%d,"Control":{"TimeSync":%d},'
       '"CallNumber":"%s","NickName":"%s","RobotSn":"%s","GCMpush":"%d"}}}')
VERSION = "1.2.00-20200728-170602"
QR = f"{UID},{API_KEY},{IOS_API_KEY}"


def model(brand):
    return "IOT G.W [Veltrona]" if brand else "IOT G.W [Halden]"


# The processor and hardware versions the I/O process reports.
R1_VERSION = "R1-2.05"
HW_VERSION = "HW-3"


def long_doc(head, group, sub_id, brand, routes):
    routing = ",".join(f'"{r}"' for r in routes)
    return LONG % (head, group, sub_id, 0, HOME["ip"], HOME["mask"], HOME["gw"], HOME["dns"], HOME["mac"],
                   model(brand), R1_VERSION, VERSION, IOTM_VERSION, QR, HW_VERSION, 0, COMMUNITY["ip"],
                   COMMUNITY["mask"], COMMUNITY["mac"], routing)


def short_doc(lan, brand):
    l = HOME if lan == 0 else COMMUNITY
    return SHORT % (REPORT, GROUP, 2, 0, l["ip"], l["mask"], HOME["gw"], l["mac"], model(brand), VERSION,
                    IOTM_VERSION, QR, HW_VERSION)


def ini_text(extra_vdp="", routes=ROUTES):
    rows = "".join(f"{i + 1}={r}\n" for i, r in enumerate(routes))
    return (f"[7_VDPSet]\nTutk_UID=\nETutk_UID={UID}\nCmsIP=10.10.0.1\nGroupID={GROUP}\nSubID=2\n"
            f"CallNumber=1,2,3,4\nNickName=Ro\"of Home\nTimeSync=3\nRegisterIP=0\n{extra_vdp}"
            f"[PushServer]\nApiKey={API_KEY}\niosApiKey={IOS_API_KEY}\nGCMpush=1\n"
            f"[Robot]\nSn=RB-0042\n[Routing]\n{rows}")


def start(sb, ini=None, **cms_kw):
    cms = CmsEmulator(sb, **cms_kw)
    sb.write_file("/var/iot/hubcore.ini", ini if ini is not None else ini_text())
    sb.write_file("/var/iot/iotm.ini", "[IOTM_CNFG]\nversion=1.0.05\ntime=20200601-101010\n")
    d = sb.start_daemon()
    d.wait_for_line(r"^Start Thread Thread CMScmdProc$", timeout=20)
    d.wait_for_line(r"^UDP CMS CMD bind\(\) success", timeout=20)
    return d, cms


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def reboots(sb):
    return len(sb.standin_calls("reboot"))


def ini(sb):
    return sb.read_file("/var/iot/hubcore.ini")


def interfaces(sb, name="interfaces"):
    """The file as it is on disk, line ends included."""
    return sb.read_file(f"/etc/network/{name}", binary=True).decode()


def test_documents_byte_for_byte_for_both_brands(sandbox):
    IoProcess(sandbox, r1ver=R1_VERSION, hwver=HW_VERSION)
    d, cms = start(sandbox)
    d.wait_for_line(rf"^HW information : {HW_VERSION}$", timeout=20)
    assert cms.get_config("System") == long_doc(ANSWER, GROUP, 2, 0, ROUTES)
    assert cms.get_config("RGX4000Param") == RGX % (0, 3, "1,2,3,4", 'Ro\\"of Home', "RB-0042", 1)
    assert cms.get_config("WatchDog") == '{"success":true}'
    assert cms.request('{"action":"getIOTConfig"}') == (
        '{"success": true,"data":{"configName":"System","IOTID":"aaa_bbb_cc2","content":{"ID": "dddd"}}}')
    # Registration on the home network: the deviceInfo report describes the first LAN.
    sent = time.time()
    cms.announce("reportDeviceInfo", 1)
    r = cms.wait_for("report", lambda r: r["t"] > sent and REPORT in r["text"])
    assert r["text"] == short_doc(0, 0)
    # An empty routing list; then the community network for registration.
    assert cms.set_config("System", {"Community": {"Routing": []}}) == FALSE
    assert cms.get_config("System") == long_doc(ANSWER, GROUP, 2, 0, [])
    assert cms.set_config("RGX4000Param", {"Register": 1}) == FALSE
    wait_until(lambda: "RegisterIP=1\n" in ini(sandbox), 10, "RegisterIP in the file")
    d.stop()

    sandbox.write_file("/boot/hubcore.ini", "[7_VDPSet]\nBrand=1\n")
    d = sandbox.start_daemon()
    d.wait_for_line(r"^UDP CMS CMD bind\(\) success", timeout=20)
    d.wait_for_line(rf"^HW information : {HW_VERSION}$", timeout=20)
    assert cms.get_config("System") == long_doc(ANSWER, GROUP, 2, 1, [])
    sent = time.time()
    cms.announce("reportDeviceInfo", 1)
    r = cms.wait_for("report", lambda r: r["t"] > sent and REPORT in r["text"])
    assert r["text"] == short_doc(1, 1)
    # A new identity is reported to the CMS in the long form.
    sent = time.time()
    assert cms.set_config("System", {"Who": {"ID": "B2002002", "SubID": 4}}) == FALSE
    r = cms.wait_for("report", lambda r: r["t"] > sent and REPORT in r["text"])
    assert r["text"] == long_doc(REPORT, "B2002002", 4, 1, [])


def test_settings_are_applied_written_and_broadcast(sandbox):
    d, cms = start(sandbox, broadcasts=True)
    home = CmsEmulator(sandbox, ns="home", address="192.168.1.1", prefix=24, broadcast="192.168.1.255",
                       broadcasts=True)

    def gateway_broadcasts(emu, action):
        return [json.loads(r["text"]) for r in emu.records("broadcast")
                if r["from"] in (HOME["ip"], COMMUNITY["ip"]) and f'"{action}"' in r["text"]]

    # TimeSync 1 -> 3: the time goes out on both LANs (each text twice); 3 again does nothing.
    assert cms.set_config("RGX4000Param", {"Control": {"TimeSync": "1"}}) == FALSE
    assert cms.set_config("RGX4000Param", {"Control": {"TimeSync": "3"}}) == FALSE
    wait_until(lambda: len(gateway_broadcasts(cms, "CMS-Time")) >= 2 and len(gateway_broadcasts(home, "CMS-Time")) >= 4,
               10, "time broadcasts")
    assert cms.set_config("RGX4000Param", {"Control": {"TimeSync": "3"}}) == FALSE
    assert cms.get_config("WatchDog") == '{"success":true}'  # the request before it is done
    time.sleep(0.5)
    assert len(gateway_broadcasts(home, "CMS-Time")) == 4  # bit 0 twice, then bits 0 and 1
    assert len(gateway_broadcasts(cms, "CMS-Time")) == 2
    assert "TimeSync=3\n" in ini(sandbox)

    # Texts are cut to their fields; the file keeps one value per line.
    assert cms.set_config("RGX4000Param", {"CallNumber": "123456789", "NickName": "Roof\nGroupID=evil",
                                           "RobotSn": "RB-7", "GCMpush": 0}) == FALSE
    rgx = json.loads(cms.get_config("RGX4000Param"))["data"]["content"]
    assert (rgx["CallNumber"], rgx["NickName"], rgx["RobotSn"], rgx["GCMpush"]) == ("1234567", "Roof", "RB-7", "0")
    text = ini(sandbox)
    assert "CallNumber=1234567\n" in text and "NickName=Roof\n" in text and "evil" not in text
    assert "[Robot]\nSn=RB-7\n" in text and "GCMpush=0\n" in text

    # Only the identity: written, reported, no network change.
    sent = time.time()
    assert cms.set_config("System", {"Who": {"ID": "C3003003", "DHCP": 0}}) == FALSE
    r = cms.wait_for("report", lambda r: r["t"] > sent and REPORT in r["text"])
    assert json.loads(r["text"])["data"]["content"]["Who"]["ID"] == "C3003003"
    assert "GroupID=C3003003\n" in ini(sandbox)

    # The simulation addresses are announced as the CMS, each on its own LAN
    # (the gateway hears its own announcements too, and so learns them).
    assert cms.set_config("RGX4000Param", {"Control": {"SIMULATION_HIP": "192.168.1.5",
                                                       "SIMULATION_CIP": "10.10.0.5", "CMSIP": ""}}) == FALSE
    wait_until(lambda: gateway_broadcasts(home, "CMS-Address") and gateway_broadcasts(cms, "CMS-Address"), 10,
               "CMS address broadcasts")
    assert gateway_broadcasts(home, "CMS-Address")[0]["data"] == {"ip": "192.168.1.5", "url": "http://192.168.1.5:80",
                                                                   "version": "STD"}
    assert gateway_broadcasts(cms, "CMS-Address")[0]["data"]["ip"] == "10.10.0.5"

    # Two routes: keys 1 and 2 set, 3 to 6 emptied; the community settings are installed and the board reboots.
    assert cms.set_config("System", {"Community": {"Routing": ROUTES[:2]}}) == FALSE
    d.wait_for_line(r"^====> \[Routing\] \[6\]$", timeout=10)
    text = ini(sandbox)
    assert f"1={ROUTES[0]}\n2={ROUTES[1]}\n3=\n4=\n5=\n6=\n" in text, text
    d.wait_for_line(r"^Network settings of eth1 ", timeout=10)
    wait_until(lambda: reboots(sandbox) == 1, 15, "the reboot")
    assert reboots(sandbox) == 1


def test_network_change_rewrites_the_interfaces_file_and_keeps_the_old_one(sandbox):
    d, cms = start(sandbox)
    steps = [
        ({"Who": {"DHCP": 1}}, "eth0", "iface eth0 inet dhcp\r\n"),
        ({"Who": {"DHCP": 0, "IP": "192.168.1.30", "SubMask": "255.255.255.0", "GateWay": "192.168.1.254",
                  "DnsServer": "192.168.1.2"}}, "eth0",
         "iface eth0 inet static\r\naddress 192.168.1.30\r\nnetmask 255.255.255.0\r\ngateway 192.168.1.254\r\n"
         "dns-nameservers 192.168.1.2\r\n"),
        ({"Community": {"DHCP": 1}}, "eth1", "iface eth1 inet dhcp\r\n"),
        ({"Community": {"DHCP": 0, "IP": "10.10.0.21", "SubMask": "255.255.255.0"}}, "eth1",
         "iface eth1 inet static\r\naddress 10.10.0.21\r\nnetmask 255.255.255.0\r\n"),
    ]
    for n, (content, ifname, stanza) in enumerate(steps, 1):
        before = interfaces(sandbox)
        mark = d.mark()
        assert cms.set_config("System", content) == FALSE
        d.wait_for_line(rf"^Network settings of {ifname} written to /etc/network/interfaces, previous file kept "
                        r"as /etc/network/interfaces\.bak$", timeout=10, start=mark)
        wait_until(lambda: reboots(sandbox) == n, 15, f"reboot {n}")
        after = interfaces(sandbox)
        assert stanza in after, after
        assert interfaces(sandbox, "interfaces.bak") == before
        assert sorted(p.name for p in sandbox.path("/etc/network").iterdir()) == ["interfaces", "interfaces.bak"]
    # The other stanzas and comments are still there.
    final = interfaces(sandbox)
    assert "iface lo inet loopback" in final and "# Community network" in final


def test_a_network_change_that_cannot_be_written_leaves_the_live_file(make_sandbox):
    no_eth1 = DEFAULT_INTERFACES.split("# Community network")[0]
    sb = make_sandbox(interfaces=no_eth1)
    d, cms = start(sb)
    assert cms.set_config("System", {"Community": {"IP": "10.10.0.21"}}) == FALSE
    d.wait_for_line(r"^Network settings of eth1 not applied \(its stanza cannot be rewritten\): "
                    r"/etc/network/interfaces left as it was$", timeout=10)
    wait_until(lambda: reboots(sb) == 1, 15, "the reboot")
    assert interfaces(sb) == no_eth1
    assert sorted(p.name for p in sb.path("/etc/network").iterdir()) == ["interfaces"]
    for d_ in sb.daemons:
        d_.stop()
    assert not [r for d_ in sb.daemons for r in d_.sanitizer_reports()]


def test_factory_reset_and_the_maintenance_actions(sandbox):
    sandbox.write_file("/var/iot/rezoZOZ_chs_def.sql", "DELETE FROM iot_system_device_tree;\n")
    sandbox.write_file("/var/iot/iotm_dat/devices/lamp.json", "{}")
    io = IoProcess(sandbox)
    d, cms = start(sandbox, ini=ini_text().replace("RegisterIP=0", "RegisterIP=1"))
    assert cms.request('{"action":"handsUP"}') == FALSE
    assert cms.request('{"action":"setIOTConfig","data":{}}') == FALSE
    assert cms.request('{"action":"SWVersion","data":{"SoftName":"WATCH_DOG","Version":"3.1"}}') == \
        '{"success":true}'
    d.wait_for_line(r"^Soft Name:WATCH_DOG, Version:3\.1$", timeout=10)
    wait_until(lambda: "[WATCH_DOG]\nversion=3.1\n" in ini(sandbox), 10, "the stored version")
    assert cms.request('{"action":"reboot"}') == FALSE
    wait_until(lambda: reboots(sandbox) == 1, 10, "the reboot")

    assert cms.request('{"action":"factory"}') == FALSE
    d.wait_for_line(r"^Run Setfactory OK$", timeout=20)
    wait_until(lambda: reboots(sandbox) == 2, 20, "the reboot after the reset")
    assert sandbox.standin_calls("mysql") == ["--user=root cms_mini", "--user=root cms_mini"]
    assert not sandbox.path("/var/iot/iotm_dat").exists()
    text = ini(sandbox)
    for line in ("GroupID=Z0000001\n", "SubID=1\n", "CallNumber=1,2,3,4\n", "RegisterIP=0\n"):
        assert line in text, text
    who = json.loads(cms.get_config("System"))["data"]["content"]["Who"]
    assert (who["ID"], who["SubID"]) == ("Z0000001", 1)
    # Both indicators flash pattern 3 while the reset runs.
    wait_until(lambda: "flash 3" in io.indicator("option") and "flash 3" in io.indicator("cloud"), 10,
               "the flashing indicators")

    # The factory key's long press runs the same reset.
    assert cms.set_config("RGX4000Param", {"CallNumber": "77"}) == FALSE
    io.press("factory", "long")
    wait_until(lambda: reboots(sandbox) == 3, 30, "the reboot after the key's reset")
    assert len(sandbox.standin_calls("mysql")) == 4
    assert "CallNumber=1,2,3,4\n" in ini(sandbox)


def test_pairing_recreates_the_administrator_account(sandbox):
    rz = RezoZozServer(sandbox, ns="home", address="192.168.1.2")
    d, cms = start(sandbox, ini=ini_text(extra_vdp="RezoZozIP=192.168.1.2\n"))
    wait_until(lambda: len(rz.requests()) >= 2, 20, "the start-up lists")
    assert cms.request('{"action":"getAdminUid"}') == FALSE  # outside the window
    code = ("import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
            f"s.bind(('{HOME['ip']}', 0)); s.sendto(b'{envelope('IOTFindMyGroup', {'ID': GROUP}, 777)}',"
            f" ('{HOME['ip']}', 57600))")
    sandbox.run_in_gateway([sys.executable, "-c", code])
    d.wait_for_line(r"^=+ .* =+$", timeout=5)
    answer = cms.request('{"action":"getAdminUid"}')
    m = re.fullmatch(r'\{"success":true,"data":"IOTAPP://\?IOTQRData=' + re.escape(QR) +
                     rf'&IOTID={GROUP}&INDEX=1&Time=(\d{{14}})"\}}', answer)
    assert m, answer
    assert cms.request('{"action":"getAdminUid"}') == FALSE
    d.wait_for_line(rf"^=====> CMD_IOT_getAdminUid, timestamp : {m.group(1)}$", timeout=30)
    sql = [json.loads(r["request"])["data"] for r in rz.requests() if '"execSQL"' in r["request"]]
    assert sql == [f"DELETE FROM iot_system_device_tree where Code=300 AND ID='{GROUP}_1'",
                   "INSERT INTO iot_system_device_tree (Code, SubCode, ID, SN)VALUES "
                   f"('300', '0', '{GROUP}_1', '{m.group(1)}')"]


def test_notice_message_reaches_every_app_on_channel_6(sandbox):
    from test_cms_app import app, gateway, message
    d, rz = gateway(sandbox)
    cms = CmsEmulator(sandbox)
    first, _ = app(sandbox)
    second, _ = app(sandbox)
    notice = '{"action":"NoticeMessage","data":{"title":"Lift","body":"Lift \\"B\\" closed"}}'
    assert cms.request(notice) == FALSE
    assert message(first) == notice
    assert message(second) == notice
    d.wait_for_line(r"^send rezozoz data to ch\[255\] len:\d+, \d+ packet$", timeout=10)


def test_alarm_event_pushes_and_alarm_number_0_does_nothing(sandbox):
    from test_push import push_gateway
    rz, peers, d = push_gateway(sandbox)
    cms = CmsEmulator(sandbox)
    assert cms.request('{"action":"alarmEvent","data":{"AlarmNo":0,"name":"Gate"}}') == FALSE
    assert cms.request('{"action":"alarmEvent","data":{"AlarmNo":7,"AlarmDateTime":"2026/12/13 10:00:00",'
                       '"note":"n","name":"Gate"}}') == FALSE
    d.wait_for_line(r"^Get alarmEvent \[7\]$", timeout=10)
    peers.wait_for("jpush", 1)
    assert d.output().count("Get alarmEvent [") == 1


FLOOD = r"""
import json, socket, sys
answers = []
for n in range(int(sys.argv[1])):
    req = {"action": "setConfig", "data": {"configName": "RGX4000Param", "content": {"NickName": "Flood %d" % n}}}
    with socket.create_connection(("10.10.0.20", 53504), timeout=10) as s:
        s.sendall(json.dumps(req).encode())
        answers.append(s.recv(100).decode())
print(json.dumps(answers))
"""


def test_bad_input_is_answered_and_corrupts_nothing(sandbox):
    d, cms = start(sandbox)
    live = interfaces(sandbox)
    file_before = ini(sandbox)
    bad = [
        ("System", {"Who": {"ID": 12345678, "SubID": "two", "DHCP": "yes", "IP": 17, "SubMask": ["255.0.0.0"],
                            "GateWay": {"a": 1}, "DnsServer": "192.168.1.1\nup touch /tmp/x"}}),
        ("System", {"Who": {"IP": "192.168.1.300"}, "Community": {"DHCP": 7, "IP": "10.10.0.20.1",
                                                                  "Routing": [f"r{i}" for i in range(50)] + [5]}}),
        ("System", {"Community": {"Routing": "10.0.0.0,255.0.0.0,10.10.0.1"}}),
        ("System", "Who"),
        ("RGX4000Param", {"Register": "x", "CallNumber": {"n": 1}, "NickName": 5 * "\u5bb6" * 30,
                          "RobotSn": [1], "GCMpush": "on", "Control": {"TimeSync": 3, "CMSIP": None}}),
        ("Other", {"Who": {"ID": "X"}}),
    ]
    for name, content in bad:
        assert cms.request(set_config_request(name, content)) == FALSE
    assert cms.request('{"action":"setConfig","data":{"configName":["System"]}}') == FALSE
    assert cms.request('{"action":"getConfig","data":{"configName":5}}') == FALSE
    assert cms.request('{"action":"setConfig","data":{"configName":"RGX4000Param","content":{"NickName":"'
                       + "x" * 3000 + '"}}}').startswith(FALSE)
    assert cms.get_config("WatchDog") == '{"success":true}'
    # The one valid change among them: a number taken as the ID's text, and a
    # long name cut to 31 bytes without splitting a character.
    text = ini(sandbox)
    assert "GroupID=12345678\n" in text
    assert "NickName=" + "\u5bb6" * 10 + "\n" in text, text
    assert "TimeSync=3\n" in text
    for key in ("CallNumber=1,2,3,4\n", "[Robot]\nSn=RB-0042\n", "GCMpush=1\n", "RegisterIP=0\n"):
        assert key in text, text
    assert f"1={ROUTES[0]}\n" in text and f"6={ROUTES[5]}\n" in text
    assert interfaces(sandbox) == live
    assert not sandbox.path("/tmp/x").exists()

    r = sandbox.run_in("community", [sys.executable, "-c", FLOOD, "200"], timeout=120)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == [FALSE] * 200
    assert "NickName=Flood 199\n" in ini(sandbox)
    assert reboots(sandbox) == 0
    assert sorted(p.name for p in sandbox.path("/etc/network").iterdir()) == ["interfaces"]
    assert d.running()
    del file_before
