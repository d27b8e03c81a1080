"""Software update seen from outside: the cloud auto-update package and the
APNs certificate check against local update servers, with what lands in
/var/update, the installed certificate files and the recorded reboot."""
import gzip
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from update_servers import UpdateServers  # noqa: E402

SERVER_IP = "192.168.1.3"
PEM_DIR = "/home/gwuser/node.js/voice_command"
SCRIPT = "#!/bin/sh\necho installing the package\n"


def package(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def cut_in_half(data):
    return data[: len(data) // 2]


def start(sb, tmp_path, files, rest_port=8090, ini_extra=""):
    folder = tmp_path / "served"
    folder.mkdir(exist_ok=True)
    for name, data in files.items():
        p = folder / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode())
    servers = UpdateServers(sb, folder, address=SERVER_IP)
    sb.write_file("/var/iot/update.ini",
                  f"[firmware]\nhost={SERVER_IP}\nport=8006\n[rest]\nhost={SERVER_IP}\nport={rest_port}\n")
    sb.write_file("/var/iot/hubcore.ini", "[7_VDPSet]\nTutk_UID=\nETutk_UID=HUBSIM00000000000001\n" + ini_extra)
    d = sb.start_daemon()
    d.wait_for_line(r"^Start Thread thread_fwupdate$", timeout=20)
    return servers, d


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def test_cloud_auto_update_hands_the_script_to_the_installer_and_reboots(sandbox, tmp_path):
    name = "auto_update_1.0.01_20200801.zip"
    files = {
        name: package([("auto_update/200801/auto_update.sh", SCRIPT),
                       ("auto_update/200801/files/iot.conf", "x=1\n")]),
        "auto_update_0.9.00_20190101.zip": b"older",
    }
    servers, d = start(sandbox, tmp_path, files)
    d.type(b"U")  # the console starts the cloud check 3 rounds later
    d.wait_for_line(r"^=======> CloudCMS FWupdate$", timeout=40)
    d.wait_for_line(r"^====> Src Ver:0\.0\.00_20170101 , New Ver:1\.0\.01_20200801$", timeout=20)
    d.wait_for_line(r"^uncompress_Zip file \./Download/auto_update\.zip OK!$", timeout=30)
    d.wait_for_line(r"^auto update proccess run \.\.\.\.\.$", timeout=10)
    wait_until(lambda: sandbox.standin_calls("reboot"), 20, "the reboot")
    assert sandbox.read_file("/var/update/auto_update.sh") == SCRIPT
    ini = sandbox.read_file("/var/iot/hubcore.ini")
    assert "[UPDATE_CFG]" in ini and "1.0.01" in ini and "20200801" in ini
    paths = [r["path"] for r in servers.requests() if r["port"] == 8006]
    assert paths[0] == "/Apps/Common/DMZ/FWList.ashx?nameStartsWith=auto_update_&localFW=0"
    assert f"/Apps/Common/DMZ/FWDownload.ashx?name={name}&localFW=0" in paths
    assert len(sandbox.standin_calls("reboot")) == 1


@pytest.mark.parametrize("case", ["traversal", "corrupt", "no_script", "html_list", "short_name"])
def test_bad_cloud_packages_install_nothing(sandbox, tmp_path, case):
    name = "auto_update_1.0.01_20200801.zip"
    files = {
        "traversal": {name: package([("../../../var/update/auto_update.sh", SCRIPT),
                                     ("auto_update/200801/auto_update.sh", SCRIPT)])},
        "corrupt": {name: cut_in_half(package([("auto_update/200801/auto_update.sh", SCRIPT * 100)]))},
        "no_script": {name: package([("auto_update/190101/auto_update.sh", SCRIPT)])},
        "html_list": {"list-auto_update_.txt": "<html><body>Server Error</body></html>"},
        "short_name": {"list-auto_update_.txt": "auto_update_1.0,"},
    }[case]
    servers, d = start(sandbox, tmp_path, files)
    d.type(b"U")
    d.wait_for_line(r"^Exit RESTful client against .*FWList", timeout=40)
    if case in ("traversal", "corrupt", "no_script"):
        d.wait_for_line(r"^Exit http Download ", timeout=30)
        time.sleep(1)
    assert not sandbox.path("/var/update/auto_update.sh").exists()
    assert not sandbox.path("/var/iot/var").exists()
    assert sandbox.standin_calls("reboot") == []
    assert "version=1.0.01" not in sandbox.read_file("/var/iot/hubcore.ini")
    assert d.running()


# Prints the type-1 records waiting on the I/O process's queue (0x6288), read
# from inside the gateway's IPC namespace.
IO_QUEUE_DRAIN = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
qid = libc.msgget(0x6288, 0o600)
if qid < 0:
    sys.exit("no queue")
class Rec(ctypes.Structure):
    _fields_ = [("type", ctypes.c_long), ("text", ctypes.c_char * 260)]
rec = Rec()
while libc.msgrcv(qid, ctypes.byref(rec), 260, 1, 0o4000) >= 0:
    print(rec.text.decode())
"""


def md5(data):
    return hashlib.md5(data).hexdigest()


def test_certificate_check_fetches_only_the_changed_file(sandbox, tmp_path):
    old = {"voip_key.pem": b"voip key 1\n", "voip_services.pem": b"voip services 1\n",
           "notification_key.pem": b"nt key 1\n", "notification_services.pem": b"nt services 1\n"}
    for n, data in old.items():
        sandbox.write_file(f"{PEM_DIR}/{n}", data)
    new_services = b"-----BEGIN CERTIFICATE-----\nvoip services 2\n-----END CERTIFICATE-----\n"
    files = {
        "api/getvarnoHaIosPemChecksum.json": json.dumps({
            "success": True, "action": "getvarnoHaIosPemChecksum",
            "data": {"keychecksum": md5(old["voip_key.pem"]), "servicechecksum": md5(new_services)}}),
        # A failed answer starts nothing, even with differing checksums.
        "api/getvarnoHaIosNtPemChecksum.json": json.dumps({
            "success": False, "action": "getvarnoHaIosNtPemChecksum",
            "data": {"keychecksum": "0" * 32, "servicechecksum": "1" * 32}}),
        "pem/varno_Halden/halden_services.pem.gz": gzip.compress(new_services),
        "pem/varno_Halden/halden_key_nt.pem.gz": gzip.compress(b"must not be fetched"),
    }
    servers, d = start(sandbox, tmp_path, files)
    # The first check runs with the start-up requests, half a minute after start.
    d.wait_for_line(r"^IOS APN SERVICE PEM file MD5 Different, need update$", timeout=60)
    d.wait_for_line(r"^uncompress_gzip file /tmp/voip_services\.pem\.gz OK!$", timeout=30)
    wait_until(lambda: sandbox.read_file(f"{PEM_DIR}/voip_services.pem", binary=True) == new_services, 10,
               "the installed file")
    wait_until(lambda: f"SERVICEPEMMD5={md5(new_services)}" in sandbox.read_file("/var/iot/hubcore.ini"), 10,
               "the stored digest")
    for n in ("voip_key.pem", "notification_key.pem", "notification_services.pem"):
        assert sandbox.read_file(f"{PEM_DIR}/{n}", binary=True) == old[n]
    reqs = servers.requests()
    pem = [r for r in reqs if r["path"].startswith("/pem/")]
    assert [r["path"].split("?")[0] for r in pem] == ["/pem/varno_Halden/halden_services.pem.gz"]
    query = next(r for r in reqs if r["path"].startswith("/api/v1/getvarnoHaIosPemChecksum"))
    assert pem[0]["time"] - query["time"] >= 9.5  # the services file waits 10 s
    assert not list(sandbox.path(PEM_DIR).glob("*.bak"))
    # The same half-minute round fed the I/O process's watchdog.
    r = sandbox.run_in_gateway(["/usr/bin/python3", "-c", IO_QUEUE_DRAIN])
    assert ('{"action":"write","data":[{"name":"watchdog","filename":"HUB_core","stat":"on","number":"0"}]}'
            in r.stdout.splitlines()), r.stdout + r.stderr


def test_rest_server_down_is_tried_three_times(sandbox, tmp_path):
    # Nothing listens on the REST port: each query is tried 3 times, 2 and 4 s apart.
    servers, d = start(sandbox, tmp_path, {}, rest_port=8091)
    rx = re.compile(r"^Error connecting to http://192\.168\.1\.3:8091/api/v1/getvarnoHaIosPemChecksum\?")

    def attempts():
        return sum(1 for line in d.output().splitlines() if rx.search(line))

    seen = []
    deadline = time.monotonic() + 70
    while len(seen) < 3 and time.monotonic() < deadline:
        while len(seen) < attempts():
            seen.append(time.monotonic())
        time.sleep(0.05)
    assert len(seen) == 3, d.output()[-3000:]
    assert seen[1] - seen[0] >= 1.5
    assert seen[2] - seen[1] >= 3.5
    # No fourth attempt follows (it would come 6 s after the third).
    time.sleep(8)
    assert attempts() == 3
    assert d.running()


CMS_IP = "10.10.0.1"


def update_file(sb, tmp_path, payload, name):
    """An update file made with the maker's tool from payload."""
    src = tmp_path / "payload"
    src.write_bytes(payload)
    out = tmp_path / "served" / name
    out.parent.mkdir(exist_ok=True)
    subprocess.run([str(sb.build / "tools" / "updatefile" / "updatefile"), "make", str(src), str(out)], check=True)
    return out


def tar_gz(name, data):
    import tarfile
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def test_cms_driven_update_reports_its_steps_installs_and_reboots_once(sandbox, tmp_path):
    from cms_emulator import CmsEmulator
    program = bytes(range(256)) * 2400  # 614400 bytes
    extra = os.urandom(600000)  # the package must not shrink below the smallest update file
    served = tmp_path / "served"
    hubc_file = update_file(sandbox, tmp_path, program, "RIZIV_K_V1.2.01_20200801.bin")
    update_file(sandbox, tmp_path, program, "RIZIV_M_V1.0.01_20200801.bin")
    update_file(sandbox, tmp_path, tar_gz("iot/extra.bin", extra), "RIZIV_U_V1.0.01_20200801.bin")
    # Empty names and names of other files come before the newest one.
    (served / "list-RIZIV_K.txt").write_text("a,,b,RIZIV_K_V1.2.01_20200801.bin,")
    cms = CmsEmulator(sandbox)
    files = UpdateServers(sandbox, served, ns="community", address=CMS_IP, prefix=16, ports=(80,))
    # The I/O manager already runs the version the CMS offers.
    sandbox.write_file("/var/iot/iotm.ini", "[IOTM_CNFG]\nversion=1.0.01\ntime=20200801\n")
    sandbox.write_file("/var/iot/hubcore.ini", f"[7_VDPSet]\nCmsIP={CMS_IP}\nGroupID=A1001001\nSubID=3\n")
    d = sandbox.start_daemon()
    d.wait_for_line(r"^UDP CMS CMD bind\(\) success", timeout=20)
    d.wait_for_line(r"^Start Thread thread_fwupdate$", timeout=20)
    cms.announce("fwUpdate", {})

    def steps():
        out = []
        for r in cms.reports():
            text = json.loads(r["text"]) if r["text"].startswith("{") else {}
            if text.get("action") == "FwUpdateStep":
                out.append(text["data"])
        return out

    try:
        wait_until(lambda: sandbox.standin_calls("reboot"), 90, "the reboot after the pass")
    except AssertionError:
        raise AssertionError(f"steps {steps()}\n" + d.output()[-4000:])
    got = steps()
    assert [s["Step"] for s in got] == ["1", "2", "3", "4", "1", "1", "2", "3", "4"], got
    hubc, iotm, auto = got[0:4], got[4], got[5:9]
    assert hubc[0] == {"Step": "1", "ID": "A1001001", "SubID": "3", "SN": "",
                       "SWoldVersion": "HubC1.2.00_20200728", "SWnewVersion": "HubC1.2.01_20200801"}
    assert iotm["SWoldVersion"] == "IotM1.0.01_20200801" and iotm["SWnewVersion"] == ""
    assert auto[0]["SWnewVersion"].endswith("1.0.01_20200801")
    # Steps 2-4 carry the serial the CMS gave in its answer to step 1.
    sn_k, sn_u = hubc[1]["SN"], auto[1]["SN"]
    assert sn_k and sn_u and sn_k != sn_u
    assert {s["SN"] for s in hubc[1:]} == {sn_k} and {s["SN"] for s in auto[1:]} == {sn_u}
    # Only the newest name of each list was fetched; the equal version was not.
    downloads = [r["path"] for r in files.requests() if "FWDownload" in r["path"]]
    assert downloads == ["/Apps/Common/DMZ/FWDownload.ashx?name=RIZIV_K_V1.2.01_20200801.bin",
                         "/Apps/Common/DMZ/FWDownload.ashx?name=RIZIV_U_V1.0.01_20200801.bin"]
    # The program goes to the boot-time installer as served, trailer and all.
    assert sandbox.read_file("/var/update/HUB_core", binary=True) == hubc_file.read_bytes()
    assert not sandbox.path("/var/update/iotm").exists()
    assert sandbox.read_file("/var/update/iot/extra.bin", binary=True) == extra
    ini = sandbox.read_file("/var/iot/hubcore.ini")
    assert f"HubC={sn_k}" in ini
    time.sleep(6)  # a second reboot would follow within a round
    assert len(sandbox.standin_calls("reboot")) == 1

    # After the restart the finished update is reported once, with its serial.
    d.stop()
    d = sandbox.start_daemon()
    wait_until(lambda: len(steps()) > 9, 30, "step 5")
    time.sleep(2)
    assert steps()[9:] == [{"Step": "5", "ID": "A1001001", "SubID": "3", "SN": sn_k}]
    wait_until(lambda: f"HubC={sn_k}" not in sandbox.read_file("/var/iot/hubcore.ini"), 10,
               "the serial cleared")
    assert d.running()
