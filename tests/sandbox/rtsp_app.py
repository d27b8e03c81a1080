"""An app's RTSP player for system tests, in two shapes:

* RtspClient speaks RTSP over any byte pipe (a TCP socket to the app client's
  local tunnel port, or a tunnel of TunnelApp) and keeps the interleaved
  frames it receives;
* TunnelApp is the P2P app protocol (p2p_client.P2PApp) with tunnels opened
  by the app itself, channel packets gathered by channel, and heartbeats on
  channel 3, so that many players can run in one program.

Run as a program it plays one camera through the gateway for a while and
prints what it saw:

    python3 rtsp_app.py --relay 192.168.1.1:42801 --uid UID --user U --password P \
        --camera 10.10.0.50:8554/live [--udp] [--seconds 5] [--ca F] [--pins F] [--plain]
"""

import argparse
import hashlib
import re
import socket
import struct
import sys
import threading
import time
from collections import defaultdict

from p2p_client import (BYE, PING, RELIABLE, TUNNEL_CLOSE, TUNNEL_DATA, TUNNEL_OPEN, TUNNEL_OPENED, UNRELIABLE,
                        P2PApp, frame)

TUNNEL_URL_PREFIX = "rtsp://127.0.0.1:54792/"
LOCAL_URL_PREFIX = "rtsp://127.0.0.1:54784/"
RTSP_BASE_PORT = 54784


class SocketPipe:
    def __init__(self, host, port, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    def send(self, data):
        self.sock.sendall(data)

    def recv(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return b""
        if not data:
            raise EOFError("closed")
        return data

    def close(self):
        self.sock.close()


class RtspClient:
    """A small RTSP client: one request at a time, replies parsed by
    Content-Length, interleaved frames counted per channel."""

    def __init__(self, pipe, url, user=None, password=None):
        self.pipe = pipe
        self.url = url
        self.user = user
        self.password = password
        self.cseq = 0
        self.session = None
        self.buf = b""
        self.frames = defaultdict(int)
        self.frame_bytes = 0
        self.first_frame_at = None
        self.digest = None

    def _auth_header(self, method, uri):
        if not self.digest:
            return ""
        realm, nonce = self.digest
        ha1 = hashlib.md5(f"{self.user}:{realm}:{self.password}".encode()).hexdigest()
        ha2 = hashlib.md5(f"{method}:{uri}".encode()).hexdigest()
        resp = hashlib.md5(f"{ha1}:{nonce}:{ha2}".encode()).hexdigest()
        return (f'Authorization: Digest username="{self.user}", realm="{realm}", nonce="{nonce}", '
                f'uri="{uri}", response="{resp}"\r\n')

    def request(self, method, uri=None, headers="", timeout=10.0):
        uri = uri or self.url
        for _ in range(2):
            self.cseq += 1
            text = f"{method} {uri} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{headers}"
            if self.session and "Session:" not in headers:
                text += f"Session: {self.session}\r\n"
            text += self._auth_header(method, uri) + "User-Agent: rtsp_app\r\n\r\n"
            self.pipe.send(text.encode())
            reply = self.reply(timeout)
            if reply is None:
                return None
            if " 401 " in reply.split("\r\n", 1)[0] and self.user and not self.digest:
                m = re.search(r'realm="([^"]*)".*nonce="([^"]*)"', reply)
                if m:
                    self.digest = (m.group(1), m.group(2))
                    continue
            break
        m = re.search(r"^Session: *([^;\r]+)", reply, re.M)
        if m:
            self.session = m.group(1)
        return reply

    def _take_frames(self):
        while len(self.buf) >= 4 and self.buf[0:1] == b"$":
            length = struct.unpack(">H", self.buf[2:4])[0]
            if len(self.buf) < 4 + length:
                return
            self.frames[self.buf[1]] += 1
            self.frame_bytes += 4 + length
            if self.first_frame_at is None:
                self.first_frame_at = time.monotonic()
            self.buf = self.buf[4 + length:]

    def reply(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            self._take_frames()
            if self.buf.startswith(b"RTSP/"):
                end = self.buf.find(b"\r\n\r\n")
                if end >= 0:
                    head = self.buf[:end].decode(errors="replace")
                    m = re.search(r"^Content-Length: *(\d+)", head, re.M | re.I)
                    total = end + 4 + (int(m.group(1)) if m else 0)
                    if len(self.buf) >= total:
                        text = self.buf[:total].decode(errors="replace")
                        self.buf = self.buf[total:]
                        return text
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.buf += self.pipe.recv(min(left, 1.0))

    def pump(self, seconds):
        """Takes interleaved frames for a while."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self.buf += self.pipe.recv(min(0.5, max(0.01, deadline - time.monotonic())))
            except EOFError:
                return False
            self._take_frames()
        return True

    def play(self, udp=False, client_ports=(5000, 5002)):
        """OPTIONS .. PLAY; returns the replies by method."""
        out = {"OPTIONS": self.request("OPTIONS")}
        desc = self.request("DESCRIBE", headers="Accept: application/sdp\r\n")
        out["DESCRIBE"] = desc
        if desc is None or " 200 " not in desc.split("\r\n", 1)[0]:
            return out
        base = re.search(r"^Content-Base: *(\S+)", desc, re.M)
        base = base.group(1) if base else self.url + "/"
        controls = re.findall(r"^a=control:(\S+)", desc.split("\r\n\r\n", 1)[1], re.M)
        controls = [c for c in controls if c != "*"]
        for i, control in enumerate(controls):
            uri = control if control.startswith("rtsp://") else base + control
            if udp:
                p = client_ports[i % 2]
                transport = f"RTP/AVP;unicast;client_port={p}-{p + 1}"
            else:
                transport = f"RTP/AVP/TCP;unicast;interleaved={2 * i}-{2 * i + 1}"
            out[f"SETUP{i}"] = self.request("SETUP", uri, headers=f"Transport: {transport}\r\n")
        out["PLAY"] = self.request("PLAY", base, headers="Range: npt=0.000-\r\n")
        self.base = base
        return out

    def teardown(self):
        return self.request("TEARDOWN", getattr(self, "base", self.url))


class TunnelApp(P2PApp):
    """The app protocol with a reader thread: channel packets by channel,
    tunnel bytes by tunnel id, pings and heartbeats sent on a timer."""

    def __init__(self, user, password, timeout=10.0, **security):
        super().__init__(user, password, timeout, **security)
        self.packets = defaultdict(list)
        self.tunnel_rx = defaultdict(bytearray)
        self.tunnel_state = {}
        self.tunnel_reason = {}  # tunnel id -> the gateway's TUNNEL_CLOSE reason code, if it gave one
        self.cond = threading.Condition()
        self.closed = False
        self.heartbeat = None
        self._send_lock = threading.Lock()
        self._reading = threading.Event()
        self._reading.set()

    def start(self, heartbeat=None):
        self.heartbeat = heartbeat
        self.sock.sock.settimeout(None)
        threading.Thread(target=self._reader, daemon=True).start()
        threading.Thread(target=self._ticker, daemon=True).start()

    def _raw(self, data):
        with self._send_lock:
            sock = self.sock  # close() may take it from another thread
            if sock is None:
                raise ConnectionError("the app has closed the session")
            sock.sendall(data)

    def _reader(self):
        try:
            while True:
                self._reading.wait()
                ftype, ch, payload = self.read_frame(timeout=1e9)
                with self.cond:
                    if ftype in (RELIABLE, UNRELIABLE):
                        self.packets[ch].append(payload)
                    elif ftype == TUNNEL_DATA:
                        self.tunnel_rx[ch] += payload
                    elif ftype == TUNNEL_OPENED:
                        self.tunnel_state[ch] = "open"
                    elif ftype == TUNNEL_CLOSE:
                        self.tunnel_state[ch] = "closed"
                        if len(payload) == 4:
                            self.tunnel_reason[ch] = struct.unpack("<I", payload)[0]
                    elif ftype == BYE:
                        self.closed = True
                    self.cond.notify_all()
        except (OSError, EOFError, struct.error, AttributeError):  # AttributeError: close() took the socket
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def _ticker(self):
        while not self.closed and self.sock is not None:
            try:
                self._raw(frame(PING))
                if self.heartbeat:
                    self._raw(frame(RELIABLE, self.heartbeat.encode(), 3))
            except OSError:
                return
            time.sleep(1.0)

    def send(self, channel, data, reliable=True):
        if isinstance(data, str):
            data = data.encode()
        self._raw(frame(RELIABLE if reliable else UNRELIABLE, data, channel))

    def hold_reading(self, held=True):
        """Stops (or starts again) taking what the gateway sends, as a phone
        on a stalled network would; what the app sends still goes out."""
        if held:
            self._reading.clear()
        else:
            self._reading.set()

    def wait_packet(self, channel, pattern=None, timeout=10.0):
        """First packet on channel (matching the bytes regex); removes it."""
        rx = re.compile(pattern) if pattern else None
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, p in enumerate(self.packets[channel]):
                    if rx is None or rx.search(p):
                        return self.packets[channel].pop(i)
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self.cond.wait(left)

    def count(self, channel):
        with self.cond:
            return len(self.packets[channel])

    def open_tunnel(self, tid, port, timeout=10.0):
        self._raw(frame(TUNNEL_OPEN, struct.pack("<H", port), tid))
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.tunnel_state.get(tid) is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return self.tunnel_state[tid] == "open"

    def close_tunnel(self, tid):
        self._raw(frame(TUNNEL_CLOSE, b"", tid))

    def pipe(self, tid):
        return _TunnelPipe(self, tid)

    def close(self):
        self.closed = True
        super().close()
        self._reading.set()  # a held reader ends too


class _TunnelPipe:
    def __init__(self, app, tid):
        self.app = app
        self.tid = tid

    def send(self, data):
        for i in range(0, len(data), 16384):
            self.app._raw(frame(TUNNEL_DATA, data[i:i + 16384], self.tid))

    def recv(self, timeout):
        deadline = time.monotonic() + timeout
        with self.app.cond:
            while True:
                rx = self.app.tunnel_rx[self.tid]
                if rx:
                    data = bytes(rx)
                    rx.clear()
                    return data
                if self.app.tunnel_state.get(self.tid) == "closed" or self.app.closed:
                    raise EOFError("tunnel closed")
                left = deadline - time.monotonic()
                if left <= 0:
                    return b""
                self.app.cond.wait(left)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True)
    ap.add_argument("--uid", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--camera", required=True, help="ADDR[:PORT]/PATH")
    ap.add_argument("--udp", action="store_true")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--ca", help="relay CA file")
    ap.add_argument("--pins", help="pin store file")
    ap.add_argument("--require-pin", action="store_true")
    ap.add_argument("--plain", action="store_true")
    args = ap.parse_args()
    security = {k: v for k, v in (("ca", args.ca), ("pins", args.pins), ("plain", args.plain or None)) if v}
    app = TunnelApp(args.user, args.password, require_pin=args.require_pin, **security)
    host, port = args.relay.rsplit(":", 1)
    sid = app.connect_relay(host, int(port), args.uid)
    app.start(heartbeat=f"rtspapp{sid}")
    print(f"connected {sid}", flush=True)
    if not app.open_tunnel(1, RTSP_BASE_PORT + sid):
        print("tunnel refused", flush=True)
        return 2
    client = RtspClient(app.pipe(1), TUNNEL_URL_PREFIX + args.camera)
    replies = client.play(udp=args.udp)
    for k, v in replies.items():
        print(f"{k}: {(v or 'no reply').splitlines()[0]}", flush=True)
    client.pump(args.seconds)
    print(f"frames {dict(client.frames)} channel1 {app.count(1)} channel2 {app.count(2)}", flush=True)
    client.teardown()
    app.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
