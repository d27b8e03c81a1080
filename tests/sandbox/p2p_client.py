"""The app end of the P2P service's wire protocol (docs/p2p-protocol.md), for
system tests: connect through the relay by UID or straight to the gateway's
LAN port, authenticate, exchange channel packets.

The connection is protected as p2p_secure.py describes: TLS to the relay
checked against the relay CA, TLS to the gateway checked against the pin
store. ca, pins and plain default to the environment the sandbox sets
(P2P_APP_CA, P2P_APP_PINS, P2P_APP_PLAIN=1).

Usable as a module (P2PApp) or as a tiny program run inside a namespace:

    python3 p2p_client.py --lan 10.10.0.20:42800 --user U --password P \
        --send 3:hello --expect 3 --timeout 5 [--uid UID] [--ca F] [--pins F] [--require-pin] [--plain]

which prints "connected SID", "refused CODE", "failed REASON" and one line
"recv CH TEXT" per packet received before the time-out.
"""

import argparse
import re
import socket
import struct
import sys
import time
from pathlib import Path

from p2p_secure import (CertificateRefused, ConnectFailed, KeyChanged, PinStore, connect_transport,  # noqa: F401
                        env_defaults, secure_gateway)

LOGIN, LOGIN_OK, LOGIN_REFUSED, CONNECT, INVITE, ATTACH, CONNECT_FAILED, PAIRED = range(1, 9)
HELLO, WELCOME, REFUSED = 0x10, 0x11, 0x12
RELIABLE, UNRELIABLE = 0x20, 0x21
TUNNEL_OPEN, TUNNEL_OPENED, TUNNEL_DATA, TUNNEL_CLOSE = 0x30, 0x31, 0x32, 0x33
PING, BYE = 0x40, 0x41
TUNNEL_VERSION = 0x03010513


def tunnel_credentials(build_dir):
    """The tunnel user name and password the build was made with."""
    header = Path(build_dir) / "src" / "p2psvc" / "generated" / "p2psvc" / "tunnel_credentials.h"
    text = header.read_text()
    user = re.search(r'kTunnelUser\[\] = "([^"]*)"', text).group(1)
    password = re.search(r'kTunnelPassword\[\] = "([^"]*)"', text).group(1)
    return user, password


def frame(ftype, payload=b"", channel=0):
    return struct.pack("<BBH", ftype, channel, len(payload)) + payload


def auth_data(user, password):
    def field(text):
        raw = text.encode()[:63]
        return raw + b"\0" * (64 - len(raw))
    return field(user) + field(password)


class Refused(Exception):
    def __init__(self, code):
        super().__init__(f"refused {code}")
        self.code = code


_UNSET = object()


class P2PApp:
    """ca: relay CA file; pins: pin store file (None: pins kept in this
    object only); require_pin: refuse a gateway without a pinned key;
    plain: no TLS. Unset ones come from the environment (env_defaults)."""

    def __init__(self, user, password, timeout=10.0, ca=_UNSET, pins=_UNSET, require_pin=False, plain=_UNSET):
        env_ca, env_pins, env_plain = env_defaults()
        self.user = user
        self.password = password
        self.timeout = timeout
        self.ca = env_ca if ca is _UNSET else ca
        self.plain = env_plain if plain is _UNSET else plain
        self.pins = PinStore(env_pins if pins is _UNSET else pins, require_pin)
        self.sock = None  # the byte stream to the gateway (p2p_secure.SecureStream)
        self.sid = None
        self.gateway_uid = None  # the UID in the gateway's certificate (TLS only)
        self._buf = b""

    # -- connecting -------------------------------------------------------

    def connect_lan(self, host, port, uid=None):
        """uid: the gateway must be this one (its certificate names it)."""
        self.sock = connect_transport(host, port, self.timeout, None, plain=True)
        if not self.plain:
            self._secure(uid)
        return self._hello()

    def connect_relay(self, host, port, uid):
        self.sock = connect_transport(host, port, self.timeout, self.ca, self.plain)
        self.sock.sendall(frame(CONNECT, uid.encode()))
        ftype, _, payload = self.read_frame()
        if ftype == CONNECT_FAILED:
            code = struct.unpack("<I", payload[:4])[0]
            raise ConnectFailed(code, payload[4:].decode(errors="replace"))
        if ftype != PAIRED:
            raise ConnectFailed(0, f"unexpected frame {ftype:#x}")
        if not self.plain:
            self._secure(uid)
        return self._hello()

    def _secure(self, uid):
        # What came after PAIRED is already the gateway's TLS.
        early, self._buf = self._buf, b""
        self.sock.sock.settimeout(self.timeout)
        try:
            self.gateway_uid = secure_gateway(self.sock, self.pins, uid, early)
        except KeyChanged:
            self.sock.sock.close()
            self.sock = None
            raise

    def _hello(self):
        data = auth_data(self.user, self.password)
        self.sock.sendall(frame(HELLO, struct.pack("<II", TUNNEL_VERSION, len(data)) + data))
        while True:
            ftype, _, payload = self.read_frame()
            if ftype != PING:
                break
        if ftype == REFUSED:
            raise Refused(struct.unpack("<i", payload)[0])
        if ftype != WELCOME:
            raise ConnectFailed(0, f"unexpected frame {ftype:#x}")
        self.sid = struct.unpack("<iI", payload)[0]
        return self.sid

    # -- frames -----------------------------------------------------------

    def read_frame(self, timeout=None):
        """Next frame as (type, channel, payload); raises socket.timeout or EOFError."""
        self.sock.sock.settimeout(self.timeout if timeout is None else timeout)
        while len(self._buf) < 4:
            self._fill()
        ftype, channel, length = struct.unpack("<BBH", self._buf[:4])
        while len(self._buf) < 4 + length:
            self._fill()
        payload = self._buf[4:4 + length]
        self._buf = self._buf[4 + length:]
        return ftype, channel, payload

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self._buf += chunk

    def send(self, channel, data, reliable=True):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(frame(RELIABLE if reliable else UNRELIABLE, data, channel))

    def ping(self):
        self.sock.sendall(frame(PING))

    def recv(self, timeout=5.0):
        """Next channel packet as (channel, bytes), answering nothing else;
        None on time-out. Raises EOFError when the gateway ends the session."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                ftype, channel, payload = self.read_frame(timeout=left)
            except socket.timeout:
                return None
            if ftype in (RELIABLE, UNRELIABLE):
                return channel, payload
            if ftype == BYE:
                raise EOFError("gateway said BYE")

    def close(self):
        if self.sock:
            try:
                self.sock.sendall(frame(BYE))
            except OSError:
                pass
            self.sock.sock.close()
            self.sock = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lan")
    ap.add_argument("--relay")
    ap.add_argument("--uid")
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--send", action="append", default=[], help="CH:TEXT, reliable")
    ap.add_argument("--timeout", type=float, default=3.0)
    ap.add_argument("--ca", default=_UNSET, help="relay CA file")
    ap.add_argument("--pins", default=_UNSET, help="pin store file")
    ap.add_argument("--require-pin", action="store_true")
    ap.add_argument("--plain", action="store_const", const=True, default=_UNSET)
    args = ap.parse_args()
    app = P2PApp(args.user, args.password, ca=args.ca, pins=args.pins, require_pin=args.require_pin,
                 plain=args.plain)
    try:
        if args.lan:
            host, port = args.lan.rsplit(":", 1)
            sid = app.connect_lan(host, int(port), args.uid)
        else:
            host, port = args.relay.rsplit(":", 1)
            sid = app.connect_relay(host, int(port), args.uid)
    except Refused as e:
        print(f"refused {e.code}", flush=True)
        return 3
    except (KeyChanged, CertificateRefused) as e:
        print(f"failed {e.text}", flush=True)
        print(e.text, file=sys.stderr, flush=True)
        return 2
    except (ConnectFailed, OSError, EOFError) as e:
        print(f"failed {e}", flush=True)
        return 2
    print(f"connected {sid}", flush=True)
    for item in args.send:
        ch, text = item.split(":", 1)
        app.send(int(ch), text)
    deadline = time.monotonic() + args.timeout
    try:
        while time.monotonic() < deadline:
            app.ping()
            got = app.recv(timeout=min(1.0, max(0.01, deadline - time.monotonic())))
            if got:
                print(f"recv {got[0]} {got[1].decode(errors='replace')}", flush=True)
    except EOFError:
        print("closed remote", flush=True)
        return 1
    app.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
