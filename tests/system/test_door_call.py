"""The road of a call with real peers: SIPp as door stations on the community
network, the P2P app client as the resident's phone (in the home network,
through the P2P relay), answering with the SIP texts a phone app sends, and
the RezoZOZ emulator for device numbers.

Phones see the gateway as 127.0.0.1 and the LAN device as 127.0.0.2 (their own
SDP and Contact use 127.0.0.2); the gateway maps both back for the LAN."""
import os
import queue
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from rezozoz import RezoZozServer  # noqa: E402
from sim_phone import ANDROID, IOS, answer, body_ok, header, respond_to  # noqa: E402

HERE = Path(__file__).resolve().parent
SIPP = HERE / "sipp"
UID = "HUBTEST0000000000007"
RELAY_IP = "192.168.1.1"
RELAY_PORT = 42801
REZOZOZ_IP = "192.168.1.2"
GW = "10.10.0.20"
DOOR = "10.10.0.1"
AUTO_SEND = ">>>>>>>>>>>>>>>>>>>> IOT GW Auto send INVITE CMD >>>>>>>>>>>>>>>>>>>"


# --- the phone ---------------------------------------------------------------

class Phone:
    """The app client logged in with an account; SIP on channel 8 as hex."""

    def __init__(self, sb, account=None):
        tool = str(sb.build / "tools" / "p2papp" / "p2papp")
        args = [tool, "--relay", f"{RELAY_IP}:{RELAY_PORT}", "--uid", UID, "--on", "8"]
        if account:
            args += ["--live", account, "--live-every", "2000"]
        self.proc = sb.popen_in("home", args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.sip = queue.Queue()   # SIP texts received on channel 8
        self.received = []         # all of them, in order
        self.sid_line = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        m = self.sid_line.get(timeout=20)
        assert m is not None, "app ended before it connected"
        self.sid = m

    def _pump(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if m := re.match(r"^connected sid (\d+)$", line):
                self.sid_line.put(int(m.group(1)))
            elif m := re.match(r"^recvhex 8 ([0-9a-f]+)$", line):
                text = bytes.fromhex(m.group(1)).decode("latin-1")
                self.received.append(text)
                self.sip.put(text)
            elif m := re.match(r"^recv 8 (.*)$", line):
                self.received.append(m.group(1))
                self.sip.put(m.group(1))
        self.sid_line.put(None)

    def expect(self, start, timeout=10.0):
        """The next SIP text whose first line starts with `start` (others are skipped)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"phone {self.sid}: no {start!r}; got {[t.split(chr(13))[0] for t in self.received]}"
            try:
                text = self.sip.get(timeout=left)
            except queue.Empty:
                continue
            if text.startswith(start):
                return text

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def send(self, text):
        self.say("sendhex 8 " + text.encode("latin-1").hex())

    def send_raw(self, data: bytes, reliable=True):
        self.say(("sendhex 8 " if reliable else "senduhex 8 ") + data.hex())

    def invites(self):
        return [t for t in self.received if t.startswith("INVITE ")]

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.say("quit")
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()


def phone_request(method, to_uri, callid, cseq, extra=""):
    return (f"{method} sip:{to_uri}@127.0.0.2:5060 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:5061;rport;branch=z9hG4bK.ph\r\n"
            "From: <sip:GW42_1@127.0.0.1:5061>;tag=ph9\r\n"
            f"To: <sip:{to_uri}@127.0.0.2:5060>{extra}\r\n"
            f"Call-ID: {callid}\r\nCSeq: {cseq} {method}\r\nContent-Length: 0\r\n\r\n")


def phone_invite(to_uri, callid):
    body = ("v=0\r\no=GW42_1 1520 1520 IN IP4 127.0.0.2\r\ns=Talk\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
            "m=audio 10000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
            "m=video 10002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n")
    return (f"INVITE sip:{to_uri}@127.0.0.2:5060 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:5061;rport;branch=z9hG4bK.ph\r\n"
            "From: <sip:GW42_1@127.0.0.1:5061>;tag=ph9\r\n"
            f"To: <sip:{to_uri}@127.0.0.2:5060>\r\n"
            f"Call-ID: {callid}\r\nCSeq: 102 INVITE\r\n"
            "Contact: <sip:GW42_1@127.0.0.2:5061>\r\n"
            f"User-Agent: {ANDROID}\r\nContent-Type: application/sdp\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}")


# --- the gateway and the door stations -----------------------------------------

def gateway(sb):
    """Gateway logged in to the relay, with the RezoZOZ emulator at home."""
    RezoZozServer(sb, ns="home", address=REZOZOZ_IP)
    sb.write_file("/var/iot/hubcore.ini",
                  f"[7_VDPSet]\nTutk_UID=\nETutk_UID={UID}\nRezoZozIP={REZOZOZ_IP}\n")
    sb.write_file("/var/iot/p2psvc.ini", f"[relay]\nhost={RELAY_IP}\nport={RELAY_PORT}\n[lan]\nport=0\n")
    relay = sb.popen_in("home", [str(sb.build / "tools" / "p2prelay" / "p2prelay"), "-b", RELAY_IP,
                                 "-p", str(RELAY_PORT)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                        text=True)
    relay.stdout.readline()
    d = sb.start_daemon()
    d.wait_for_line(r"^P2PTunnelServer_Start Success, I can connected by Internet\.$", timeout=30)
    d.wait_for_line(r"^Start Thread thread_check_invite_cmdQ$", timeout=5)
    return d


def logged_in(d, phone, account, start=0):
    d.wait_for_line(rf"^Login channel \[{phone.sid}\] device id : \[{re.escape(account)}\]$", timeout=10,
                    start=start)


class Door:
    """A SIPp door station at `ip`:5060 running one scenario in the background;
    every message it sends and receives is traced."""

    def __init__(self, sb, scenario, workdir, account="GW42_1", ip=DOOR, uas=False, calls=1):
        self.dir = Path(workdir) / f"door-{ip}-{scenario}"
        self.dir.mkdir(parents=True, exist_ok=True)
        cmd = ["sipp", "-sf", str(SIPP / scenario), "-i", ip, "-p", "5060", "-m", str(calls), "-nd", "-nostdin",
               "-trace_msg", "-trace_err", "-timeout", "120s", "-timeout_error"]
        if not uas:
            cmd = cmd[:1] + [f"{GW}:5061", "-s", account] + cmd[1:]
        self.proc = sb.popen_in("community", cmd, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def finish(self, timeout):
        out, _ = self.proc.communicate(timeout=timeout)
        errors = "".join(p.read_text() for p in self.dir.glob("*_errors.log"))
        assert self.proc.returncode == 0, f"sipp failed ({self.proc.returncode}):\n{out[-3000:]}\n{errors}"

    def received(self):
        """SIP messages the door station received, in order."""
        log = "".join(p.read_text(errors="replace") for p in self.dir.glob("*_messages.log"))
        parts = re.split(r"^-+ [^\n]*\n(?:UDP|TCP) message (?:received|sent)[^\n]*\n", log, flags=re.M)
        kinds = re.findall(r"^-+ [^\n]*\n(?:UDP|TCP) message (received|sent)", log, flags=re.M)
        return [p.replace("\r\n", "\n").strip("\n").replace("\n", "\r\n") + "\r\n"
                for k, p in zip(kinds, parts[1:]) if k == "received"]


def community_address(sb, ip):
    sb.run_in("community", ["ip", "addr", "add", f"{ip}/16", "dev", "eth0"])


# --- tests ---------------------------------------------------------------------

def test_door_call_answered_by_the_phone_then_hung_up_from_either_side(sandbox, tmp_path):
    d = gateway(sandbox)
    # Two apps logged in with the same account (both keep their heartbeats
    # going): the lower slot is the one that rings.
    low = Phone(sandbox, "GW42_1")
    logged_in(d, low, "GW42_1")
    high = Phone(sandbox, "GW42_1")
    logged_in(d, high, "GW42_1")
    assert low.sid < high.sid
    phone = low
    s = phone.sid

    for scenario, agent, banner in [("door_call_door_hangs_up.xml", ANDROID, "################ Android ################"),
                                    ("door_call_phone_hangs_up.xml", IOS, "################## IOS ##################")]:
        mark = d.mark()
        door = Door(sandbox, scenario, tmp_path)
        d.wait_for_line(rf"^IOT GW send : 100 Trying to {DOOR}$", timeout=10, start=mark)
        invite = phone.expect("INVITE ", timeout=8)
        # The phone's view: gateway 127.0.0.1, door station 127.0.0.2, ports swapped.
        assert invite.startswith("INVITE sip:GW42_1@127.0.0.1:5060 SIP/2.0\r\n"), invite
        assert header(invite, "Via").startswith("SIP/2.0/UDP 127.0.0.2:5061;rport;branch="), invite
        assert header(invite, "From").startswith("<sip:A1001001_3_250_1@127.0.0.2>"), invite
        assert "c=IN IP4 127.0.0.2\r\n" in invite and "m=audio 5004 RTP/AVP 0\r\n" in invite
        assert "64e029" not in invite
        if "profile-level-id" in invite:
            assert "profile-level-id=428014" in invite
        assert body_ok(invite), invite
        assert header(invite, "Call-ID").endswith(f"@{DOOR}"), "the Call-ID crosses unchanged"
        d.wait_for_line(rf"^INVITE Cmd=>\[{s}, A:0, V:99\]$", timeout=5, start=mark)
        d.wait_for_line(r"^Tutk data send ok$", timeout=5, start=mark)

        phone.send(answer(invite, "180 Ringing", agent))
        d.wait_for_line(r"^Mobile Phone GW42_1 answer 180 Ring$", timeout=5, start=mark)
        d.wait_for_line(rf"^delete ch:{s} auto invite cmd$", timeout=5, start=mark)
        resent = sum(l == AUTO_SEND for l in d.lines[mark:])

        phone.send(answer(invite, "200 OK", agent, sdp=True))
        d.wait_for_line(rf"^200OK Cmd=>\[{DOOR}, a:0, v:99\] {'IOS' if agent == IOS else 'Android'} Phone$",
                        timeout=5, start=mark)
        d.wait_for_line(rf"^{re.escape(banner)}$", timeout=5, start=mark)
        d.wait_for_line(r"^Start Thread tutkrxaudiostream$", timeout=5, start=mark)
        ack = phone.expect("ACK ", timeout=10)
        assert header(ack, "Call-ID") == header(invite, "Call-ID")

        if scenario == "door_call_door_hangs_up.xml":
            bye = phone.expect("BYE ", timeout=10)
            d.wait_for_line(rf"^BYE Cmd=>\[{s}\]$", timeout=5, start=mark)
            phone.send(respond_to(bye))
        else:
            phone.send(phone_request("BYE", "A1001001_3_250_1", header(invite, "Call-ID"), 2,
                                     extra=";tag=" + header(invite, "From").split("tag=")[1]))
            d.wait_for_line(rf"^BYE Cmd=>\[{DOOR}\]$", timeout=5, start=mark)
            phone.expect("SIP/2.0 200 OK", timeout=10)
        d.wait_for_line(r"^Exit Thread tutkrxaudiostream$", timeout=5, start=mark)
        door.finish(timeout=40)

        # No INVITE after the phone's 180.
        assert sum(l == AUTO_SEND for l in d.lines[mark:]) == resent
        got = door.received()
        ringing = next(m for m in got if m.startswith("SIP/2.0 180"))
        assert header(ringing, "Call-ID") == header(invite, "Call-ID")
        ok = next(m for m in got if m.startswith("SIP/2.0 200 OK") and "INVITE" in header(m, "CSeq"))
        assert f"m=audio {4100 + 2 * s} RTP/AVP 0 101" in ok, ok
        assert f"m=video {4200 + 2 * s} RTP/AVP 99" in ok, ok
        assert f"c=IN IP4 {GW}" in ok and header(ok, "Contact") == f"<sip:GW42_1@{GW}:5061>", ok
        assert body_ok(ok), ok
    assert high.invites() == []
    assert d.running()


def test_phone_calls_door_stations_by_address_and_device_number(sandbox, tmp_path):
    d = gateway(sandbox)
    phone = Phone(sandbox, "GW42_1")
    logged_in(d, phone, "GW42_1")
    door = Door(sandbox, "door_answers_phone.xml", tmp_path, uas=True, calls=2)
    time.sleep(0.5)  # SIPp binds its port

    for n, to in enumerate(["010010000001", "A1001001_3_250_1"]):
        mark = d.mark()
        callid = f"ph{n}-7Hk2pQ9s@127.0.0.1"
        phone.send(phone_invite(to, callid))
        d.wait_for_line(rf"^INVITE Cmd=>\[{DOOR}, a:0, v:96\]$", timeout=10, start=mark)
        ringing = phone.expect("SIP/2.0 180", timeout=10)
        assert header(ringing, "Call-ID") == callid
        ok = phone.expect("SIP/2.0 200 OK", timeout=10)
        # The device's answer in the phone's view, media switched on for the phone's slot.
        assert "c=IN IP4 127.0.0.2" in ok and body_ok(ok), ok
        d.wait_for_line(rf"^200OK Cmd=>\[{phone.sid}, A:0, V:96\] Android Phone$", timeout=5, start=mark)
        d.wait_for_line(r"^Start Thread tutkrxaudiostream$", timeout=5, start=mark)
        phone.send(phone_request("ACK", to, callid, 102, ";tag=door"))
        phone.send(phone_request("BYE", to, callid, 103, ";tag=door"))
        d.wait_for_line(rf"^BYE Cmd=>\[{DOOR}\]$", timeout=5, start=mark)
        phone.expect("SIP/2.0 200 OK", timeout=10)
        d.wait_for_line(r"^Exit Thread tutkrxaudiostream$", timeout=5, start=mark)
    door.finish(timeout=30)
    got = door.received()
    invites = [m for m in got if m.startswith("INVITE ")]
    assert len(invites) == 2
    for inv in invites:
        # The device sees the gateway, the relay ports of the phone's slot, and the Call-ID as the phone wrote it.
        assert inv.startswith("INVITE sip:") and f"@{GW}:5060 SIP/2.0" in inv.split("\r\n")[0], inv
        assert f"m=audio {4100 + 2 * phone.sid} RTP/AVP 0" in inv and f"c=IN IP4 {GW}" in inv, inv
        assert header(inv, "Contact") == f"<sip:GW42_1@{GW}:5061>", inv
        assert body_ok(inv), inv

    # A device number the RezoZOZ does not know: dropped, nothing sent.
    mark = d.mark()
    phone.send(phone_invite("A1001001_3_250_9", "ph9@127.0.0.1"))
    d.wait_for_line(r"^find list note Error !$", timeout=10, start=mark)
    assert not any(l.startswith("send number") for l in d.lines[mark:])


def test_bad_sip_from_an_app_is_dropped(sandbox, tmp_path):
    d = gateway(sandbox)
    phone = Phone(sandbox, "GW42_1")
    logged_in(d, phone, "GW42_1")
    mark = d.mark()
    door = Door(sandbox, "door_call_door_hangs_up.xml", tmp_path)
    invite = phone.expect("INVITE ", timeout=10)
    bad = [
        b"garbage\x00\xff\xfe" * 10,
        answer(invite, "180 Ringing").encode()[:70],                     # truncated
        answer(invite, "180 Ringing").replace(header(invite, "Call-ID"), "nobody@10.10.0.9").encode(),
        b"SIP/2.0 200 OK\r\n" + b"X" * 1372,                            # 1388 bytes: over the limit
        (answer(invite, "180 Ringing").replace(header(invite, "Call-ID"), "nobody2@10.10.0.9")
         + "Y" * 1400).encode()[:1384],                                 # at the limit, no call
    ]
    for data in bad:
        phone.send_raw(data, reliable=len(data) <= 1384)
    phone.send_raw(b"SIP/2.0 180 Ringing\r\n" + b"Z" * 1367, reliable=False)
    d.wait_for_line(r"^\[TUTK SIP cmd : oversize 1388 bytes\]", timeout=10, start=mark)
    assert sum(l == "find list note Error !" for l in d.lines[mark:]) >= 3
    assert not any(l.startswith("Mobile Phone") for l in d.lines[mark:])
    # The real call goes on undisturbed.
    phone.send(answer(invite, "180 Ringing"))
    phone.send(answer(invite, "200 OK", sdp=True))
    phone.expect("ACK ", timeout=10)
    bye = phone.expect("BYE ", timeout=10)
    phone.send(respond_to(bye))
    door.finish(timeout=40)
    assert d.running()


def test_unanswered_calls_end_busy_and_a_late_app_still_answers(sandbox, tmp_path):
    """Three calls at once, 58 s each: an account whose app never connects, one
    whose app connects 30 s into the ring and answers, and one whose phone
    answers 200 OK without 180."""
    d = gateway(sandbox)
    for ip in ("10.10.0.2", "10.10.0.3"):
        community_address(sandbox, ip)
    bystander = Phone(sandbox, "GW42_2")
    eager = Phone(sandbox, "GW42_4")
    logged_in(d, bystander, "GW42_2")
    logged_in(d, eager, "GW42_4")
    mark = d.mark()
    t0 = time.monotonic()
    nobody = Door(sandbox, "door_call_busy.xml", tmp_path, account="GW42_1", ip=DOOR)
    late_door = Door(sandbox, "door_call_door_hangs_up.xml", tmp_path, account="GW42_3", ip="10.10.0.2")
    no180 = Door(sandbox, "door_call_busy.xml", tmp_path, account="GW42_4", ip="10.10.0.3")
    for ip in (DOOR, "10.10.0.2", "10.10.0.3"):
        d.wait_for_line(rf"^IOT GW send : 100 Trying to {re.escape(ip)}$", timeout=10, start=mark)

    first = eager.expect("INVITE ", timeout=8)
    eager.send(answer(first, "200 OK", sdp=True))

    time.sleep(max(0.0, 30 - (time.monotonic() - t0)))
    late = Phone(sandbox, "GW42_3")
    logged_in(d, late, "GW42_3", start=mark)
    invite = late.expect("INVITE ", timeout=8)
    assert invite.startswith("INVITE sip:GW42_3@127.0.0.1:5060 SIP/2.0\r\n")
    late.send(answer(invite, "180 Ringing"))
    late.send(answer(invite, "200 OK", sdp=True))
    late.expect("ACK ", timeout=10)
    late.send(respond_to(late.expect("BYE ", timeout=10)))
    late_door.finish(timeout=30)

    nobody.finish(timeout=50)
    no180.finish(timeout=20)
    for ip in (DOOR, "10.10.0.3"):
        d.wait_for_line(rf"^send : 486 Busy Here to {re.escape(ip)}$", timeout=1, start=mark)
    assert not any(l == "send : 486 Busy Here to 10.10.0.2" for l in d.lines[mark:])
    # The phone that skipped 180 kept receiving the INVITE every sweep.
    assert len(eager.invites()) >= 20
    assert bystander.invites() == [] and late.invites() == [invite]
    for p in (bystander, eager, late):
        p.quit()


def _busiest_thread(pid, seconds):
    """Seconds, of the next `seconds`, that the daemon's busiest thread spent
    running or ready to run: a thread that spins is near `seconds` however
    loaded the machine is, an idle one near 0."""
    def snap():
        out = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                run, wait = open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[:2]
            except (OSError, ValueError):
                continue  # ended meanwhile
            out[tid] = int(run) + int(wait)
        return out
    before = snap()
    time.sleep(seconds)
    after = snap()
    return max(after[t] - before.get(t, 0) for t in after) / 1e9


def test_phone_vanishing_mid_call_leaves_the_gateway_idle_and_the_next_call_working(sandbox, tmp_path):
    d = gateway(sandbox)
    phone = Phone(sandbox, "GW42_1")
    logged_in(d, phone, "GW42_1")
    s = phone.sid
    mark = d.mark()
    door = Door(sandbox, "door_call_app_drops.xml", tmp_path)
    invite = phone.expect("INVITE ", timeout=10)
    phone.send(answer(invite, "180 Ringing"))
    phone.send(answer(invite, "200 OK", sdp=True))
    d.wait_for_line(r"^Start Thread tutkrxaudiostream$", timeout=5, start=mark)
    phone.expect("ACK ", timeout=10)

    # The phone is gone without a BYE (battery, tunnel, crash): every read of
    # its audio channel now fails until the session is logged out.
    phone.proc.kill()
    phone.proc.wait(5)
    busy = _busiest_thread(d.pid, 3)
    assert busy < 1.5, f"a gateway thread was busy {busy:.2f} s of the 3 s after the phone vanished"
    d.wait_for_line(rf"^Logout channel \[{s}\] device id : \[GW42_1\]$", timeout=30, start=mark)
    d.wait_for_line(r"^Exit Thread tutkrxaudiostream$", timeout=10, start=mark)

    # The resident at the door hangs up: the BYE ends the call at the gateway.
    door.finish(timeout=40)
    d.wait_for_line(rf"^BYE Cmd=>\[{s}\]$", timeout=5, start=mark)

    # Nothing of the dropped call stays: the phone comes back, is rung again,
    # and its answer switches the media on afresh.
    mark = d.mark()
    back = Phone(sandbox, "GW42_1")
    logged_in(d, back, "GW42_1", start=mark)
    door = Door(sandbox, "door_call_door_hangs_up.xml", tmp_path / "again")
    invite = back.expect("INVITE ", timeout=10)
    back.send(answer(invite, "180 Ringing"))
    back.send(answer(invite, "200 OK", sdp=True))
    d.wait_for_line(r"^Start Thread tutkrxaudiostream$", timeout=5, start=mark)
    back.expect("ACK ", timeout=10)
    back.send(respond_to(back.expect("BYE ", timeout=10)))
    door.finish(timeout=40)
    d.wait_for_line(r"^Exit Thread tutkrxaudiostream$", timeout=5, start=mark)
    back.quit()
    assert d.running()
