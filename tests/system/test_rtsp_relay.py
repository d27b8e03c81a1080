"""Apps watch LAN cameras through the gateway's RTSP relay.

The camera is a real RTSP server (GStreamer, tests/sandbox/rtsp_camera.py) in
the community network; the player is ffmpeg/ffprobe behind the app client's
tunnel, or the small RTSP client of tests/sandbox/rtsp_app.py where a test
needs many players or the app protocol itself (channel 5, channels 1 and 2).
The relay server and the apps are in the "home" network."""
import re
import select
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_p2p_sessions import RELAY_IP, RELAY_PORT, UID, App, _logged_in_gateway

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))
from p2p_client import tunnel_credentials  # noqa: E402
from rtsp_app import (LOCAL_URL_PREFIX, RTSP_BASE_PORT, TUNNEL_URL_PREFIX, RtspClient, SocketPipe,  # noqa: E402
                      TunnelApp)

CAMERA = "10.10.0.50"
CAMERA_TOOL = Path(__file__).resolve().parent.parent / "sandbox" / "rtsp_camera.py"
TUNNEL_PORT = 54792
# What ffmpeg reports when a picture could not be decoded whole.
DECODE_ERRORS = re.compile(r"error while decoding|concealing|corrupt|missing picture|non-existing PPS|"
                           r"decode_slice_header error|no frame!|Invalid data", re.I)


def start_camera(sb, address=CAMERA, port=8554, *args):
    if address != "10.10.0.1":
        # A camera has one address: its media must come from the address
        # the gateway connected to, so that one becomes the source of the
        # community network's traffic.
        sb.run_in("community", ["ip", "addr", "add", f"{address}/16", "dev", "eth0"])
        sb.run_in("community", ["ip", "route", "change", "10.10.0.0/16", "dev", "eth0", "proto", "kernel",
                                "scope", "link", "src", address])
    p = sb.popen_in("community", ["/usr/bin/python3", str(CAMERA_TOOL), "--bind", address, "--port", str(port),
                                  *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    assert line.startswith("ready"), line
    return p


def ffmpeg(sb, url, *args, seconds=5, transport="tcp", timeout=60):
    return sb.run_in("home", ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i", url,
                              "-t", str(seconds), *args], timeout=timeout)


def frame_count(framemd5_text):
    return sum(1 for line in framemd5_text.splitlines() if line and not line.startswith("#"))


@pytest.fixture
def gateway(sandbox):
    d, _relay = _logged_in_gateway(sandbox)
    return d


def app_with_tunnel(sb, name="phone1"):
    app = App(sb, "--on", "1,2,3", "--live", name, "--live-every", "2000")
    sid = app.sid()
    app.say(f"tunnel {TUNNEL_PORT} {RTSP_BASE_PORT + sid}")
    app.expect(rf"^tunnel {TUNNEL_PORT} -> ")
    return app, sid


def tunnel_app(sb, name):
    user, password = tunnel_credentials(sb.build)
    app = TunnelApp(user, password)
    # The app runs in this process but reaches the relay inside "home": the
    # test enters that network only for the connection it makes.
    with netns(sb.ns["home"]):
        sid = app.connect_relay(RELAY_IP, RELAY_PORT, UID)
    app.start(heartbeat=name)
    return app, sid


class netns:
    """Makes sockets created inside the block belong to a named network
    namespace (setns on this thread, then back)."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        import ctypes
        import os
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.own = os.open("/proc/self/ns/net", os.O_RDONLY)
        fd = os.open(f"/var/run/netns/{self.name}", os.O_RDONLY)
        try:
            assert self.libc.setns(fd, 0x40000000) == 0
        finally:
            os.close(fd)

    def __exit__(self, *exc):
        import os
        assert self.libc.setns(self.own, 0x40000000) == 0
        os.close(self.own)


def test_player_sees_and_decodes_the_camera_over_interleaved_tcp(sandbox, gateway):
    start_camera(sandbox, CAMERA, 8554, "--audio")
    app, sid = app_with_tunnel(sandbox)
    url = f"rtsp://127.0.0.1:{TUNNEL_PORT}/{CAMERA}:8554/live"
    probe = sandbox.run_in("home", ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                    "stream=codec_type,codec_name", "-of", "compact", url], timeout=60)
    assert probe.returncode == 0, probe.stderr
    assert "codec_name=h264|codec_type=video" in probe.stdout
    assert "codec_name=pcm_mulaw|codec_type=audio" in probe.stdout

    mark = gateway.mark()
    run = ffmpeg(sandbox, url, "-map", "0:v", "-f", "framemd5", "-")
    assert run.returncode == 0, run.stderr
    assert frame_count(run.stdout) >= 100, run.stderr  # 25 pictures a second
    assert not DECODE_ERRORS.search(run.stderr), run.stderr
    # ffmpeg ends with its own TEARDOWN and closes the tunnel: the relay
    # closes the camera without a TEARDOWN of its own. (When the player's
    # TEARDOWN did not make it before the close, the relay sends one.)
    gateway.wait_for_line(rf"^Rtsp Client {sid} TCP close$", timeout=15, start=mark)
    gateway.wait_for_line(rf"^==== Rtsp Event del\[{sid}\] ====$", timeout=15, start=mark)
    lines = gateway.lines[mark:]
    app_teardown = any(line == "[[[[ TEARDOWN 4 ]]]]" for line in lines)
    assert app_teardown != any("Lavf55.44.100" in line for line in lines)
    app.quit()


def test_udp_setup_steers_the_media_to_the_gateway_and_it_reaches_channels_1_and_2(sandbox, gateway):
    start_camera(sandbox, CAMERA, 8554, "--audio")
    # SID 2: two other apps take SIDs 0 and 1 first.
    others = [tunnel_app(sandbox, f"other{i}") for i in range(2)]
    app, sid = tunnel_app(sandbox, "viewer")
    assert sid == 2
    assert app.open_tunnel(1, RTSP_BASE_PORT + sid)
    client = RtspClient(app.pipe(1), f"{TUNNEL_URL_PREFIX}{CAMERA}:8554/live")
    mark = gateway.mark()
    replies = client.play(udp=True, client_ports=(5000, 5002))
    assert " 200 " in (replies["PLAY"] or ""), replies
    video_port, audio_port = 4200 + 2 * sid, 4100 + 2 * sid
    gateway.wait_for_line(rf"client_port={video_port}-{video_port + 1}", timeout=5, start=mark)
    gateway.wait_for_line(rf"client_port={audio_port}-{audio_port + 1}", timeout=5, start=mark)
    # The live check reports the app's own client ports.
    assert app.wait_packet(3, rb"-V:5000@A:5002", timeout=10)
    deadline = time.monotonic() + 15
    while (app.count(1) < 50 or app.count(2) < 50) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert app.count(1) >= 50 and app.count(2) >= 50, (app.count(1), app.count(2))
    # The tunnel drops without TEARDOWN: the relay sends its own, on one line
    # that ends in a single carriage return.
    mark = gateway.mark()
    app.close_tunnel(1)
    gateway.wait_for_line(r"^TEARDOWN rtsp://10\.10\.0\.50:8554/live/? RTSP/1\.0\r?$", timeout=15, start=mark)
    teardown = next(line for line in gateway.lines[mark:] if line.startswith("TEARDOWN "))
    assert not teardown.endswith("\r\r")
    gateway.wait_for_line(rf"^==== Rtsp Event del\[{sid}\] ====$", timeout=15, start=mark)
    for a, _ in others + [(app, sid)]:
        a.close()


def test_digest_camera_with_the_credentials_in_the_apps_url(sandbox, gateway):
    start_camera(sandbox, CAMERA, 8554, "--audio", "--auth", "viewer:s3cret")
    app, _ = app_with_tunnel(sandbox)
    url = f"rtsp://viewer:s3cret@127.0.0.1:{TUNNEL_PORT}/{CAMERA}:8554/live"
    run = ffmpeg(sandbox, url, "-map", "0:v", "-f", "framemd5", "-", seconds=3)
    assert run.returncode == 0, run.stderr
    assert frame_count(run.stdout) >= 50, run.stderr
    # The request lines name the camera, the signed uri stays the app's.
    assert any(re.match(r"^SETUP rtsp://10\.10\.0\.50:8554/live/stream=0 RTSP/1\.0", l) for l in gateway.lines)
    assert any(f'uri="rtsp://127.0.0.1:{TUNNEL_PORT}/{CAMERA}:8554/live' in l for l in gateway.lines)
    app.quit()


def test_camera_going_away_closes_the_relay_and_tells_the_app(sandbox, gateway):
    cam = start_camera(sandbox, CAMERA, 8554)
    app, sid = app_with_tunnel(sandbox)
    url = f"rtsp://127.0.0.1:{TUNNEL_PORT}/{CAMERA}:8554/live"
    player = sandbox.popen_in("home", ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                                       "-t", "60", "-f", "null", "-"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    gateway.wait_for_line(r"^VIDEO|^<<<<< \d+ >>>>>$", timeout=20)
    mark = gateway.mark()
    cam.kill()
    gateway.wait_for_line(r"^Rtsp Client TCP close$", timeout=15, start=mark)
    gateway.wait_for_line(rf"^==== Rtsp Event del\[{sid}\] ====$", timeout=15, start=mark)
    app.expect(r"^recv 3 .*-RTSPCLOSE", timeout=10)
    assert player.wait(20) is not None
    # A second close of the idle relay sends nothing and changes nothing.
    mark = gateway.mark()
    sandbox.run_in_gateway(["/usr/bin/python3", "-c",
                            "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                            f".sendto(b'RTSPCLOSE,{sid}', ('127.0.0.1', 54816))"])
    gateway.wait_for_line(rf"^==== Rtsp Event del\[{sid}\] ====$", timeout=10, start=mark)
    assert not any(l.startswith("TEARDOWN") for l in gateway.lines[mark:])
    app.quit()


def test_channel5_requests_start_the_stream_and_report_the_ports(sandbox, gateway):
    start_camera(sandbox, CAMERA, 8554, "--audio")
    app, sid = tunnel_app(sandbox, "phone5")
    prefix = f"{LOCAL_URL_PREFIX}{CAMERA}:8554/live"

    class Channel5:
        def send(self, data):
            app.send(5, data)

        def recv(self, timeout):
            p = app.wait_packet(5, timeout=timeout)
            return p or b""

    client = RtspClient(Channel5(), prefix)
    replies = client.play(udp=True, client_ports=(6000, 6002))
    assert " 200 " in (replies["PLAY"] or ""), replies
    assert app.wait_packet(3, rb"^phone5-V:6000@A:6002$", timeout=10) is not None
    deadline = time.monotonic() + 15
    while app.count(1) < 50 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert app.count(1) >= 50
    # The app's "RTSPCLOSE" heartbeat ends the stream.
    mark = gateway.mark()
    app.send(3, "phone5-RTSPCLOSE")
    gateway.wait_for_line(rf"^==== Rtsp Event del\[{sid}\] ====$", timeout=15, start=mark)
    app.close()


def test_eight_sessions_watch_at_once(sandbox, gateway):
    start_camera(sandbox, CAMERA, 8554, "--fps", "10")
    players = []
    for i in range(8):
        app, sid = tunnel_app(sandbox, f"viewer{i}")
        assert app.open_tunnel(1, RTSP_BASE_PORT + sid)
        client = RtspClient(app.pipe(1), f"{TUNNEL_URL_PREFIX}{CAMERA}:8554/live")
        replies = client.play(udp=False)
        assert " 200 " in (replies["PLAY"] or ""), (sid, replies)
        players.append((app, client))
    assert sorted(a.sid for a, _ in players) == list(range(8))
    for _, client in players:
        client.frames.clear()
    for _, client in players:
        client.pump(0.5)
    time.sleep(2)
    for app, client in players:
        client.pump(0.5)
        assert client.frames[0] >= 10, (app.sid, dict(client.frames))
    for app, client in players:
        client.teardown()
        app.close()


def test_camera_selection_and_refused_addresses(sandbox, gateway):
    start_camera(sandbox, "10.10.0.1", 554)
    app, sid = app_with_tunnel(sandbox)
    # Without a port the camera's default 554 is used.
    with netns(sandbox.ns["home"]):
        pipe = SocketPipe("127.0.0.1", TUNNEL_PORT)
    client = RtspClient(pipe, f"rtsp://127.0.0.1:{TUNNEL_PORT}/10.10.0.1/live")
    mark = gateway.mark()
    assert " 200 " in client.request("OPTIONS")
    gateway.wait_for_line(rf"^\[{sid}\] ip:10\.10\.0\.1, port:554$", timeout=5, start=mark)
    client.pipe.close()
    gateway.wait_for_line(rf"^Rtsp Client {sid} TCP close$", timeout=10, start=mark)
    # Fewer than three dots, or no camera at all: no camera is tried.
    for bad in ["10.10.1/live", "camera/live", ""]:
        with netns(sandbox.ns["home"]):
            pipe = SocketPipe("127.0.0.1", TUNNEL_PORT)
        c = RtspClient(pipe, f"rtsp://127.0.0.1:{TUNNEL_PORT}/{bad}")
        mark = gateway.mark()
        assert c.request("OPTIONS", timeout=2) is None
        pipe.close()
        gateway.wait_for_line(rf"^SID\[{sid}\] rtsp Client disconnected\.$", timeout=10, start=mark)
        assert not any(re.match(rf"^\[{sid}\] ip:", l) for l in gateway.lines[mark:])
    app.quit()


# A camera that answers the handshake and then misbehaves: "$" frames of
# length 0 and 65535, binary garbage, a reply with a huge Content-Length, a
# reply in a state that expects none. "silent" accepts and never answers.
# "flood" answers the first request and then streams video frames and garbage
# without pause until the gateway hangs up; it says "held" once a write of it
# has waited a second (the gateway no longer reads it).
BAD_CAMERA = r"""
import re, socket, struct, sys, time
addr, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((addr, port)); srv.listen(4)
print("ready", flush=True)
FLOOD = (b"$\x00\x05\x78" + bytes(1400)) * 40 + bytes(range(256)) * 4
while True:
    c, _ = srv.accept()
    if mode == "silent":
        continue
    buf = b""
    try:
        while True:
            data = c.recv(4096)
            if not data:
                break
            buf += data
            while b"\r\n\r\n" in buf:
                req, buf = buf.split(b"\r\n\r\n", 1)
                cseq = re.search(rb"CSeq: *(\d+)", req)
                cseq = cseq.group(1).decode() if cseq else "0"
                c.sendall(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n\r\n" % cseq).encode())
                if mode == "flood":
                    c.settimeout(1.0)
                    told = False
                    while True:
                        try:
                            c.sendall(FLOOD)
                        except socket.timeout:
                            if not told:
                                print("held", flush=True)
                                told = True
                c.sendall(b"$\x00\x00\x00" + b"$\x02\xff\xff" + bytes(65535) + bytes(range(256)) * 40)
                c.sendall(b"RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n" + b"\xff" * 20000)
                c.sendall(b"RTSP/1.0 500 Oops\r\nCSeq: 77\r\n\r\n" + b"$\x09\x00\x10" + b"z" * 16)
    except OSError:
        pass
    c.close()
"""


def _tunnel_closed(gateway, sid, mark):
    gateway.wait_for_line(rf"^Rtsp Client {sid} TCP close$|^SID\[{sid}\] rtsp Client disconnected\.$",
                          timeout=45, start=mark)


def test_bad_cameras_and_bad_requests_harm_no_other_session(sandbox, gateway):
    start_camera(sandbox, "10.10.0.1", 8554)
    cameras = {}
    for port, mode in [(9000, "bad"), (9001, "silent"), (9002, "flood")]:
        p = sandbox.popen_in("community", ["/usr/bin/python3", "-c", BAD_CAMERA, "10.10.0.1", str(port), mode],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert p.stdout.readline().strip() == "ready"
        cameras[mode] = p
    good, good_sid = tunnel_app(sandbox, "good")
    assert good.open_tunnel(1, RTSP_BASE_PORT + good_sid)
    viewer = RtspClient(good.pipe(1), f"{TUNNEL_URL_PREFIX}10.10.0.1:8554/live")
    assert " 200 " in (viewer.play(udp=False)["PLAY"] or "")

    bad, bad_sid = tunnel_app(sandbox, "bad")
    for tid, port in [(1, 9000), (2, 9001)]:
        assert bad.open_tunnel(tid, RTSP_BASE_PORT + bad_sid)
        pipe = bad.pipe(tid)
        # Garbage and oversize requests first, then a real OPTIONS.
        pipe.send(bytes(range(256)) * 40)
        pipe.send(b"OPTIONS rtsp://127.0.0.1:54792/" + b"9" * 6000 + b"\r\n\r\n")
        pipe.send(b"$\x01\x00\x08RTCPRTCP")
        c = RtspClient(pipe, f"{TUNNEL_URL_PREFIX}10.10.0.1:{port}/x")
        c.request("OPTIONS", timeout=3)
        c.request("DESCRIBE", timeout=2)
        mark = gateway.mark()
        bad.close_tunnel(tid)
        _tunnel_closed(gateway, bad_sid, mark)

    # A camera floods the tunnel of a phone that has stopped taking data:
    # everything between them backs up until the gateway holds the camera
    # back. The app then hangs up: the gateway lets the tunnel and the camera go.
    flood_url = f"{TUNNEL_URL_PREFIX}10.10.0.1:9002/x"
    assert bad.open_tunnel(3, RTSP_BASE_PORT + bad_sid)
    c = RtspClient(bad.pipe(3), flood_url)
    assert " 200 " in (c.request("OPTIONS", timeout=10) or "")
    bad.hold_reading()
    flood = cameras["flood"].stdout
    assert select.select([flood], [], [], 60)[0] and flood.readline().strip() == "held"
    mark = gateway.mark()
    bad.close_tunnel(3)
    _tunnel_closed(gateway, bad_sid, mark)
    gateway.wait_for_line(rf"^==== Rtsp Event del\[{bad_sid}\] ====$", timeout=15, start=mark)
    bad.hold_reading(False)
    # The app sends a request and hangs up at once while the camera streams:
    # the gateway reads that request after the app's end has gone, with the
    # camera's data for the tunnel still coming, and every write into the
    # dead tunnel must fail as an error the relay handles.
    for tid in range(4, 12):
        assert bad.open_tunnel(tid, RTSP_BASE_PORT + bad_sid)
        pipe = bad.pipe(tid)
        c = RtspClient(pipe, flood_url)
        assert " 200 " in (c.request("OPTIONS", timeout=10) or "")
        mark = gateway.mark()
        pipe.send(f"DESCRIBE {flood_url} RTSP/1.0\r\nCSeq: 2\r\n\r\n".encode())
        bad.close_tunnel(tid)
        _tunnel_closed(gateway, bad_sid, mark)
        gateway.wait_for_line(rf"^==== Rtsp Event del\[{bad_sid}\] ====$", timeout=15, start=mark)
    bad.close()
    # The good session played on throughout.
    viewer.frames.clear()
    viewer.pump(2)
    assert viewer.frames[0] >= 20, dict(viewer.frames)
    assert gateway.running()
    viewer.teardown()
    good.close()
