"""The CMS ports under load and abuse: a thousand idle connections on the
command port, requests split over two reads, oversized datagrams and a flood of
distinct serials. The daemon keeps answering its door stations and the CMS,
and holds no descriptor once the connections are gone."""
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from cms_emulator import CmsEmulator  # noqa: E402

GW = "10.10.0.20"

# Opens N idle connections to the command port, reports, then waits for a line
# on standard input before closing them all.
IDLE = r"""
import socket, sys
n = int(sys.argv[1])
conns = []
for _ in range(n):
    conns.append(socket.create_connection(("10.10.0.20", 53504), timeout=5))
print(len(conns), flush=True)
sys.stdin.readline()
for c in conns:
    c.close()
print("closed", flush=True)
"""

FLOOD = r"""
import json, socket, sys
n = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
# Oversized texts first (cut to 1535 bytes, so no longer JSON), then the flood.
s.sendto(b"{" * 1600, ("10.10.0.20", 57600))
s.sendto(b'{"action":"super_setconfig","serial":7,"data":"' + b"x" * 2000 + b'"}', ("10.10.0.20", 57600))
for i in range(n):
    s.sendto(json.dumps({"action": "onlineCheck" if i % 50 == 0 else "super_setconfig",
                         "serial": 100000 + i, "data": 200}).encode(), ("10.10.0.20", 57600))
print(n, flush=True)
"""

TRYING = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.10.0.1", 5060))
s.settimeout(5)
body = "v=0\r\nc=IN IP4 10.10.0.1\r\nm=audio 5004 RTP/AVP 0\r\n"
msg = ("INVITE sip:GW42_1@10.10.0.20:5061 SIP/2.0\r\nVia: SIP/2.0/UDP 10.10.0.1:5060;branch=z9hG4bKf\r\n"
       "From: <sip:A1001001_3_250_1@10.10.0.1>;tag=1\r\nTo: <sip:GW42_1@10.10.0.20>\r\n"
       "Call-ID: cmsflood@10.10.0.1\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
       f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
s.sendto(msg, ("10.10.0.20", 5061))
while True:
    data, _ = s.recvfrom(65536)
    if data.startswith(b"SIP/2.0 100 Trying"):
        print("trying", flush=True)
        break
"""


def fds(d):
    return len(os.listdir(f"/proc/{d.pid}/fd"))


def test_idle_connections_split_requests_and_no_leak(sandbox):
    cms = CmsEmulator(sandbox)
    d = sandbox.start_daemon()
    d.wait_for_line(r"^UDP CMS CMD bind\(\) success", timeout=20)
    assert cms.request('{"action":"handsUP"}') == '{"success":false}'
    time.sleep(0.5)
    baseline = fds(d)
    idle = sandbox.popen_in("community", [sys.executable, "-c", IDLE, "1000"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    assert idle.stdout.readline().strip() == "1000"
    # The port serves a bounded number of connections: the idle ones fill it,
    # and each further one takes the place of the longest idle.
    d.wait_for_line(r"^TCP port full \(32 connections\)", timeout=30)
    # Bounded near the port's 32, not 1,000 (other threads open a few
    # short-lived descriptors of their own meanwhile).
    assert fds(d) - baseline < 100, fds(d) - baseline
    # Still answering, also a request whose halves arrive as two reads: each
    # read is a request of its own, so each half is answered as not JSON.
    assert cms.request('{"action":"getConfig","data":{"configName":"WatchDog"}}') == '{"success":true}'
    assert cms.request('{"action":"getIOTConfig"}', split=10) == '{"success":false}{"success":false}'
    idle.stdin.write("\n")
    idle.stdin.flush()
    assert idle.stdout.readline().strip() == "closed"
    deadline = time.monotonic() + 30
    while fds(d) > baseline:
        assert time.monotonic() < deadline, fds(d) - baseline
        time.sleep(0.1)
    assert d.running()


def test_datagram_flood_leaves_door_calls_answered(sandbox):
    cms = CmsEmulator(sandbox)
    d = sandbox.start_daemon()
    d.wait_for_line(r"^A/V Stream Port bind\(\) success", timeout=20)
    flood = sandbox.popen_in("community", [sys.executable, "-c", FLOOD, "5000"], stdout=subprocess.PIPE, text=True)
    door = sandbox.run_in("community", [sys.executable, "-c", TRYING], timeout=30)
    assert door.stdout.strip() == "trying", door.stderr
    assert flood.communicate(timeout=60)[0].strip() == "5000"
    d.wait_for_line(r"^AnalyseUDPRequest Parse JSON Failed\.!!$", timeout=60)
    assert cms.request('{"action":"handsUP"}') == '{"success":false}'
    assert d.running()
