"""Push peers of the simulated installation, as the gateway reaches them:

* the robot push server on TCP 9009: one JSON envelope per connection, read
  until the gateway closes it;
* the JPush and GCM interfaces over HTTPS ("/v3/push", "/gcm/send"), with a
  certificate made by openssl when the server starts; they answer with the
  services' success replies, or (--fail) with replies without them;
* the Baidu push interface over HTTP ("/rest/3.0/push/batch_device"), which
  checks the form fields and the request signature on its own.

Everything received is appended to --log as one JSON line:
{"peer": "robot"|"jpush"|"gcm"|"baidu", ...}. Run by hand:

    python3 push_servers.py --bind 192.168.1.3 --dir /tmp/push --api-key K --secret-key S
"""

import argparse
import hashlib
import http.server
import json
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROBOT_PORT = 9009
HTTPS_PORT = 443
HTTP_PORT = 80
BAIDU_PATH = "/rest/3.0/push/batch_device"
BAIDU_FIELDS = ["apikey", "channel_ids", "device_type", "msg", "msg_expires", "msg_type", "sign", "timestamp",
                "topic_id"]


class Recorder:
    def __init__(self, path, echo=False):
        self.path = Path(path)
        self.echo = echo
        self.lock = threading.Lock()

    def add(self, record):
        record["at"] = time.time()
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
        if self.echo:
            what = record.get("text") or record.get("body") or json.dumps(record.get("fields"), ensure_ascii=False)
            print(f"[{record['peer']}] {what}", flush=True)


def make_certificate(folder, address):
    """A self-signed certificate for the address; returns (cert, key) paths."""
    cert, key = Path(folder) / "push-cert.pem", Path(folder) / "push-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={address}", "-addext", f"subjectAltName=IP:{address}",
                    "-keyout", str(key), "-out", str(cert)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def baidu_sign(url, fields, secret):
    text = "POST" + url + "".join(f"{k}={fields[k]}" for k in BAIDU_FIELDS if k != "sign") + secret
    return hashlib.md5(urllib.parse.quote(text, safe="-._~").encode()).hexdigest().upper()


def http_handler(rec, args, secure):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, code, body):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
            text = raw.decode("utf-8", "replace")
            if secure and self.path == "/v3/push":
                rec.add({"peer": "jpush", "auth": self.headers.get("Authorization", ""), "body": text})
                ok = '{"sendno":"0","msg_id":"%d"}' % int(time.time() * 1000)
                self.reply(200, '{"error":{"code":1004,"message":"rejected"}}' if args.fail else ok)
            elif secure and self.path == "/gcm/send":
                rec.add({"peer": "gcm", "auth": self.headers.get("Authorization", ""), "body": text})
                ok = '{"multicast_id":1,"success":1,"failure":0,"canonical_ids":0,"results":[{}]}'
                self.reply(200, '{"multicast_id":1,"success":0,"failure":1}' if args.fail else ok)
            elif not secure and self.path == BAIDU_PATH:
                # Form values arrive as the gateway wrote them; only %, & and +
                # are encoded.
                pairs = [p.split("=", 1) for p in text.split("&")]
                fields = {k: urllib.parse.unquote(v) for k, v in pairs if len(pairs) and k}
                url = f"http://{self.headers.get('Host', '')}{BAIDU_PATH}"
                sign_ok = (list(fields) == BAIDU_FIELDS and
                           fields.get("sign") == baidu_sign(url, fields, args.secret_key))
                rec.add({"peer": "baidu", "fields": fields, "order": [k for k, _ in pairs],
                         "sign_ok": sign_ok, "content_type": self.headers.get("Content-Type", ""),
                         "user_agent": self.headers.get("User-Agent", "")})
                self.reply(200 if sign_ok else 401, '{"request_id":1}' if sign_ok else '{"error_code":30602}')
            else:
                rec.add({"peer": "unknown", "path": self.path, "body": text})
                self.reply(404, "{}")

    return Handler


class ThreadingHTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def robot_handler(rec):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(10)
            data = b""
            try:
                while True:
                    chunk = self.request.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except (socket.timeout, OSError):
                pass
            text = data.decode("utf-8", "replace")
            try:
                envelope = json.loads(text)
            except ValueError:
                envelope = None
            rec.add({"peer": "robot", "text": text, "envelope": envelope})

    return Handler


class RobotServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--dir", required=True, help="folder for the certificate")
    ap.add_argument("--log", default="", help="JSON lines of what arrived (default DIR/push.log)")
    ap.add_argument("--robot-port", type=int, default=ROBOT_PORT)
    ap.add_argument("--https-port", type=int, default=HTTPS_PORT)
    ap.add_argument("--http-port", type=int, default=HTTP_PORT)
    ap.add_argument("--api-key", default="")
    ap.add_argument("--secret-key", default="")
    ap.add_argument("--fail", action="store_true", help="answer without the success markers")
    ap.add_argument("--echo", action="store_true", help="also print what arrives on standard output")
    args = ap.parse_args(argv)
    rec = Recorder(args.log or Path(args.dir) / "push.log", args.echo)
    cert, key = make_certificate(args.dir, args.bind)
    robot = RobotServer((args.bind, args.robot_port), robot_handler(rec))
    https = ThreadingHTTPServer((args.bind, args.https_port), http_handler(rec, args, True))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    https.socket = ctx.wrap_socket(https.socket, server_side=True)
    plain = ThreadingHTTPServer((args.bind, args.http_port), http_handler(rec, args, False))
    for srv in (robot, https, plain):
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(f"push servers on {args.bind}: robot {robot.server_address[1]} https {https.server_address[1]} "
          f"http {plain.server_address[1]} cert {cert}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


class PushServers:
    """The push peers running in a peer namespace of a sandbox, at an address
    of their own; the gateway is pointed at them through RobotIP in
    hubcore.ini and "push.ini" (written by configure())."""

    def __init__(self, sb, ns="home", address="192.168.1.3", prefix=24, api_key="", secret_key="", fail=False,
                 echo=False):
        self.sb = sb
        self.address = address
        self.folder = Path(sb.root) / "push-peers"
        self.folder.mkdir(exist_ok=True)
        self.log = self.folder / "push.log"
        have = sb.run_in(ns, ["ip", "-o", "-4", "addr", "show", "dev", "eth0"]).stdout
        if f" {address}/" not in have:
            sb.run_in(ns, ["ip", "addr", "add", f"{address}/{prefix}", "dev", "eth0"])
        cmd = [sys.executable, str(Path(__file__).resolve()), "--bind", address, "--dir", str(self.folder),
               "--api-key", api_key, "--secret-key", secret_key]
        if fail:
            cmd.append("--fail")
        if echo:
            cmd.append("--echo")  # the caller must keep reading self.proc.stdout
        self.proc = sb.popen_in(ns, cmd, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "push servers on" not in line:
            raise RuntimeError(f"push servers did not start: {line!r}")
        self.cert = line.rsplit(" ", 1)[1].strip()

    def configure(self):
        """Writes "push.ini" so that the gateway's providers are these servers."""
        cert_in_gateway = "/var/iot/push-ca.pem"
        self.sb.write_file(cert_in_gateway, Path(self.cert).read_text())
        self.sb.write_file("/var/iot/push.ini",
                           f"[jpush]\nhost={self.address}\n[gcm]\nhost={self.address}\ncacert={cert_in_gateway}\n"
                           f"[baidu]\nhost={self.address}\n")

    def records(self, peer=None):
        if not self.log.exists():
            return []
        out = [json.loads(l) for l in self.log.read_text().splitlines() if l.strip()]
        return [r for r in out if peer is None or r["peer"] == peer]

    def wait_for(self, peer, count=1, timeout=15.0, where=lambda r: True):
        """Waits until `count` records of the peer (matching `where`) arrived."""
        deadline = time.monotonic() + timeout
        while True:
            got = [r for r in self.records(peer) if where(r)]
            if len(got) >= count:
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"{peer}: {len(got)} of {count} records within {timeout}s: "
                                     f"{self.records()}")
            time.sleep(0.05)


if __name__ == "__main__":
    main()
