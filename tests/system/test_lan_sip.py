"""LAN SIP relay with real peers: SIPp as the door station on the community
network, plus a plain UDP peer for byte-exact answers and bad input."""
import random
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from rezozoz import RezoZozServer  # noqa: E402

HERE = Path(__file__).resolve().parent
SIPP = HERE / "sipp"
GW = "10.10.0.20"
DOOR = "10.10.0.1"

UDP_PEER = r"""
import socket, sys, time
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind((sys.argv[1], 5060))
sock.settimeout(float(sys.argv[3]))
for chunk in sys.stdin.buffer.read().split(b"\n--8<--\n"):
    if chunk:
        sock.sendto(chunk.replace(b"<EMPTY>", b""), (sys.argv[2], 5061))
        time.sleep(0.01)
got = []
try:
    while True:
        got.append(sock.recv(65535))
except socket.timeout:
    pass
sys.stdout.buffer.write(b"\n--8<--\n".join(got))
"""


def udp_exchange(sb, datagrams, wait=1.5):
    """Sends datagrams from the door station's port 5060 to the gateway's 5061
    and returns every datagram that came back within `wait` seconds."""
    r = subprocess.run(["ip", "netns", "exec", sb.ns["community"], "python3", "-c", UDP_PEER, DOOR, GW, str(wait)],
                       input=b"\n--8<--\n".join(datagrams), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    return [d for d in r.stdout.split(b"\n--8<--\n") if d]


def sipp(sb, scenario, tmp_path):
    r = sb.run_in("community", [
        "sipp", f"{GW}:5061", "-sf", str(SIPP / scenario), "-i", DOOR, "-p", "5060", "-m", "1", "-nd",
        "-nostdin", "-timeout", "15s", "-timeout_error", "-trace_err",
    ], timeout=40, cwd=tmp_path)
    errors = "".join(p.read_text() for p in Path(tmp_path).glob("*_errors.log"))
    assert r.returncode == 0, f"sipp failed ({r.returncode}):\n{r.stdout[-3000:]}\n{r.stderr}\n{errors}"


def started(sb):
    d = sb.start_daemon()
    d.wait_for_line(r"^A/V Stream Port bind\(\) success", timeout=20)
    return d


def invite(call_id, via="Via: SIP/2.0/UDP 10.10.0.1:5060;rport;branch=z9hG4bK1"):
    body = ("v=0\r\no=- 1 1 IN IP4 10.10.0.1\r\ns=-\r\nc=IN IP4 10.10.0.1\r\nt=0 0\r\n"
            "m=audio 5004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
    return (f"INVITE sip:GW42_1@10.10.0.20:5061 SIP/2.0\r\n{via}\r\n"
            "From: <sip:A1001001_3_250_1@10.10.0.1>;tag=1\r\n"
            "To: <sip:GW42_1@10.10.0.20>\r\n"
            f"Call-ID: {call_id}@10.10.0.1\r\n"
            "CSeq: 1 INVITE\r\n"
            "Content-Type: application/sdp\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


def test_invite_is_answered_once_with_the_via_filled_in(sandbox, tmp_path):
    d = started(sandbox)
    sipp(sandbox, "door_invite_trying.xml", tmp_path)
    assert len([l for l in d.lines if l.startswith("IOT GW send : 100 Trying to 10.10.0.1")]) == 1
    assert len([l for l in d.lines if re.match(r"^\[LAN  sip cmd : INVITE\] from 10\.10\.0\.1 <<-2>>$", l)]) == 2


def test_cancel_for_unreached_phone_is_answered(sandbox, tmp_path):
    d = started(sandbox)
    sipp(sandbox, "door_cancel_unreached.xml", tmp_path)
    # The CANCEL found the call's node, whose phone was never reached.
    d.wait_for_line(r"^index:[1-9][0-9]*, ip:10\.10\.0\.1, channel:255, call id:", timeout=5)
    d.wait_for_line(r"^send : Cancel 200OK to 10\.10\.0\.1$", timeout=5)


def test_trying_is_byte_exact(sandbox):
    started(sandbox)
    answers = udp_exchange(sandbox, [invite("exact-1")])
    assert answers == [(
        "SIP/2.0 100 Trying\r\n"
        "Via: SIP/2.0/UDP 10.10.0.1:5060;rport=5060;received=10.10.0.1;branch=z9hG4bK1\r\n"
        "From: <sip:A1001001_3_250_1@10.10.0.1>;tag=1\r\n"
        "To: <sip:GW42_1@10.10.0.20>\r\n"
        "Call-ID: exact-1@10.10.0.1\r\n"
        "CSeq: 1 INVITE\r\n"
        "Content-Length:  0\r\n\r\n").encode()]


def test_keepalives_and_bad_input_leave_the_relay_serving(sandbox):
    d = started(sandbox)
    rng = random.Random(7)
    garbage = [b"<EMPTY>", b"\r\n\r\n", b"ping", bytes(rng.randrange(256) for _ in range(3000))]
    garbage += [bytes(rng.randrange(256) for _ in range(rng.randrange(5, 1500))) for _ in range(200)]
    garbage += [invite("bad-1")[:150],  # truncated
                invite("bad-2", via="Via: SIP/2.0/UDP 10.10.0.1:5060;received=10.10.0.1"),
                b"SIP/2.0 200 OK\r\nCall-ID: nobody@10.10.0.1\r\n\r\n" + b"x" * 2000]
    answers = udp_exchange(sandbox, garbage, wait=2)
    assert answers == []
    # A 4-byte datagram is a keep-alive; a 5-byte one is parsed.
    mark = len(d.lines)
    udp_exchange(sandbox, [b"ping"], wait=0.5)
    udp_exchange(sandbox, [b"ping!"], wait=0.5)
    d.wait_for_line(r"^\[LAN  sip cmd : .*\] from 10\.10\.0\.1 <<-1>>$", timeout=5, start=mark)
    assert len([l for l in d.lines[mark:] if l.startswith("[LAN  sip cmd :")]) == 1
    # ...and the loop still answers a good INVITE.
    assert len(udp_exchange(sandbox, [invite("after-garbage")])) == 1
    assert d.running()


LOOKUP_SQL = ("{\"action\":\"execSQL\",\"data\":\"SELECT IP FROM system_device_tree WHERE "
              "(ID='A1001001' AND SubID='3' AND Code='250' AND SubCode='1')\"}")


def lookup_from_console(sb, mode):
    """Starts a RezoZOZ in the given mode at 192.168.1.2, points the gateway at
    it and types the console's device-lookup key."""
    rz = RezoZozServer(sb, ns="home", address="192.168.1.2", mode=mode)
    sb.write_file("/var/iot/hubcore.ini", "[7_VDPSet]\r\nRezoZozIP=192.168.1.2\r\n")
    d = started(sb)
    mark = d.mark()
    d.type(b"k")
    d.wait_for_line(r"^Send rezozoz sql Cmd : ", timeout=10, start=mark)
    return rz, d, mark


def test_device_address_lookup_in_the_rezozoz(sandbox):
    rz, d, mark = lookup_from_console(sandbox, "normal")
    d.wait_for_line(r"^\t\[0\]\tIP = 10\.10\.0\.1$", timeout=10, start=mark)
    assert d.lines[mark:].count("Connect rezozoz Server(ExecSQL TCP) : 192.168.1.2 : 61696") == 1
    # The CMS client also asks for the device and phone lists at start.
    assert [r["request"] for r in rz.requests() if "execSQL" in r["request"]] == [LOOKUP_SQL]


def test_device_address_lookup_survives_a_bad_rezozoz(sandbox):
    for mode, failure in [("silent", r"^Get rezozoz sql data result .*\[Failed\]"),
                          ("garbage", r"^Error before: "),
                          ("huge", r"^Error before: ")]:
        sandbox.run_in("home", ["ip", "addr", "flush", "dev", "eth0", "to", "192.168.1.2/32"])
        rz, d, mark = lookup_from_console(sandbox, mode)
        d.wait_for_line(failure, timeout=10, start=mark)
        assert not any(re.search(r"IP = ", l) for l in d.lines[mark:]), mode
        # The console is free again: a second lookup is made.
        d.type(b"k")
        d.wait_for_line(r"^Send rezozoz sql Cmd : ", timeout=10, start=len(d.lines) - 1)
        assert d.running()
        d.stop()
        rz.proc.kill()
        rz.proc.wait(5)
