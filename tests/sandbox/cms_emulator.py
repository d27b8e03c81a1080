"""CMS emulator: the building's management system as the gateway sees it.

It speaks the real wire format: JSON envelopes {"action", "serial", "data"}
broadcast on UDP 57600 (each sent twice with one serial, as real senders do),
reports received on TCP 53760 (one JSON text per connection; an update step
report "FwUpdateStep" is answered, step 1 offering a new version with a fresh
serial number "SN"), discovery
("findCMS", "FindTAVOR") received on UDP 57856, and request/reply commands sent
to the gateway's TCP 53504. The same program plays a second gateway of the
building (it sends "IOTFindMyGroup"/"IOTonlineCheck" and takes the answers on
53760) and a LAN device answering DevicesCmd relays with a fixed JSON text.

Commands (run inside a sandbox namespace, or through cli.py):

    cms_emulator.py serve --bind 10.10.0.1 --log reports.jsonl [--broadcasts]
    cms_emulator.py announce --bind 10.10.0.1 --to 10.10.255.255 ACTION [DATA_JSON] [--serial N]
    cms_emulator.py request --to 10.10.0.20 'TEXT'
    cms_emulator.py get --to 10.10.0.20 System|RGX4000Param|WatchDog
    cms_emulator.py set --to 10.10.0.20 System|RGX4000Param 'CONTENT_JSON'
    cms_emulator.py device --bind 10.10.0.1 --port 8080 --answer '{"success":true}' --log dev.jsonl
"""

import argparse
import json
import random
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

CMS_UDP_PORT = 57600
DISCOVERY_PORT = 57856
REPORT_PORT = 53760
COMMAND_PORT = 53504

# The actions the CMS broadcasts, with a typical "data" for each.
EXAMPLES = {
    "CMS-Address": {"ip": "10.10.0.1", "url": "http://10.10.0.1:80"},
    "CMS-Time": "2026/12/13 10:20:30",
    "onlineCheck": 1,
    "reportDeviceInfo": 1,
    "IOTFindMyGroup": {"ID": "FFFFFFFF"},
    "newMsg": {"targetID": "########", "subject": "Community meeting"},
    "userMailInfo": {"targetID": "########", "OL": 1, "RL": 0, "PK": 2},
    "fwUpdate": {},
    "AppUpdate": "http://10.10.0.1:8000/app.bin,/tmp/app.bin",
}


def _log(path, record):
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(record) + "\n")


def envelope(action, data=None, serial=None):
    msg = {"action": action, "serial": random.randrange(1, 2**31) if serial is None else serial}
    if data is not None:
        msg["data"] = data
    return json.dumps(msg)


def announce(bind, to, text, times=2):
    """Sends one datagram text to port 57600 of `to`, `times` times."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if bind:
        s.bind((bind, 0))
    for _ in range(times):
        s.sendto(text.encode() if isinstance(text, str) else text, (to, CMS_UDP_PORT))
    s.close()


def _answer(s, timeout):
    """Reads one answer: until it parses as JSON, the peer closes or time runs out."""
    s.settimeout(timeout)
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        out += chunk
        try:
            json.loads(out)
            break
        except ValueError:
            continue
    return out


def request(to, text, timeout=5.0, split=None):
    """Sends a TCP request to the gateway's 53504 and returns its answer text.

    split=N sends the first N bytes and reads their answer before sending the
    rest; the two answers are returned one after the other."""
    data = text.encode() if isinstance(text, str) else text
    with socket.create_connection((to, COMMAND_PORT), timeout=timeout) as s:
        out = b""
        if split:
            s.sendall(data[:split])
            out += _answer(s, timeout)
            data = data[split:]
        s.sendall(data)
        out += _answer(s, timeout)
    return out.decode(errors="replace")


def _step_answer(data, serials):
    """The CMS's answer to a complete "FwUpdateStep" report, else None."""
    try:
        text = json.loads(data.decode())
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(text, dict) or text.get("action") != "FwUpdateStep":
        return None
    data = text.get("data") if isinstance(text.get("data"), dict) else {}
    if str(data.get("Step", "")) == "1" and data.get("SWnewVersion"):
        return json.dumps({"success": True, "data": {"SN": f"CMSUPD{next(serials):06d}"}})
    return json.dumps({"success": True})


def get_config_request(name):
    """The "getConfig" request for a configuration document."""
    return json.dumps({"action": "getConfig", "data": {"configName": name}})


def set_config_request(name, content):
    """The "setConfig" request; content is the document's "content" object."""
    return json.dumps({"action": "setConfig", "data": {"configName": name, "content": content}})


def serve(bind, log, broadcasts=False):
    """Records every report on TCP 53760 and every discovery datagram on UDP
    57856; with broadcasts, also what arrives on UDP 57600 (the gateway's
    CMS-Address, CMS-Time and group broadcasts)."""
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((bind, REPORT_PORT))
    tcp.listen(64)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    udp.bind(("0.0.0.0", DISCOVERY_PORT))

    serials = iter(range(1, 1 << 30))

    def take(conn, peer):
        conn.settimeout(3)
        data = b""
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
                answer = _step_answer(data, serials)
                if answer is not None:
                    # The gateway waits for the answer to an update step
                    # before it closes; step 1's carries the update's serial.
                    conn.sendall(answer.encode())
                    break
        except OSError:
            pass
        conn.close()
        _log(log, {"kind": "report", "from": peer[0], "t": time.time(), "text": data.decode(errors="replace")})
        print(f"report from {peer[0]}: {data.decode(errors='replace')}", flush=True)

    def discovery():
        while True:
            data, peer = udp.recvfrom(65536)
            _log(log, {"kind": "discovery", "from": peer[0], "t": time.time(),
                       "text": data.decode(errors="replace")})
            print(f"discovery from {peer[0]}: {data.decode(errors='replace')}", flush=True)

    def broadcast_listener():
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        b.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        b.bind(("0.0.0.0", CMS_UDP_PORT))
        while True:
            data, peer = b.recvfrom(65536)
            _log(log, {"kind": "broadcast", "from": peer[0], "t": time.time(),
                       "text": data.decode(errors="replace")})

    threading.Thread(target=discovery, daemon=True).start()
    if broadcasts:
        threading.Thread(target=broadcast_listener, daemon=True).start()
    print(f"cms emulator listening on {bind}:{REPORT_PORT}", flush=True)
    while True:
        conn, peer = tcp.accept()
        threading.Thread(target=take, args=(conn, peer), daemon=True).start()


def device(bind, port, answer, log, silent=False):
    """A LAN device: takes one JSON text per connection and answers `answer`."""
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((bind, port))
    tcp.listen(16)
    print(f"lan device listening on {bind}:{port}", flush=True)
    while True:
        conn, peer = tcp.accept()
        conn.settimeout(2)
        try:
            data = conn.recv(65536)
            _log(log, {"kind": "device", "from": peer[0], "t": time.time(), "text": data.decode(errors="replace")})
            if not silent:
                conn.sendall(answer.encode())
                conn.shutdown(socket.SHUT_WR)
            else:
                time.sleep(3)
        except OSError:
            pass
        conn.close()


class CmsEmulator:
    """The emulator serving in a namespace of a sandbox (default: the CMS at
    10.10.0.1 in the community network)."""

    def __init__(self, sb, ns="community", address="10.10.0.1", prefix=16, broadcast="10.10.255.255",
                 broadcasts=False):
        self.sb, self.ns, self.address, self.broadcast = sb, ns, address, broadcast
        self.log = Path(sb.root) / f"cms-{ns}-{address}.jsonl"
        have = sb.run_in(ns, ["ip", "-o", "-4", "addr", "show", "dev", "eth0"]).stdout
        if f" {address}/" not in have:
            sb.run_in(ns, ["ip", "addr", "add", f"{address}/{prefix}", "brd", "+", "dev", "eth0"])
        args = [sys.executable, str(Path(__file__).resolve()), "serve", "--bind", address, "--log", str(self.log)]
        if broadcasts:
            args.append("--broadcasts")
        self.proc = sb.popen_in(ns, args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "listening" not in line:
            raise RuntimeError(f"cms emulator did not start: {line!r}")
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def records(self, kind=None):
        if not self.log.exists():
            return []
        out = [json.loads(l) for l in self.log.read_text().splitlines() if l.strip()]
        return [r for r in out if kind is None or r["kind"] == kind]

    def reports(self):
        return self.records("report")

    def wait_for(self, kind, pred, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for r in self.records(kind):
                if pred(r):
                    return r
            time.sleep(0.05)
        raise AssertionError(f"no {kind} record matching within {timeout}s: {self.records(kind)}")

    def announce(self, action, data=None, serial=None, times=2, to=None, raw=None):
        """Broadcasts one envelope (or raw text) from the emulator's address."""
        text = raw if raw is not None else envelope(action, data, serial)
        code = ("import sys; sys.path.insert(0, %r); import cms_emulator as c; c.announce(%r, %r, %r, %d)"
                % (str(Path(__file__).resolve().parent), self.address, to or self.broadcast, text, times))
        r = self.sb.run_in(self.ns, [sys.executable, "-c", code])
        assert r.returncode == 0, r.stderr
        return text

    def request(self, text, to="10.10.0.20", split=None, timeout=5.0):
        code = ("import sys; sys.path.insert(0, %r); import cms_emulator as c; "
                "sys.stdout.write(c.request(%r, %r, %r, %r))"
                % (str(Path(__file__).resolve().parent), to, text, timeout, split))
        r = self.sb.run_in(self.ns, [sys.executable, "-c", code], timeout=timeout + 20)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def get_config(self, name, to="10.10.0.20"):
        """The gateway's answer to "getConfig" for name, as text."""
        return self.request(get_config_request(name), to=to)

    def set_config(self, name, content, to="10.10.0.20"):
        """Sends "setConfig" for name with the content object; returns the answer text."""
        return self.request(set_config_request(name, content), to=to)


class LanDevice:
    """A LAN device answering DevicesCmd relays in a namespace of a sandbox."""

    def __init__(self, sb, ns="community", address="10.10.0.1", port=8080, answer='{"success":true}',
                 silent=False):
        self.log = Path(sb.root) / f"device-{ns}-{address}-{port}.jsonl"
        args = [sys.executable, str(Path(__file__).resolve()), "device", "--bind", address, "--port", str(port),
                "--answer", answer, "--log", str(self.log)]
        if silent:
            args.append("--silent")
        self.proc = sb.popen_in(ns, args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "listening" not in line:
            raise RuntimeError(f"lan device did not start: {line!r}")

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(l) for l in self.log.read_text().splitlines() if l.strip()]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve", help="record reports (TCP 53760) and discovery (UDP 57856)")
    s.add_argument("--bind", default="0.0.0.0")
    s.add_argument("--log")
    s.add_argument("--broadcasts", action="store_true", help="also record what arrives on UDP 57600")
    a = sub.add_parser("announce", help="broadcast one envelope twice to UDP 57600")
    a.add_argument("--bind", default="")
    a.add_argument("--to", default="255.255.255.255")
    a.add_argument("--serial", type=int)
    a.add_argument("--times", type=int, default=2)
    a.add_argument("action", help="one of: " + ", ".join(EXAMPLES))
    a.add_argument("data", nargs="?", help="the data member as JSON (default: an example)")
    r = sub.add_parser("request", help="send one TCP request to the gateway's 53504 and show the answer")
    r.add_argument("--to", default="10.10.0.20")
    r.add_argument("text")
    g = sub.add_parser("get", help="read a configuration document of the gateway (getConfig)")
    g.add_argument("--to", default="10.10.0.20")
    g.add_argument("name", help="System, RGX4000Param or WatchDog")
    c = sub.add_parser("set", help="change settings of the gateway (setConfig)")
    c.add_argument("--to", default="10.10.0.20")
    c.add_argument("name", help="System or RGX4000Param")
    c.add_argument("content", help='the content object as JSON, e.g. \'{"Who":{"ID":"A1001002"}}\'')
    d = sub.add_parser("device", help="a LAN device answering one JSON text per connection")
    d.add_argument("--bind", default="0.0.0.0")
    d.add_argument("--port", type=int, default=8080)
    d.add_argument("--answer", default='{"success":true}')
    d.add_argument("--silent", action="store_true")
    d.add_argument("--log")
    args = ap.parse_args()
    if args.cmd == "serve":
        serve(args.bind, args.log, args.broadcasts)
    elif args.cmd == "announce":
        data = json.loads(args.data) if args.data else EXAMPLES.get(args.action)
        text = envelope(args.action, data, args.serial)
        announce(args.bind, args.to, text, args.times)
        print(text)
    elif args.cmd == "request":
        print(request(args.to, args.text))
    elif args.cmd == "get":
        answer = request(args.to, get_config_request(args.name))
        try:
            print(json.dumps(json.loads(answer), indent=2, ensure_ascii=False))
        except ValueError:
            print(answer)
    elif args.cmd == "set":
        print(request(args.to, set_config_request(args.name, json.loads(args.content))))
        print('(every setConfig is answered {"success":false}; "get" shows what the gateway took)', file=sys.stderr)
    elif args.cmd == "device":
        device(args.bind, args.port, args.answer, args.log, args.silent)


if __name__ == "__main__":
    main()
