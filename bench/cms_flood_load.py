"""CMS flood against the real daemon in the sandbox: how long a door station
waits for "SIP/2.0 100 Trying" while the CMS port takes a flood of datagrams.

A door station (10.10.0.1:5060) sends INVITEs to the gateway's 5061, one every
100 ms, and times each "100 Trying"; first with a quiet CMS port, then while a
second process floods UDP 57600 with distinct-serial CMS datagrams paced to
10,000 per second. Printed: the flood's datagrams sent, how many the daemon
handled (its "Get userMailInfo" lines), and the median and worst "100 Trying"
delay in each phase.

Run by scripts/bench.sh with HUB_BUILD_DIR set to an optimised build. Every
loop is bounded in count and time; all traffic stays in the sandbox."""
import statistics
import subprocess
import sys
import time

from load_sandbox import Sandbox

RATE = 10000
SECONDS = 5
INVITES = 40

FLOOD = r"""
import json, socket, sys, time
rate, seconds = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.10.0.1", 0))
sent, serial, start = 0, 1000, time.monotonic()
while time.monotonic() - start < seconds:
    due = int((time.monotonic() - start) * rate)
    while sent < due:
        serial += 1
        msg = {"action": "userMailInfo", "serial": serial,
               "data": {"targetID": "B2002002", "OL": 1, "RL": 2, "PK": 3}}
        s.sendto(json.dumps(msg).encode(), ("10.10.0.20", 57600))
        sent += 1
    time.sleep(0.001)
print(sent)
"""

DOOR = r"""
import socket, sys, time
n, gap, tag = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.10.0.1", 5060))
s.settimeout(2.0)
body = ("v=0\r\no=- 1 1 IN IP4 10.10.0.1\r\ns=-\r\nc=IN IP4 10.10.0.1\r\nt=0 0\r\n"
        "m=audio 5004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
for i in range(n):
    msg = (f"INVITE sip:GW42_1@10.10.0.20:5061 SIP/2.0\r\n"
           f"Via: SIP/2.0/UDP 10.10.0.1:5060;rport;branch=z9hG4bK{i}\r\n"
           "From: <sip:A1001001_3_250_1@10.10.0.1>;tag=1\r\nTo: <sip:GW42_1@10.10.0.20>\r\n"
           f"Call-ID: {tag}{i}@10.10.0.1\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
           f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    t0 = time.monotonic()
    s.sendto(msg, ("10.10.0.20", 5061))
    waited = None
    while True:
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            break
        if data.startswith(b"SIP/2.0 100 Trying") and f"{tag}{i}@".encode() in data:
            waited = time.monotonic() - t0
            break
    print("lost" if waited is None else f"{waited * 1000:.3f}", flush=True)
    time.sleep(gap)
"""


def door_delays(sb, tag):
    r = sb.run_in("community", [sys.executable, "-c", DOOR, str(INVITES), "0.1", tag], timeout=INVITES * 3 + 30)
    lines = r.stdout.split()
    return [float(x) for x in lines if x != "lost"], lines.count("lost")


def show(name, delays, lost):
    if delays:
        print(f"{name}: 100 Trying median {statistics.median(delays):.2f} ms, worst {max(delays):.2f} ms, "
              f"{len(delays)} answered, {lost} unanswered", flush=True)
    else:
        print(f"{name}: no 100 Trying ({lost} unanswered)", flush=True)


def main():
    with Sandbox() as sb:
        sb.write_file("/var/iot/hubcore.ini", "[7_VDPSet]\nGroupID=A1001001\n")
        d = sb.start_daemon()
        d.wait_for_line(r"^A/V Stream Port bind\(\) success", timeout=30)
        show("quiet CMS port", *door_delays(sb, "quiet"))
        flood = sb.popen_in("community", [sys.executable, "-c", FLOOD, str(RATE), str(SECONDS)],
                            stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        delays, lost = door_delays(sb, "flood")
        sent = int(flood.communicate(timeout=SECONDS + 60)[0].strip() or 0)
        time.sleep(1)
        handled = sum(1 for l in d.lines if l == "Get userMailInfo")
        print(f"flood: {sent} CMS datagrams sent in {SECONDS} s ({sent / SECONDS:.0f}/s), "
              f"{handled} handled by the daemon", flush=True)
        show(f"during a {RATE}/s CMS flood", delays, lost)
        assert d.running(), "the daemon ended during the flood"


if __name__ == "__main__":
    main()
