"""The app's protection of a P2P connection, for the Python app clients:
TLS to the relay (certificate chain checked against the relay CA and the
host dialled), TLS to the gateway end to end (its Ed25519 device key checked
against the app's pin store), both as memory-BIO layers over one blocking
socket so that a reader thread and writer threads can share them.

Pin store: a text file, one line per gateway key, the relay registry's format
"UID ed25519 BASE64-KEY [note]"; '#' starts a comment.
"""

import base64
import datetime
import os
import socket
import ssl
import threading

# SubjectPublicKeyInfo of an Ed25519 key: this prefix, then the 32 key bytes.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")
CN_OID = bytes.fromhex("0603550403")


def env_defaults():
    """ca, pins, plain as the environment gives them (the sandbox sets these)."""
    return (os.environ.get("P2P_APP_CA") or None, os.environ.get("P2P_APP_PINS") or None,
            os.environ.get("P2P_APP_PLAIN", "") == "1")


class KeyChanged(Exception):
    """The gateway is not the one the pin store knows under that UID."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


class ConnectFailed(Exception):
    def __init__(self, code, text):
        super().__init__(f"connect failed {code}: {text}")
        self.code = code
        self.text = text


class CertificateRefused(ConnectFailed):
    """The relay's certificate did not pass the check (or there was no CA to check it with)."""

    def __init__(self, text):
        super().__init__(0, text)


def device_key_of(der):
    """(raw Ed25519 key, CN) of a DER certificate; key None when it has none."""
    i = der.find(ED25519_SPKI_PREFIX)
    key = der[i + len(ED25519_SPKI_PREFIX):i + len(ED25519_SPKI_PREFIX) + 32] if i >= 0 else None
    if key is not None and len(key) != 32:
        key = None
    cn = None
    # The subject comes right before the key (the issuer before it): the last
    # CN ahead of the key is the subject's.
    j = der.rfind(CN_OID, 0, i if i >= 0 else len(der))
    if j >= 0 and j + len(CN_OID) + 2 <= len(der):
        n = der[j + len(CN_OID) + 1]
        start = j + len(CN_OID) + 2
        if n < 0x80 and start + n <= len(der):
            cn = der[start:start + n].decode(errors="replace")
    return key, cn


def _valid_uid(uid):
    return len(uid) == 20 and all(c.isdigit() or ("A" <= c <= "Z") for c in uid)


class PinStore:
    """The app's pinned gateway keys; path None keeps them in this process only."""

    _lock = threading.Lock()

    def __init__(self, path=None, require_pin=False):
        self.path = path
        self.require_pin = require_pin
        self._memory = []

    def _lines(self):
        if self.path is None:
            return list(self._memory)
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def keys(self, uid):
        out = []
        for line in self._lines():
            words = line.split("#", 1)[0].split()
            if len(words) >= 3 and words[0] == uid and words[1] == "ed25519":
                try:
                    key = base64.b64decode(words[2], validate=True)
                except ValueError:
                    continue
                if len(key) == 32:
                    out.append(key)
        return out

    def check(self, uid, key):
        """Accepts key for uid (pinning it on first use) or raises KeyChanged."""
        where = self.path or "the app's pin store"
        offered = base64.b64encode(key).decode()
        with self._lock:
            pinned = self.keys(uid)
            if key in pinned:
                return
            if pinned:
                expected = " or ".join(base64.b64encode(k).decode() for k in pinned)
                raise KeyChanged(f"gateway {uid} key changed: expected {expected}, offered {offered}; "
                                 f"if the gateway was re-provisioned, remove its line from {where}")
            if self.require_pin:
                raise KeyChanged(f"gateway {uid} has no pinned key in {where} (offered {offered})")
            line = f"{uid} ed25519 {offered} first seen {datetime.date.today().isoformat()}"
            if self.path is None:
                self._memory.append(line)
                return
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
            try:
                if os.fstat(fd).st_size > 0:
                    with open(self.path, "rb") as f:
                        f.seek(-1, os.SEEK_END)
                        if f.read(1) != b"\n":
                            line = "\n" + line
                os.write(fd, (line + "\n").encode())
            finally:
                os.close(fd)


def _tls13_client(cafile=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    if cafile is None:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    else:
        ctx.load_verify_locations(cafile=cafile)
    return ctx


class _Layer:
    def __init__(self, ctx, server_hostname=None):
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=False, server_hostname=server_hostname)


class SecureStream:
    """A byte stream over a connected socket through zero, one or two TLS
    layers (outermost first). Ciphertext goes out in the order it was made:
    callers that send take send_lock, then the TLS objects are used under
    tls_lock; a blocking recv or send never holds tls_lock."""

    def __init__(self, sock):
        self.sock = sock
        self.layers = []
        self.send_lock = threading.RLock()
        self.tls_lock = threading.Lock()

    @property
    def plain(self):
        return not self.layers

    def _down(self, data, upto):
        """Plaintext of layer upto (None: innermost) to ciphertext for the socket."""
        layers = self.layers if upto is None else self.layers[:upto]
        for layer in reversed(layers):
            view = memoryview(data)
            while view:
                view = view[layer.obj.write(view):]
            data = layer.out.read()
        return data

    def _up(self, raw, upto):
        """Ciphertext from the socket to plaintext of layer upto (None: innermost)."""
        layers = self.layers if upto is None else self.layers[:upto]
        data = raw
        for layer in layers:
            if data:
                layer.inc.write(data)
            chunks = []
            while True:
                try:
                    chunk = layer.obj.read(65536)
                except ssl.SSLWantReadError:
                    break
                except ssl.SSLZeroReturnError:
                    raise EOFError("connection closed") from None
                if not chunk:
                    raise EOFError("connection closed")
                chunks.append(chunk)
            data = b"".join(chunks)
        return data

    def _pending_out(self):
        return self._down(b"", None)

    def sendall(self, data):
        with self.send_lock:
            if self.layers:
                with self.tls_lock:
                    data = self._down(data, None)
            if data:
                self.sock.sendall(data)

    def recv(self, n=65536):
        """Some plaintext; b"" at the end of the stream."""
        if self.layers:
            # A hand-shake may have left records behind that are already here.
            with self.tls_lock:
                try:
                    data = self._up(b"", None)
                except EOFError:
                    return b""
            if data:
                return data
        while True:
            raw = self.sock.recv(n)
            if not self.layers:
                return raw
            if not raw:
                return b""
            with self.tls_lock:
                try:
                    data = self._up(raw, None)
                except EOFError:
                    return b""
                answer = any(layer.out.pending for layer in self.layers)
            if answer:
                self._flush_replies()
            if data:
                return data

    def _flush_replies(self):
        # Reading made a TLS layer answer (an alert, a key update); rare, and
        # only then does the reader wait for the send lock.
        with self.send_lock:
            with self.tls_lock:
                out = self._pending_out()
            if out:
                self.sock.sendall(out)

    def add_layer(self, ctx, server_hostname=None, early=b""):
        """Runs a TLS hand-shake as client over the present layers and keeps
        it as the new innermost layer. early: bytes of the new layer that
        arrived with the last plaintext of the layers below."""
        layer = _Layer(ctx, server_hostname)
        below = len(self.layers)
        if early:
            layer.inc.write(early)
        while True:
            try:
                layer.obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            out = layer.out.read()
            if out:
                self.sock.sendall(self._down(out, below))
            if done:
                break
            raw = self.sock.recv(65536)
            if not raw:
                raise EOFError("connection closed during the TLS hand-shake")
            layer.inc.write(self._up(raw, below))
        self.layers.append(layer)
        return layer.obj


def connect_transport(host, port, timeout, ca, plain):
    """TCP to the relay, with its certificate checked unless plain."""
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    stream = SecureStream(sock)
    if plain:
        return stream
    if ca is None:
        sock.close()
        raise CertificateRefused("no relay CA given (--ca)")
    try:
        stream.add_layer(_tls13_client(ca), server_hostname=host)
    except ssl.SSLCertVerificationError as e:
        sock.close()
        raise CertificateRefused(f"relay certificate refused: {e.verify_message or e}") from None
    except (ssl.SSLError, OSError, EOFError):
        sock.close()
        raise
    return stream


def secure_gateway(stream, pins, uid=None, early=b""):
    """End-to-end TLS with the gateway over stream; checks its key against
    pins (under uid, or the certificate's CN when uid is None) and returns
    the gateway's UID."""
    obj = stream.add_layer(_tls13_client(), early=early)
    der = obj.getpeercert(binary_form=True) or b""
    key, cn = device_key_of(der)
    if key is None or cn is None or not _valid_uid(cn):
        raise KeyChanged("the gateway offered no device key")
    if uid is not None and cn != uid:
        raise KeyChanged(f"the gateway is {cn}, not {uid}")
    pins.check(cn, key)
    return cn
