"""RezoZOZ emulator: the building's local management server as the gateway
sees it on TCP port 61696.

One JSON request per connection (no terminator), one JSON reply, then the
connection is closed. "execSQL" runs its statement for real on an SQLite
database holding the tables and columns the gateway's statements name;
"getDevices", "getPhones", "regPhone" and "unRegPhone" are answered from the
same tables. Replies are {"success":true,"data":[row, ...]} with every value a
JSON string, or {"success":false, ...} when the statement fails.

Run it in a peer namespace of the sandbox (see RezoZozServer below) or by hand:

    python3 rezozoz.py --bind 192.168.1.2 --seed fixtures/rezozoz_seed.sql

--mode garbage|huge|silent makes it misbehave for robustness tests; --mode
twoobjects answers with a status object before the real reply, as some
servers do. Every
request is appended to --log as one JSON line {"request": ..., "reply": ...}.

With --command-port (53760) it also takes the gateway's texts on the
RezoZOZ's command port: "regIOTDevice"/"unregIOTDevice" and the gateway's own
reports. They are answered with nothing and logged as {"command": ...}.
"""

import argparse
import json
import socket
import socketserver
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_SEED = HERE / "fixtures" / "rezozoz_seed.sql"
PORT = 61696

SCHEMA = """
CREATE TABLE IF NOT EXISTS system_device_tree (
    Ident INTEGER PRIMARY KEY AUTOINCREMENT,
    ID TEXT, SubID TEXT, Code TEXT, SubCode TEXT, IP TEXT, NickName TEXT, ContactList TEXT);
CREATE TABLE IF NOT EXISTS iot_system_device_tree (
    Ident INTEGER PRIMARY KEY AUTOINCREMENT,
    ID TEXT, Code TEXT, SubCode TEXT, SN TEXT, IpTableNote TEXT, FCM TEXT, NickName TEXT, State TEXT);
CREATE TABLE IF NOT EXISTS system_setting (Name TEXT PRIMARY KEY, Value TEXT);
CREATE TABLE IF NOT EXISTS system_device_alarm_log (
    Ident INTEGER PRIMARY KEY AUTOINCREMENT,
    Code TEXT, SubCode TEXT, ID TEXT, SubID TEXT, AlarmNo TEXT, AlarmDateTime TEXT);
CREATE TABLE IF NOT EXISTS iot_device_log (
    Ident INTEGER PRIMARY KEY AUTOINCREMENT,
    CellPhoneID TEXT, Type TEXT, Attr TEXT, Action TEXT, Name TEXT, SN TEXT);
CREATE TABLE IF NOT EXISTS system_device_ehome_log (
    Ident INTEGER PRIMARY KEY AUTOINCREMENT, CellPhoneID TEXT, SceneName TEXT);
CREATE TABLE IF NOT EXISTS system_device_lock_log (
    Ident INTEGER PRIMARY KEY AUTOINCREMENT,
    CellPhoneID TEXT, LockType TEXT, LockAction TEXT, LockName TEXT);
"""

PHONE_COLUMNS = ("ID", "Code", "SubCode", "SN", "IpTableNote", "FCM", "NickName", "State")


def as_text(value):
    return "" if value is None else str(value)


class Database:
    def __init__(self, path, seeds=()):
        self.conn = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.lock = threading.Lock()
        self.conn.executescript(SCHEMA)
        for seed in seeds:
            if seed:
                self.conn.executescript(Path(seed).read_text())

    def query(self, sql, params=()):
        with self.lock:
            cur = self.conn.execute(sql, params)
            if cur.description is None:
                return []
            names = [d[0] for d in cur.description]
            return [{n: as_text(v) for n, v in zip(names, row)} for row in cur.fetchall()]

    def handle(self, request):
        """Reply object for one request object."""
        action = request.get("action") if isinstance(request, dict) else None
        data = request.get("data") if isinstance(request, dict) else None
        try:
            if action == "execSQL":
                if not isinstance(data, str):
                    return {"success": False, "message": "data must be an SQL statement"}
                return {"success": True, "data": self.query(data)}
            if action == "getDevices":
                return {"success": True, "data": self.query(
                    "SELECT ID, SubID, Code, SubCode, IP, NickName FROM system_device_tree ORDER BY Ident")}
            if action == "getPhones":
                return {"success": True, "data": self.query(
                    "SELECT ID, SubCode, SN, IpTableNote, FCM, NickName, State FROM iot_system_device_tree "
                    "WHERE Code='300' ORDER BY Ident")}
            if action == "regPhone":
                row = data if isinstance(data, dict) else {}
                cols = [c for c in PHONE_COLUMNS if c in row and c != "Code"]
                if "ID" not in cols:
                    return {"success": False, "message": "regPhone needs an ID"}
                self.query("DELETE FROM iot_system_device_tree WHERE Code='300' AND ID=?", (as_text(row["ID"]),))
                self.query(
                    f"INSERT INTO iot_system_device_tree (Code, {', '.join(cols)}) "
                    f"VALUES ('300', {', '.join('?' for _ in cols)})",
                    tuple(as_text(row[c]) for c in cols))
                return {"success": True, "data": []}
            if action == "unRegPhone":
                ident = data.get("ID") if isinstance(data, dict) else data
                self.query("DELETE FROM iot_system_device_tree WHERE Code='300' AND ID=?", (as_text(ident),))
                return {"success": True, "data": []}
        except sqlite3.Error as e:
            return {"success": False, "message": str(e)}
        return {"success": False, "message": f"unknown action {action!r}"}


def read_request(sock, idle=1.0, limit=65536):
    """Bytes of one request: until they parse as JSON, the peer stops sending
    for `idle` seconds, or closes."""
    sock.settimeout(idle)
    buf = b""
    while len(buf) < limit:
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
        try:
            json.loads(buf.decode("utf-8", "replace"))
            break
        except ValueError:
            continue
    return buf


def make_handler(db, mode, log_path):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            raw = read_request(self.request)
            text = raw.decode("utf-8", "replace")
            try:
                request = json.loads(text)
            except ValueError:
                request = None
            if mode == "silent":
                time.sleep(3)
                reply = b""
            elif mode == "garbage":
                reply = b"\x00\xffnot json at all }{"
            elif mode == "huge":
                rows = [{"IP": "10.10.0.%d" % (i % 250), "Pad": "x" * 100} for i in range(2000)]
                reply = json.dumps({"success": True, "data": rows}).encode()
            elif request is None:
                reply = json.dumps({"success": False, "message": "request is not JSON"}).encode()
            else:
                reply = json.dumps(db.handle(request)).encode()
                if mode == "twoobjects":
                    reply = b'{"success":true,"message":"query accepted"}' + reply
            if log_path:
                with open(log_path, "a") as f:
                    f.write(json.dumps({"request": text, "reply": reply.decode("utf-8", "replace")}) + "\n")
            try:
                self.request.sendall(reply)
            except OSError:
                pass

    return Handler


def make_command_handler(log_path):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            text = read_request(self.request).decode("utf-8", "replace")
            if log_path:
                with open(log_path, "a") as f:
                    f.write(json.dumps({"command": text}) + "\n")

    return Handler


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bind", default="0.0.0.0")
    ap.add_argument("--port", type=int, default=PORT)
    ap.add_argument("--db", default=":memory:")
    ap.add_argument("--seed", action="append",
                    help="SQL file run once at start (may be repeated; '' for none; default: the small building)")
    ap.add_argument("--mode", choices=["normal", "garbage", "huge", "silent", "twoobjects"], default="normal")
    ap.add_argument("--log", default="")
    ap.add_argument("--command-port", type=int, default=0, help="also take commands on this port (53760)")
    args = ap.parse_args(argv)
    db = Database(args.db, [str(DEFAULT_SEED)] if args.seed is None else args.seed)
    if args.command_port:
        cmd = Server((args.bind, args.command_port), make_command_handler(args.log))
        threading.Thread(target=cmd.serve_forever, daemon=True).start()
    with Server((args.bind, args.port), make_handler(db, args.mode, args.log)) as srv:
        print(f"rezozoz listening on {args.bind}:{args.port}", flush=True)
        srv.serve_forever()


class RezoZozServer:
    """The emulator running in a peer namespace of a sandbox.

    Gives the namespace the extra address first when needed, so that the
    gateway reaches it at the RezoZozIP a test writes into hubcore.ini."""

    def __init__(self, sb, ns="home", address="192.168.1.2", prefix=24, seed=DEFAULT_SEED, mode="normal",
                 command_port=0):
        self.sb = sb
        self.address = address
        self.log = Path(sb.root) / f"rezozoz-{ns}-{address}.log"
        have = sb.run_in(ns, ["ip", "-o", "-4", "addr", "show", "dev", "eth0"]).stdout
        if f" {address}/" not in have:
            sb.run_in(ns, ["ip", "addr", "add", f"{address}/{prefix}", "dev", "eth0"])
        seeds = seed if isinstance(seed, (list, tuple)) else [seed]
        seed_args = [a for s in seeds for a in ("--seed", str(s or ""))]
        self.proc = sb.popen_in(ns, [sys.executable, str(Path(__file__).resolve()), "--bind", address,
                                     *seed_args, "--mode", mode, "--log", str(self.log),
                                     "--command-port", str(command_port)],
                                stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "listening" not in line:
            raise RuntimeError(f"rezozoz emulator did not start: {line!r}")

    def requests(self):
        """Requests on the database port."""
        return [r for r in self._records() if "request" in r]

    def commands(self):
        """Texts received on the command port."""
        return [r["command"] for r in self._records() if "command" in r]

    def _records(self):
        if not self.log.exists():
            return []
        return [json.loads(l) for l in self.log.read_text().splitlines() if l.strip()]


if __name__ == "__main__":
    main()
