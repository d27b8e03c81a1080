"""Update server emulator: the HTTP servers the gateway updates itself from.

One process serves one folder on several ports of one address:

* as the CMS file server (port 80 at CmsIP):
  "/Apps/Common/DMZ/FWList.ashx?nameStartsWith=P" answers the names of the
  files in the folder that begin with P, comma-separated with a trailing
  comma, and "/Apps/Common/DMZ/FWDownload.ashx?name=N" sends file N;
* as the maker's firmware-list server (port 8006): the same two paths (with
  "&localFW=0"), used for the "auto_update_" ZIP packages;
* as the maker's REST server (port 8090): "/api/v1/ACTION?SerialNo=S" answers
  the file "api/ACTION.json" of the folder, and any other path sends the file
  of that path (e.g. "/pem/varno_Halden/halden_key.pem.gz").

Misbehaviour for robustness tests, per file of the folder:
* "list-P.txt" replaces the list answer for prefix P byte for byte;
* "N.stall" next to file N: N is announced whole but only half is sent, then
  the server keeps the connection open without sending more;
* "N.close" next to N: half of N is sent and the connection closed;
* "N.status" holding a number: the answer has that HTTP status.
A missing file gets 404 with an HTML page.

Every request is appended to --log as one JSON line {"port":..,"path":..}.

    python3 update_servers.py --bind 192.168.1.3 --port 80 --port 8006 --port 8090 --dir DIR --log LOG
"""

import argparse
import json
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

LIST_PATH = "/Apps/Common/DMZ/FWList.ashx"
DOWNLOAD_PATH = "/Apps/Common/DMZ/FWDownload.ashx"
API_PATH = "/api/v1/"
NOT_FOUND = b"<html><head><title>404</title></head><body>Not Found</body></html>"


def make_handler(folder: Path, log_path: Path, lock: threading.Lock):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _log(self):
            with lock, open(log_path, "a") as f:
                f.write(json.dumps({"port": self.server.server_address[1], "path": self.path,
                                    "time": time.time()}) + "\n")

        def _send(self, status, body, ctype="application/octet-stream"):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def _send_file(self, name):
            f = (folder / name).resolve()
            if folder.resolve() not in f.parents or not f.is_file():
                self._send(404, NOT_FOUND, "text/html")
                return
            body = f.read_bytes()
            status_file = f.with_name(f.name + ".status")
            status = int(status_file.read_text()) if status_file.exists() else 200
            if f.with_name(f.name + ".stall").exists() or f.with_name(f.name + ".close").exists():
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                if f.with_name(f.name + ".stall").exists():
                    time.sleep(600)
                return
            self._send(status, body)

        def do_GET(self):
            self._log()
            # Web servers take "//Apps/..." for "/Apps/..."; so does this one.
            url = urllib.parse.urlsplit("/" + self.path.lstrip("/"))
            query = urllib.parse.parse_qs(url.query)
            if url.path == LIST_PATH:
                prefix = query.get("nameStartsWith", [""])[0]
                override = folder / f"list-{prefix}.txt"
                if override.exists():
                    self._send(200, override.read_bytes(), "text/plain")
                    return
                names = sorted(p.name for p in folder.iterdir()
                               if p.is_file() and p.name.startswith(prefix) and "." + p.name.split(".")[-1]
                               not in (".stall", ".close", ".status"))
                self._send(200, "".join(n + "," for n in names).encode(), "text/plain")
            elif url.path == DOWNLOAD_PATH:
                self._send_file(query.get("name", [""])[0])
            elif url.path.startswith(API_PATH):
                self._send_file("api/" + url.path[len(API_PATH):] + ".json")
            else:
                self._send_file(url.path.lstrip("/"))

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bind", default="0.0.0.0")
    ap.add_argument("--port", type=int, action="append", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--log", default="/dev/null")
    args = ap.parse_args()
    folder = Path(args.dir)
    lock = threading.Lock()
    servers = []
    for port in args.port:
        srv = ThreadingHTTPServer((args.bind, port), make_handler(folder, Path(args.log), lock))
        srv.daemon_threads = True
        servers.append(srv)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(f"update servers listening on {args.bind} ports {','.join(map(str, args.port))}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


class UpdateServers:
    """The emulator running in a peer namespace of a sandbox, serving folder."""

    def __init__(self, sb, folder, ns="home", address="192.168.1.3", prefix=24, ports=(80, 8006, 8090)):
        self.sb = sb
        self.address = address
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.log = Path(sb.root) / f"update-servers-{ns}-{address}.log"
        have = sb.run_in(ns, ["ip", "-o", "-4", "addr", "show", "dev", "eth0"]).stdout
        if f" {address}/" not in have:
            sb.run_in(ns, ["ip", "addr", "add", f"{address}/{prefix}", "dev", "eth0"])
        cmd = [sys.executable, str(Path(__file__).resolve()), "--bind", address, "--dir", str(self.folder),
               "--log", str(self.log)]
        for p in ports:
            cmd += ["--port", str(p)]
        self.proc = sb.popen_in(ns, cmd, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "listening" not in line:
            raise RuntimeError(f"update servers did not start: {line!r}")

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(l) for l in self.log.read_text().splitlines() if l.strip()]


if __name__ == "__main__":
    main()
