"""Call media through the gateway with real peers: a door station on the
community network rings an app connected through the relay at home; once the
app answers, the door's RTP audio reaches the app on channel 2 with the
LAN -> phone gain, the app's audio reaches the door with the phone -> LAN
gain (telephone events untouched), and the door's H.264 video reaches the app
on channel 1 renumbered and split to fit the P2P layer.

The expected audio bytes come from a G.711 mu-law model written here, so the
gateway's transcoding is checked against an independent implementation."""
import re
import subprocess

import test_p2p_sessions as p2p

GW = "10.10.0.20"
DOOR = "10.10.0.1"
ACCOUNT = "100200300400"
DOOR_AUDIO = 4000
DOOR_VIDEO = 4002

# --- G.711 mu-law model (14-bit, bias 33, clipping at 8159) -----------------


def ulaw_decode(code):
    u = ~code & 0xFF
    seg = (u >> 4) & 7
    mag = ((((u & 0x0F) << 1) + 33) << seg) - 33
    return -(mag << 2) if u & 0x80 else mag << 2


def ulaw_encode(sample):
    v = sample >> 2
    mask = 0xFF
    if v < 0:
        v, mask = -v, 0x7F
    v = min(v, 8159) + 33
    seg = (v >> 6).bit_length()
    if seg >= 8:
        return 0x7F ^ mask
    return ((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask


def amplified(packet, gain):
    def one(code):
        s = (gain * ulaw_decode(code) + 256) >> 9
        return ulaw_encode(max(-32768, min(32767, s)))
    return packet[:12] + bytes(one(c) for c in packet[12:])


def rtp(pt, seq, payload, marker=False):
    return bytes([0x80, (0x80 if marker else 0) | pt, seq >> 8, seq & 0xFF, 0, 0, 0, 160, 1, 2, 3, 4]) + payload


# --- the door station ---------------------------------------------------------

DOOR_SCRIPT = r"""
import binascii, socket, sys, time
gw, invite, audio_port, video_port, packets = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:]
def bound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("10.10.0.1", port))
    return s
sip, audio, video = bound(5060), bound(4000), bound(4002)
sip.sendto(invite.replace(b"\n", b"\r\n"), (gw, 5061))
sip.settimeout(25)
deadline = time.monotonic() + 25
while time.monotonic() < deadline:
    msg = sip.recv(4096)
    if msg.startswith(b"SIP/2.0 200 OK"):
        print("answered", flush=True)
        break
else:
    sys.exit("no 200 OK")
for p in packets:
    kind, hexdata = p.split(":")
    if kind == "audio":
        audio.sendto(binascii.unhexlify(hexdata), (gw, audio_port))
    else:
        video.sendto(binascii.unhexlify(hexdata), (gw, video_port))
    time.sleep(0.02)
print("sent", flush=True)
audio.settimeout(6)
try:
    while True:
        print("heard", binascii.hexlify(audio.recv(2048)).decode(), flush=True)
except socket.timeout:
    pass
"""


def door_invite(call_id):
    sdp = ("v=0\no=door 1 1 IN IP4 10.10.0.1\ns=call\nc=IN IP4 10.10.0.1\nt=0 0\n"
           f"m=audio {DOOR_AUDIO} RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"
           f"m=video {DOOR_VIDEO} RTP/AVP 96\na=rtpmap:96 H264/90000\n")
    length = len(sdp.replace("\n", "\r\n"))
    return (f"INVITE sip:{ACCOUNT}@{GW}:5061 SIP/2.0\n"
            f"Via: SIP/2.0/UDP {DOOR}:5060;rport;branch=z9hG4bK7\n"
            f"From: <sip:door1@{DOOR}:5060>;tag=11\n"
            f"To: <sip:{ACCOUNT}@{GW}:5061>\n"
            f"Call-ID: {call_id}\n"
            "CSeq: 1 INVITE\n"
            f"Contact: <sip:door1@{DOOR}:5060>\n"
            "Content-Type: application/sdp\n"
            f"Content-Length: {length}\n\n" + sdp)


def phone_answer(invite_text):
    """The app's 200 OK to the INVITE it received, with its own SDP."""
    def header(name):
        m = re.search(rf"^{name}: .*$", invite_text, re.M)
        assert m, f"no {name} in {invite_text!r}"
        return m.group(0).rstrip("\r")
    sdp = ("v=0\r\no=app 2 2 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
           "m=video 5002 RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\n")
    return ("SIP/2.0 200 OK\r\n" + header("Via") + "\r\n" + header("From") + "\r\n" +
            header("To") + ";tag=22\r\n" + header("Call-ID") + "\r\n" + header("CSeq") + "\r\n" +
            f"Contact: <sip:{ACCOUNT}@127.0.0.1:5060>\r\n" +
            "Content-Type: application/sdp\r\n" + f"Content-Length: {len(sdp)}\r\n\r\n" + sdp)


def received(app, ch, count, timeout=10.0):
    out = []
    for _ in range(count):
        m = app.expect(rf"^recvhex {ch} ([0-9a-f]+)$", timeout)
        out.append(bytes.fromhex(m.group(1)))
    return out


class AnsweredCall:
    """A door call answered by an app: the door station process sends the given
    packets once it has the 200 OK, then records the audio it hears."""

    def __init__(self, sb, packets):
        p2p._setup_gateway(sb)
        p2p._start_relay(sb)
        self.daemon = sb.start_daemon()
        self.daemon.wait_for_line(r"^A/V Stream Port bind\(\) success", timeout=20)
        self.daemon.wait_for_line(r"^P2PTunnelServer_Start Success", timeout=30)
        self.app = p2p.App(sb, "--on", "8,2,1")
        self.sid = self.app.sid()
        self.app.say(f"live {ACCOUNT} 1000")
        self.daemon.wait_for_line(rf"^Login channel \[{self.sid}\] device id : \[{ACCOUNT}\]$", timeout=10)
        args = [f"{kind}:{p.hex()}" for kind, p in packets]
        self.door = sb.popen_in("community", ["python3", "-c", DOOR_SCRIPT, GW, door_invite("media-call-1"),
                                              str(4100 + 2 * self.sid), str(4200 + 2 * self.sid), *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        invite = self.app.expect(r"^recvhex 8 ([0-9a-f]+)$", timeout=15)
        invite_text = bytes.fromhex(invite.group(1)).decode()
        assert invite_text.startswith("INVITE ")
        self.app.say("sendhex 8 " + phone_answer(invite_text).encode().hex())
        self.daemon.wait_for_line(r"^################ Android ################$", timeout=10)

    def door_heard(self):
        out, err = self.door.communicate(timeout=30)
        assert self.door.returncode == 0, err
        return [bytes.fromhex(line.split()[1]) for line in out.splitlines() if line.startswith("heard ")]

    def close(self):
        if self.door.poll() is None:
            self.door.kill()
        self.app.quit()


def test_door_call_audio_both_ways_with_the_gains(sandbox):
    speech = [rtp(0, 7 + i, bytes((i * 37 + k * 11) & 0xFF for k in range(160))) for i in range(3)]
    runt = bytes([0x80, 0x00, 0, 9, 1])  # shorter than an RTP header
    call = AnsweredCall(sandbox, [("audio", p) for p in speech + [runt]])
    try:
        # Door -> app: the Android gain (768 by default) on the payload only;
        # a datagram too short for samples passes as it came.
        got = received(call.app, 2, 4)
        assert got == [amplified(p, 768) for p in speech] + [runt]

        # App -> door: the Android phone gain (128 by default), telephone
        # events (payload type 101) byte for byte.
        app_speech = rtp(0, 40, bytes((k * 29) & 0xFF for k in range(160)))
        dtmf = rtp(101, 41, bytes([1, 0x0A, 0, 160]))
        call.app.say("senduhex 2 " + app_speech.hex())
        call.app.say("senduhex 2 " + dtmf.hex())
        assert call.door_heard() == [amplified(app_speech, 128), dtmf]
    finally:
        call.close()


def test_door_call_video_renumbered_and_split_for_the_app(sandbox):
    small = rtp(96, 500, bytes([0x41]) + bytes(range(200)))
    odd = rtp(96, 501, bytes([0x41]) + bytes(range(100)))  # odd length: a padded record in the ring
    big = rtp(96, 502, bytes([0x7C, 0x85]) + bytes(k & 0xFF for k in range(1522)), marker=True)
    call = AnsweredCall(sandbox, [("video", p) for p in (small, odd, big)])
    try:
        v = received(call.app, 1, 4)
        # Whole packets stay whole; the 1536-byte fragment goes as two FU-A
        # packets, start bit in the first, end bit and marker in the second.
        assert [len(p) for p in v] == [len(small), len(odd), 768, len(big) - 768 + 14]
        assert v[0][4:] == small[4:] and v[1][4:] == odd[4:]
        assert all(p[1] & 0x7F == 98 for p in v)  # the payload type the app negotiated
        seqs = [(p[2] << 8) | p[3] for p in v]
        assert seqs == [(seqs[0] + i) & 0xFFFF for i in range(4)]
        assert (v[2][13], v[3][13]) == (0x85, 0x45)
        assert (v[2][1] & 0x80, v[3][1] & 0x80) == (0, 0x80)
        assert v[2][14:] + v[3][14:] == big[14:]
    finally:
        call.close()
