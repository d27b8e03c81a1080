"""The IoT manager of the simulated board, and the small TCP peers around it.

    iotm_emulator.py serve [--iotm-ip IP] [--record NAME=HOST:PORT ...] [--log FILE]

runs in the gateway's network and IPC namespaces and plays the IoT manager:

* listens on IotMIP:54545 for the apps' channel-4 packets that HUB_core
  passes on (frames: int32 command, 24-byte name, payload) and on
  127.0.0.1:53520 for the pairing writes;
* reads the gateway's notices (types 4 and 5) from message queue 0x6388;
* --record NAME=HOST:PORT adds a stand-in that records every connection's
  bytes (the robot push server, the MQTT proxy, the LAN devices).

Everything it receives is one JSON line on standard output (and in the log):
{"event": "frame"|"pairing"|"notice"|"recorded"|"answer", ...}. Lines on
standard input make it act, one JSON object each:

    {"op": "queue", "type": 1, "text": "{...}"}        a record on 0x6388
    {"op": "frame", "command": 2, "name": "...", "payload": "...",
     "split": [10], "answer": 32}                      a frame to TCP 54544

A frame is written on one connection kept open to the gateway's port 54544;
"split" cuts its bytes into pieces written separately (the gateway must
put them together), "join": true writes it together with the next frame, and
"answer" is the number of answer bytes to wait for (printed as hex).

    iotm_emulator.py send [--gateway IP] COMMAND NAME [PAYLOAD]
    iotm_emulator.py queue TYPE TEXT

do one of these from the command line (cli.py uses them).
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

import sysv_ipc

QUEUE_KEY = 0x6388
TEXT_SIZE = 2048
RECORD_SIZE = 2056
FRAME_PORT = 54544
APP_PORT = 54545
PAIRING_PORT = 53520

_out_lock = threading.Lock()
_log = None


def emit(entry):
    entry["t"] = round(time.time(), 3)
    line = json.dumps(entry)
    with _out_lock:
        print(line, flush=True)
        if _log:
            _log.write(line + "\n")
            _log.flush()


def frame_bytes(command, name, payload=b""):
    if isinstance(name, str):
        name = name.encode()
    if isinstance(payload, str):
        payload = payload.encode()
    return struct.pack("<i", command) + name[:24].ljust(24, b"\0") + payload


def queue_record(q, rtype, text):
    data = text.encode()[:TEXT_SIZE - 1]
    body = data.ljust(TEXT_SIZE, b"\0") + struct.pack("<i", int(time.time())) + b"\0" * 4
    q.send(body, block=False, type=rtype)


def serve_tcp(host, port, on_connection):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, port))
    srv.listen(16)

    def loop():
        while True:
            conn, peer = srv.accept()
            threading.Thread(target=on_connection, args=(conn, peer), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def read_all(conn, limit=1 << 20):
    chunks = []
    conn.settimeout(10)
    try:
        while sum(map(len, chunks)) < limit:
            b = conn.recv(65536)
            if not b:
                break
            chunks.append(b)
    except OSError:
        pass
    conn.close()
    return b"".join(chunks)


def on_app_frame(conn, peer):
    data = read_all(conn)
    if len(data) < 28:
        emit({"event": "frame", "short": data.hex()})
        return
    command = struct.unpack("<i", data[:4])[0]
    name = data[4:28].split(b"\0", 1)[0].decode("utf-8", "replace")
    emit({"event": "frame", "command": command, "name": name, "name_hex": data[4:28].hex(),
          "payload": data[28:].decode("utf-8", "replace"), "length": len(data)})


def on_pairing(conn, peer):
    emit({"event": "pairing", "text": read_all(conn).decode("utf-8", "replace")})


def recorder(name):
    def on_connection(conn, peer):
        data = read_all(conn)
        emit({"event": "recorded", "peer": name, "text": data.decode("utf-8", "replace"), "hex": data.hex()})
    return on_connection


def read_notices(q, rtype):
    while True:
        try:
            raw, _ = q.receive(type=rtype)
        except sysv_ipc.Error:
            time.sleep(0.1)
            continue
        text = raw[:TEXT_SIZE].split(b"\0", 1)[0].decode("utf-8", "replace")
        stamp = struct.unpack("<i", raw[TEXT_SIZE:TEXT_SIZE + 4])[0] if len(raw) >= TEXT_SIZE + 4 else None
        emit({"event": "notice", "type": rtype, "text": text, "time": stamp, "size": len(raw)})


class FrameLink:
    """The IoT manager's connection to the gateway's port 54544."""

    def __init__(self, gateway):
        self.gateway = gateway
        self.sock = None
        self.pending = b""

    def connect(self):
        if self.sock is None:
            self.sock = socket.create_connection((self.gateway, FRAME_PORT), timeout=10)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, data, split=(), join=False, answer=0):
        self.connect()
        data = self.pending + data
        self.pending = b""
        if join:
            self.pending = data
            return
        cuts = [0] + [c for c in split if 0 < c < len(data)] + [len(data)]
        for a, b in zip(cuts, cuts[1:]):
            self.sock.sendall(data[a:b])
            if b != len(data):
                time.sleep(0.3)  # the piece arrives as a read of its own
        got = b""
        self.sock.settimeout(10)
        try:
            while len(got) < answer:
                b = self.sock.recv(answer - len(got))
                if not b:
                    break
                got += b
        except OSError:
            pass
        emit({"event": "answer", "hex": got.hex()})


def serve(args):
    global _log
    if args.log:
        _log = open(args.log, "a")
    q = None
    if not args.only_record:
        q = sysv_ipc.MessageQueue(QUEUE_KEY, sysv_ipc.IPC_CREAT, mode=0o600, max_message_size=RECORD_SIZE)
        serve_tcp(args.iotm_ip, APP_PORT, on_app_frame)
        serve_tcp("127.0.0.1", PAIRING_PORT, on_pairing)
        for rtype in (4, 5):
            threading.Thread(target=read_notices, args=(q, rtype), daemon=True).start()
    for spec in args.record:
        name, addr = spec.split("=", 1)
        host, port = addr.rsplit(":", 1)
        serve_tcp(host, int(port), recorder(name))
    link = FrameLink(args.gateway)
    emit({"event": "ready"})
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            op = json.loads(line)
            if op["op"] == "queue":
                queue_record(q, int(op["type"]), op["text"])
                emit({"event": "queued", "type": op["type"]})
            elif op["op"] == "frame":
                payload = bytes.fromhex(op["payload_hex"]) if "payload_hex" in op else op.get("payload", "")
                name = bytes.fromhex(op["name_hex"]) if "name_hex" in op else op.get("name", "")
                raw = bytes.fromhex(op["raw_hex"]) if "raw_hex" in op else frame_bytes(op["command"], name, payload)
                link.send(raw, op.get("split", ()), op.get("join", False), op.get("answer", 0))
        except (ValueError, KeyError, OSError) as e:
            emit({"event": "error", "what": str(e)})
    if args.stay:
        while True:
            time.sleep(3600)


def send_frame(args):
    link = FrameLink(args.gateway)
    answer = 32 if args.command == 0 else 28 if args.command == 1 else 0
    payload = args.payload.replace("\\n", "\n")
    link.send(frame_bytes(args.command, args.name, payload), answer=answer)


def send_queue(args):
    q = sysv_ipc.MessageQueue(QUEUE_KEY, max_message_size=RECORD_SIZE)
    queue_record(q, args.type, args.text)
    print(f"queued a type-{args.type} record", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--iotm-ip", default="127.0.0.1")
    s.add_argument("--gateway", default="127.0.0.1")
    s.add_argument("--record", action="append", default=[])
    s.add_argument("--log")
    s.add_argument("--stay", action="store_true", help="keep serving after the end of input")
    s.add_argument("--only-record", action="store_true",
                   help="only the --record stand-ins (for a peer namespace: no queue, no IoT manager ports)")
    f = sub.add_parser("send")
    f.add_argument("--gateway", default="127.0.0.1")
    f.add_argument("command", type=int)
    f.add_argument("name")
    f.add_argument("payload", nargs="?", default="")
    qp = sub.add_parser("queue")
    qp.add_argument("type", type=int, choices=[1, 2, 3])
    qp.add_argument("text")
    args = ap.parse_args()
    try:
        if args.cmd == "serve":
            return serve(args)
        if args.cmd == "send":
            return send_frame(args)
        return send_queue(args)
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
