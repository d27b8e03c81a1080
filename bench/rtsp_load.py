"""Speed of the RTSP relay with the real daemon in the sandbox.

Interleaved video from a camera in the community network to a player at
home, through the app's P2P tunnel, once through the gateway's RTSP relay
and once through a plain TCP forwarder (socat) in the gateway's network on
the same path (same camera, same tunnel, same player), in the same run. The
camera here is a fast stand-in that answers the RTSP handshake and then sends
full-size H.264 RTP frames as fast as TCP takes them for a fixed time, so the
path, not the camera, sets the rate.

Printed: Mbit/s and frames/s through each, their ratio (goal: at least 0.8),
the daemon's CPU per relayed frame, and the time from the player's OPTIONS
to the first video byte through the gateway against the same (GStreamer)
camera read directly from the gateway's network.

Run by scripts/bench.sh with HUB_BUILD_DIR set to an optimised build. Every
loop is bounded in count and time; all traffic stays in the sandbox."""
import json
import subprocess

from load_sandbox import ROOT, p2p_gateway
import media_load  # noqa: E402
import test_p2p_sessions as p2p  # noqa: E402
import test_rtsp_relay as rtsp  # noqa: E402

SECONDS = 5
FAST_CAMERA_PORT = 8555
SOCAT_PORT = 50000
TUNNEL_RELAY = 54792
TUNNEL_SOCAT = 54793

# A camera that sends interleaved frames as fast as it can for a while.
FAST_CAMERA = r"""
import re, socket, struct, sys, time
addr, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((addr, port)); srv.listen(4)
print("ready", flush=True)
sdp = "v=0\r\no=- 1 1 IN IP4 %s\r\ns=fast\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n" % addr
frames = b""
for i in range(200):
    rtp = struct.pack(">BBHII", 0x80, 96, i, i * 3600, 1) + bytes([0x7C, 0x01]) + bytes(1386)
    frames += b"$\x00" + struct.pack(">H", len(rtp)) + rtp
while True:
    c, _ = srv.accept()
    buf = b""
    playing = False
    while not playing:
        data = c.recv(4096)
        if not data:
            break
        buf += data
        while b"\r\n\r\n" in buf:
            req, buf = buf.split(b"\r\n\r\n", 1)
            req = req.decode(errors="replace")
            cseq = re.search(r"CSeq: *(\d+)", req).group(1)
            method = req.split(" ", 1)[0]
            head = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % cseq
            if method == "DESCRIBE":
                c.sendall((head + "Content-Base: rtsp://%s:%d/fast/\r\nContent-Type: application/sdp\r\n"
                           "Content-Length: %d\r\n\r\n%s" % (addr, port, len(sdp), sdp)).encode())
            elif method == "SETUP":
                c.sendall((head + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 12345678\r\n\r\n").encode())
            elif method == "PLAY":
                c.sendall((head + "Session: 12345678\r\nRTP-Info: url=rtsp://%s:%d/fast/stream=0;seq=0\r\n\r\n" % (addr, port)).encode())
                playing = True
            else:
                c.sendall((head + "\r\n").encode())
    end = time.monotonic() + seconds
    try:
        while playing and time.monotonic() < end:
            c.sendall(frames)
    except OSError:
        pass
    c.close()
"""

# The player: the handshake, then frames counted until the camera stops.
PLAYER = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
from rtsp_app import RtspClient, SocketPipe
port, camera, limit = int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
c = RtspClient(SocketPipe("127.0.0.1", port), "rtsp://127.0.0.1:%d/%s" % (port, camera))
t0 = time.monotonic()
c.play(udp=False)
last = time.monotonic()
seen = 0
while time.monotonic() - t0 < limit:
    if not c.pump(0.5):
        break
    n = sum(c.frames.values())
    if n == seen and n > 0:
        break
    seen, last = n, time.monotonic()
first = c.first_frame_at or last
print(json.dumps({"frames": c.frames.get(0, 0), "bytes": c.frame_bytes, "seconds": max(last - first, 1e-6),
                  "first_video": first - t0}), flush=True)
"""


def play(sb, port, camera, limit):
    r = sb.run_in("home", ["/usr/bin/python3", "-c", PLAYER, str(ROOT / "tests" / "sandbox"), str(port),
                           camera, str(limit)], timeout=limit + 60)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return json.loads(r.stdout.strip().splitlines()[-1])


def show(name, res):
    mbit = 8 * res["bytes"] / res["seconds"] / 1e6
    fps = res["frames"] / res["seconds"]
    print(f"{name}: {res['frames']} frames, {mbit:.1f} Mbit/s, {fps:.0f} frames/s")
    return mbit, fps


def main():
    def allow_forwarder(sb):
        # Tunnels reach only a session's RTSP ports unless the gateway's
        # settings open another one: the forwarder's port here.
        sb.write_file("/var/iot/p2psvc.ini", sb.read_file("/var/iot/p2psvc.ini") + f"[tunnel]\nallow={SOCAT_PORT}\n")

    with p2p_gateway(before_start=allow_forwarder) as (sb, d):
        camera = rtsp.start_camera(sb, rtsp.CAMERA, 8554)
        fast = sb.popen_in("community", ["/usr/bin/python3", "-c", FAST_CAMERA, rtsp.CAMERA,
                                         str(FAST_CAMERA_PORT), str(SECONDS)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert fast.stdout.readline().strip() == "ready"
        sb.popen_in_gateway(["socat", f"TCP-LISTEN:{SOCAT_PORT},bind=127.0.0.1,reuseaddr,fork",
                             f"TCP:{rtsp.CAMERA}:{FAST_CAMERA_PORT}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        app = p2p.App(sb, "--on", "3", "--live", "bench", "--live-every", "2000")
        sid = app.sid()
        app.say(f"tunnel {TUNNEL_RELAY} {54784 + sid}")
        app.expect(rf"^tunnel {TUNNEL_RELAY} -> ")
        app.say(f"tunnel {TUNNEL_SOCAT} {SOCAT_PORT}")
        app.expect(rf"^tunnel {TUNNEL_SOCAT} -> ")

        # The plain forwarder sees the camera under its own address.
        plain = play(sb, TUNNEL_SOCAT, "fast", SECONDS + 20)
        cpu0 = media_load.cpu_seconds(d.pid)
        relayed = play(sb, TUNNEL_RELAY, f"{rtsp.CAMERA}:{FAST_CAMERA_PORT}/fast", SECONDS + 20)
        cpu1 = media_load.cpu_seconds(d.pid)
        m_plain, f_plain = show("socat forwarder", plain)
        m_relay, f_relay = show("gateway RTSP relay", relayed)
        print(f"ratio relay/socat: {m_relay / max(m_plain, 1e-9):.2f} (Mbit/s), "
              f"{f_relay / max(f_plain, 1e-9):.2f} (frames/s); goal at least 0.8")
        if relayed["frames"]:
            print(f"daemon CPU: {cpu1 - cpu0:.2f} s for {relayed['frames']} frames, "
                  f"{1e6 * (cpu1 - cpu0) / relayed['frames']:.1f} us per frame")

        # Start-up time against the GStreamer camera: through the gateway,
        # and read directly from the gateway's own network.
        through = play(sb, TUNNEL_RELAY, f"{rtsp.CAMERA}:8554/live", 3)
        sb.popen_in_gateway(["socat", f"TCP-LISTEN:{SOCAT_PORT + 1},bind=127.0.0.1,reuseaddr,fork",
                             f"TCP:{rtsp.CAMERA}:8554"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        direct = sb.run_in_gateway(["/usr/bin/python3", "-c", PLAYER, str(ROOT / "tests" / "sandbox"),
                                    str(SOCAT_PORT + 1), "live", "3"], timeout=60)
        direct = json.loads(direct.stdout.strip().splitlines()[-1])
        print(f"OPTIONS to first video byte: {1000 * through['first_video']:.0f} ms through the gateway, "
              f"{1000 * direct['first_video']:.0f} ms reading the camera directly")
        app.quit()
        camera.kill()


if __name__ == "__main__":
    main()
