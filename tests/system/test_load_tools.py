"""The door-side media sender of the load runs (tools/mediaburst): what it
reports sent and counted must match what went over the wire, or the load
figures mean nothing. Runs on the loopback only; no timing is asserted."""
import os
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.peers

TOOL = Path(os.environ.get("HUB_BUILD_DIR", "build/dev")) / "tools" / "mediaburst" / "mediaburst"


def run(*args, timeout=30):
    return subprocess.run([str(TOOL), *args], capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("count,size,rate", [(1000, 172, 0), (3000, 1536, 50000), (0, 172, 0)])
def test_every_datagram_sent_is_counted_once(count, size, rate):
    # One burst from port 47100 to the tool's own listen port 47102.
    r = run("--src", "127.0.0.1", "--dst", "127.0.0.1", "--rate", str(rate),
            "--send", f"47100:47102:{count}:{size}:96", "--listen", "47102", "--quiet", "500", "--limit",
            "2000")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    sent = lines[0].split()
    assert sent[:3] == ["sent", "47100", str(count)] and sent[4] == "0"
    assert lines[1] == "ready"
    assert lines[2].split()[:3] == ["received", "47102", str(count)]


@pytest.mark.parametrize("args", [
    ["--src", "127.0.0.1"],                                                  # no destination
    ["--src", "127.0.0.1", "--dst", "127.0.0.1", "--send", "1:2:3"],         # short burst spec
    ["--src", "127.0.0.1", "--dst", "127.0.0.1", "--send", "47100:47102:5:11:0"],  # below an RTP header
    ["--src", "127.0.0.1", "--dst", "127.0.0.1", "--bogus", "1"],
])
def test_bad_arguments_are_refused(args):
    r = run(*args)
    assert r.returncode == 2 and "usage" in r.stderr


RAW = TOOL.parent.parent / "rawforward" / "rawforward"


def test_raw_forwarder_frames_every_datagram_once():
    # mediaburst -> rawforward (UDP 47120) -> framed TCP -> rawforward sink (47121).
    sink = subprocess.Popen([str(RAW), "sink", "--bind", "127.0.0.1", "--port", "47121", "--quiet", "500",
                             "--limit", "10000"], stdout=subprocess.PIPE, text=True)
    fwd = None
    try:
        assert sink.stdout.readline().strip() == "listening"
        fwd = subprocess.Popen([str(RAW), "forward", "--listen", "47120", "--to", "127.0.0.1:47121",
                                "--quiet", "500", "--limit", "10000"], stdout=subprocess.PIPE, text=True)
        assert fwd.stdout.readline().strip() == "ready"
        r = run("--src", "127.0.0.1", "--dst", "127.0.0.1", "--rate", "20000",
                "--send", "47122:47120:2000:172:0", "--gap", "0", "--send", "47122:47120:1:1388:0")
        assert r.returncode == 0, r.stderr
        out, _ = fwd.communicate(timeout=20)
        assert out.split()[:2] == ["forwarded", "2001"]
        out, _ = sink.communicate(timeout=20)
        assert out.split()[:2] == ["received", "2001"]
    finally:
        for p in (fwd, sink):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait(timeout=10)
