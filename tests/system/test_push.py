"""Pushes for door calls with real peers: door stations ring accounts whose apps
are not connected, the RezoZOZ emulator holds the household's phones, and the
robot push server and the provider interfaces (push_servers.py) record what the
gateway sends them."""
import json
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from push_servers import PushServers  # noqa: E402
from rezozoz import RezoZozServer  # noqa: E402

HERE = Path(__file__).resolve().parent
SEED = HERE.parent / "sandbox" / "fixtures" / "rezozoz_push_seed.sql"
UID = "HUBPUSH0000000000042"
REZOZOZ_IP = "192.168.1.2"
PUSH_IP = "192.168.1.3"
GW = "10.10.0.20"
DOOR = "10.10.0.1"
VOIP_3 = "0123456789abcdef" * 4
ERROR_BANNER = "############# Read SQL PushID Error #################"

DOOR_SENDER = r"""
import socket, sys, time
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind((sys.argv[1], 5060))
sock.settimeout(3)
for line in sys.stdin:
    account, call_id = line.split()
    body = ("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
            "m=audio 5004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n") % (sys.argv[1], sys.argv[1])
    msg = ("INVITE sip:%s@%s:5061 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP %s:5060;rport;branch=z9hG4bK%s\r\n"
           "From: <sip:A1001001_3_250_1@%s>;tag=1\r\n"
           "To: <sip:%s@%s>\r\n"
           "Call-ID: %s@%s\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
           "Content-Length: %d\r\n\r\n%s") % (account, sys.argv[2], sys.argv[1], call_id, sys.argv[1], account,
                                              sys.argv[2], call_id, sys.argv[1], len(body), body)
    sock.sendto(msg.encode(), (sys.argv[2], 5061))
    print("%.6f" % time.time(), flush=True)
    sock.recv(65535)  # 100 Trying
"""


def ring(sb, *accounts, door=DOOR):
    """Door station INVITEs, one per account, each answered with 100 Trying;
    returns the wall-clock second at which each was sent."""
    lines = "".join(f"{a} push-{a}-{i}-{time.monotonic_ns()}\n" for i, a in enumerate(accounts))
    r = subprocess.run(["ip", "netns", "exec", sb.ns["community"], sys.executable, "-c", DOOR_SENDER, door, GW],
                       input=lines, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return [float(t) for t in r.stdout.split()]


def push_gateway(sb, push_type=2, gcm=1, rezozoz_mode="normal", brand=None):
    rz = RezoZozServer(sb, ns="home", address=REZOZOZ_IP, seed=SEED, mode=rezozoz_mode)
    peers = PushServers(sb, ns="home", address=PUSH_IP, api_key="bd-key", secret_key="bd-secret")
    peers.configure()
    sb.write_file("/var/iot/hubcore.ini",
                  f"[7_VDPSet]\nTutk_UID=\nETutk_UID={UID}\nRezoZozIP={REZOZOZ_IP}\nGroupID=GW42\nNickName=Home\n"
                  f"[PushServer]\nPushType={push_type}\nGCMpush={gcm}\nApiKey=bd-key\nSecretKey=bd-secret\n"
                  f"[Robot]\nRobotIP={PUSH_IP}\n")
    if brand is not None:
        sb.write_file("/boot/hubcore.ini", f"[7_VDPSet]\nBrand={brand}\n")
    d = sb.start_daemon()
    d.wait_for_line(r"^Start Thread thread_PushProc$", timeout=20)
    d.wait_for_line(r"^A/V Stream Port bind\(\) success", timeout=20)
    return rz, peers, d


def envelopes(peers, action):
    return [r["envelope"] for r in peers.records("robot") if r["envelope"] and r["envelope"]["action"] == action]


def test_a_ring_reaches_ios_phones_at_once_and_android_phones_in_the_batch(sandbox):
    rz, peers, d = push_gateway(sandbox)
    # GW43_1's only phone is an iPhone with a VoIP token.
    sent = ring(sandbox, "GW43_1")[0]
    rec = peers.wait_for("robot", where=lambda r: r["envelope"]["action"] == "APNS_PUSH")[0]
    env = rec["envelope"]
    assert env["data"]["tokens"] == ["a" * 64]
    assert env["data"]["message"] == {"title": "Home-GW42-来电中", "body": "来电中"}
    assert env["data"]["sound"] == "default"
    extras = env["data"]["extras"]
    assert extras["action"] == "CALL"
    assert extras["data"]["ID"] == "GW43" and extras["data"]["UID"] == UID
    assert extras["data"]["message"]["Call-ID"].startswith("push-GW43_1-0-")
    assert extras["data"]["message"]["From"] == "A1001001_3_250_1"
    d.wait_for_line(r"^Call IOS Push message =>$", timeout=5)
    # Its batch job finds no Android phone.
    d.wait_for_line(r"^type:1, SQL cmd:$", timeout=10)
    d.wait_for_line(r"^Android push no target cellphone number$", timeout=10)

    # An Android account: no VoIP push, the batch 3 s after the ring.
    mark = d.mark()
    sent = ring(sandbox, "GW42_1")[0]
    d.wait_for_line(r"^ios Robot APN push no target cellphone number$", timeout=10, start=mark)
    rec = peers.wait_for("robot", where=lambda r: r["envelope"]["action"] == "JPUSH_PUSH", timeout=10)[0]
    assert rec["at"] - sent > 2.9, rec["at"] - sent  # the batch waits for more rings
    msg = rec["envelope"]["data"]["message"]
    assert rec["envelope"]["data"]["tokens"] == "jpush-android-1"
    assert msg["action"] == "CALL" and msg["data"]["ID"] == "GW42" and msg["data"]["UID"] == UID[:8]
    assert 1000000 <= int(msg["data"]["serial"]) <= 10000000
    gcm = peers.wait_for("robot", where=lambda r: r["envelope"]["action"] == "GCM_PUSH")[0]["envelope"]
    assert gcm["data"] == {"tokens": ["fcm-android-1"], "message": msg}
    d.wait_for_line(r"^type:1, SQL cmd:$", timeout=5, start=mark)


def test_accounts_rung_within_three_seconds_share_one_job(sandbox):
    rz, peers, d = push_gateway(sandbox, gcm=0)
    ring(sandbox, "GW50_1", "GW50_2", "GW50_1", "GW50_3", "GW50_4", "GW50_5")
    peers.wait_for("robot", where=lambda r: r["envelope"]["action"] == "JPUSH_PUSH", timeout=10)
    jpush = envelopes(peers, "JPUSH_PUSH")
    assert len(jpush) == 1
    assert jpush[0]["data"]["tokens"] == "jpush-50-1,jpush-50-2,jpush-50-3,jpush-50-4"
    batch = [r["request"] for r in rz.requests() if " or " in r["request"]]
    assert len(batch) == 1
    assert "(ID='GW50_1' or ID='GW50_2' or ID='GW50_3' or ID='GW50_4')" in json.loads(batch[0])["data"]
    assert envelopes(peers, "GCM_PUSH") == []
    # The fifth account is pushed when it rings again after the batch went out.
    ring(sandbox, "GW50_5")
    rec = peers.wait_for("robot", 2, where=lambda r: r["envelope"]["action"] == "JPUSH_PUSH", timeout=10)
    assert rec[1]["envelope"]["data"]["tokens"] == "jpush-50-5"


def test_a_reply_of_two_objects_still_yields_the_phones(sandbox):
    rz, peers, d = push_gateway(sandbox, rezozoz_mode="twoobjects")
    ring(sandbox, "GW43_1")
    env = peers.wait_for("robot", where=lambda r: r["envelope"]["action"] == "APNS_PUSH")[0]["envelope"]
    assert env["data"]["tokens"] == ["a" * 64]


def test_a_household_without_phone_rows_gets_no_push(sandbox):
    rz, peers, d = push_gateway(sandbox)
    ring(sandbox, "GW99_1")
    # The VoIP push and the batch each try three times, then give up.
    deadline = time.monotonic() + 20
    while d.lines.count(ERROR_BANNER) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert d.lines.count(ERROR_BANNER) == 2
    # The CMS client's device and phone lists at start are not push lookups.
    lookups = [r for r in rz.requests() if "execSQL" in r["request"]]
    assert len(lookups) == 6
    assert all("ID='GW99_1'" in r["request"] for r in lookups)
    assert peers.records() == []
    assert d.running()


def test_push_type_1_sends_the_call_batch_as_a_signed_baidu_alarm(sandbox):
    rz, peers, d = push_gateway(sandbox, push_type=1)
    ring(sandbox, "GW42_1")
    rec = peers.wait_for("baidu", timeout=10)[0]
    assert rec["sign_ok"], rec
    f = rec["fields"]
    assert rec["order"] == ["apikey", "channel_ids", "device_type", "msg", "msg_expires", "msg_type", "sign",
                            "timestamp", "topic_id"]
    assert rec["content_type"] == "application/x-www-form-urlencoded;charset=utf-8"
    assert rec["user_agent"] == "BCCS_SDK/3.0"
    assert f["apikey"] == "bd-key" and f["device_type"] == "3" and f["topic_id"] == "BaiduPush"
    # The batch job selects the whole household; Baidu takes every Android phone.
    assert json.loads(f["channel_ids"]) == ["jpush-android-1", "jpush-android-2"]
    msg = json.loads(f["msg"])
    assert msg["title"] == "ALARM"
    assert msg["description"] == {"ID": "GW42", "AlarmNo": "65534"}
    assert list(msg) == ["title", "description", "notification_builder_id", "notification_basic_style",
                         "open_type", "url", "custom_content"]
    assert abs(int(f["timestamp"]) - time.time()) < 30
    assert envelopes(peers, "JPUSH_PUSH") == []


def test_push_type_0_drains_the_queue_and_sends_nothing(sandbox):
    rz, peers, d = push_gateway(sandbox, push_type=0)
    ring(sandbox, "GW42_1", "GW42_3")
    # The VoIP push goes out whatever the provider type: it is the call's own.
    peers.wait_for("robot", where=lambda r: r["envelope"]["action"] == "APNS_PUSH")
    d.wait_for_line(r"^PushType 0: push 0xFFFE not sent$", timeout=10)
    assert [r for r in peers.records() if r["peer"] != "robot"] == []
    assert [e["action"] for e in envelopes(peers, "APNS_PUSH")] == ["APNS_PUSH"]
    assert envelopes(peers, "JPUSH_PUSH") == [] and envelopes(peers, "GCM_PUSH") == []
    assert not any(l.startswith("type:") for l in d.lines)
