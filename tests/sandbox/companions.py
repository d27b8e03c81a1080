"""The gateway's companions in the sandbox, for tests and cli.py: the I/O
process (io_process.py) and the IoT manager with its TCP stand-ins
(iotm_emulator.py), started in the gateway's namespaces, and a recorder of
LAN device commands in a peer namespace.

Each collects the JSON lines its program prints and lets a test wait for one
that matches."""
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"


class _Lines:
    def __init__(self, proc, echo=False, prefix=""):
        self.proc = proc
        self.entries = []
        self._cond = threading.Condition()
        self._echo = echo
        self._prefix = prefix
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if self._echo:
                print(f"{self._prefix}{line}", flush=True)
            try:
                entry = json.loads(line)
            except ValueError:
                entry = {"line": line}
            with self._cond:
                self.entries.append(entry)
                self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self.entries)

    def wait_for(self, match, timeout=10.0, start=0, what="an entry"):
        """The first entry from index start for which match(entry) holds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.entries):
                    if match(self.entries[i]):
                        return self.entries[i]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} within {timeout}s; last: {self.entries[-10:]}")
                self._cond.wait(min(left, 0.2))

    def matching(self, match, start=0):
        with self._cond:
            return [e for e in self.entries[start:] if match(e)]


class IoProcess(_Lines):
    """The I/O process in the gateway's IPC namespace; log entries are its
    JSON log lines (queries, indicators, watchdog)."""

    def __init__(self, sb, tutkuid="", r1ver="R1-CPU 1.0", hwver="HW 2.1", echo=False):
        self.sb = sb
        self.log = sb.root / "io-process.jsonl"
        proc = sb.popen_in_gateway([PYTHON, "-u", str(HERE / "io_process.py"), "serve", "--r1ver", r1ver,
                                    "--hwver", hwver, "--tutkuid", tutkuid, "--log", "/dev/stdout"],
                                   stdout=subprocess.PIPE, text=True)
        super().__init__(proc, echo, "")
        self.wait_for(lambda e: "I/O process on queue" in e.get("line", ""), what="the I/O process")

    def press(self, key, how):
        r = self.sb.run_in_gateway([PYTHON, str(HERE / "io_process.py"), "press", key, how])
        assert r.returncode == 0, r.stderr

    def indicator(self, name, start=0):
        """The indicator states shown so far, oldest first."""
        return [e["state"] for e in self.matching(lambda e: e.get("indicator") == name, start)]


class IotManager(_Lines):
    """The IoT manager in the gateway's namespaces, with stand-ins recording
    what reaches the given addresses (NAME=HOST:PORT)."""

    def __init__(self, sb, record=(), iotm_ip="127.0.0.1", echo=False, log=None):
        self.sb = sb
        cmd = [PYTHON, "-u", str(HERE / "iotm_emulator.py"), "serve", "--iotm-ip", iotm_ip, "--stay"]
        if log:
            cmd += ["--log", str(log)]
        for r in record:
            cmd += ["--record", r]
        proc = sb.popen_in_gateway(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        super().__init__(proc, echo, "[iotm] ")
        self.wait_for(lambda e: e.get("event") == "ready", what="the IoT manager")

    def _op(self, op):
        self.proc.stdin.write(json.dumps(op) + "\n")
        self.proc.stdin.flush()

    def queue(self, rtype, text):
        start = self.mark()
        self._op({"op": "queue", "type": rtype, "text": text})
        self.wait_for(lambda e: e.get("event") in ("queued", "error"), start=start, what="the record queued")

    def frame(self, command=None, name="", payload="", answer=0, split=(), join=False, raw=None, timeout=15):
        """Writes a frame to the gateway's port 54544; returns the answer bytes."""
        op = {"op": "frame", "answer": answer, "split": list(split), "join": join}
        if raw is not None:
            op["raw_hex"] = raw.hex()
        else:
            op["command"] = command
            op["name_hex"] = (name.encode() if isinstance(name, str) else name).hex()
            op["payload_hex"] = (payload.encode() if isinstance(payload, str) else payload).hex()
        start = self.mark()
        self._op(op)
        if join:
            return b""
        e = self.wait_for(lambda e: e.get("event") in ("answer", "error"), timeout=timeout, start=start,
                          what="the frame written")
        assert e["event"] == "answer", e
        return bytes.fromhex(e["hex"])

    def recorded(self, peer, start=0):
        return [e["text"] for e in self.matching(lambda e: e.get("event") == "recorded" and e["peer"] == peer,
                                                 start)]


class LanRecorder(_Lines):
    """TCP stand-ins (NAME=HOST:PORT) in a peer namespace."""

    def __init__(self, sb, ns, record, echo=False, log=None):
        cmd = [PYTHON, "-u", str(HERE / "iotm_emulator.py"), "serve", "--only-record", "--stay"]
        if log:
            cmd += ["--log", str(log)]
        for r in record:
            cmd += ["--record", r]
        proc = sb.popen_in(ns, cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        super().__init__(proc, echo, "[lan] ")
        self.wait_for(lambda e: e.get("event") == "ready", what="the LAN stand-ins")


def io_send(sb, text, fill=False):
    """Puts any answer text on the I/O process's queue, as if it came from it."""
    r = sb.run_in_gateway([PYTHON, str(HERE / "io_process.py"), "send", text] + (["--fill"] if fill else []))
    assert r.returncode == 0, r.stderr
