"""Packet rate of the call media relay with the real daemon in the sandbox: a
door station on the community network rings an app at home through the P2P
relay, the app answers, and the door then sends a bounded burst of G.711 audio
packets (160 samples each) and of full-size H.264 video packets as fast as it
can. The app counts what arrives on channels 2 and 1. Printed: packets sent,
packets received and the rate at which they arrived.

Run by scripts/bench.sh with HUB_BUILD_DIR set to an optimised build."""
import os
import queue
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "system"))
sys.path.insert(0, str(HERE.parent / "tests" / "sandbox"))

from sandbox import Sandbox  # noqa: E402
import test_media as media  # noqa: E402
import test_p2p_sessions as p2p  # noqa: E402

AUDIO_PACKETS = 20000
VIDEO_PACKETS = 4000

LOAD_DOOR = r"""
import socket, sys, time
gw, invite, audio_port, video_port, n_audio, n_video = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
def bound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("10.10.0.1", port))
    return s
sip, audio, video = bound(5060), bound(4000), bound(4002)
sip.sendto(invite.replace(b"\n", b"\r\n"), (gw, 5061))
sip.settimeout(25)
while not sip.recv(4096).startswith(b"SIP/2.0 200 OK"):
    pass
def burst(sock, port, n, size, head):
    t0 = time.monotonic()
    for i in range(n):
        pkt = bytes([0x80, head, (i >> 8) & 0xFF, i & 0xFF]) + bytes(8) + bytes([0x7C, 0x05]) + bytes(size - 14)
        sock.sendto(pkt, (gw, port))
        if i % 64 == 63:
            time.sleep(0.001)  # let the kernel queues drain a little
    return time.monotonic() - t0
print("audio sent", n_audio, burst(audio, audio_port, n_audio, 172, 0), flush=True)
time.sleep(2)
print("video sent", n_video, burst(video, video_port, n_video, 1536, 96), flush=True)
"""


def count(app, quiet=3.0, limit=90.0):
    """Counts packets per channel until none came for `quiet` seconds.
    Returns {channel: (packets, seconds from the first to the last)}."""
    seen = {}
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            line = app.lines.get(timeout=quiet)
        except queue.Empty:
            break
        if line is None:
            break
        if line.startswith("recvhex 1 ") or line.startswith("recvhex 2 "):
            ch = int(line[8])
            now = time.monotonic()
            n, first, _ = seen.get(ch, (0, now, now))
            seen[ch] = (n + 1, first, now)
    return {ch: (n, last - first) for ch, (n, first, last) in seen.items()}


def memory(daemon_session):
    """Resident size now and at its peak (kB) of the HUB_core process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if open(f"/proc/{entry}/comm").read().strip() != "HUB_core" or os.getsid(int(entry)) != daemon_session:
                continue
            status = dict(l.split(":", 1) for l in open(f"/proc/{entry}/status").read().splitlines() if ":" in l)
            return int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])
        except (OSError, ValueError, KeyError):
            pass
    return 0, 0


def cpu_seconds(daemon_session):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if open(f"/proc/{entry}/comm").read().strip() == "HUB_core" and os.getsid(int(entry)) == daemon_session:
                    f = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
                    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
            except OSError:
                pass
    return 0.0


def rate(n, seconds):
    return f", {n / seconds:.0f} packets/s" if seconds > 0 else ""


def main():
    if "HUB_BUILD_DIR" not in os.environ:
        sys.exit("set HUB_BUILD_DIR to the build folder under test")
    with Sandbox() as sb:
        p2p._setup_gateway(sb)
        p2p._start_relay(sb)
        d = sb.start_daemon()
        d.wait_for_line(r"^A/V Stream Port bind\(\) success", timeout=20)
        d.wait_for_line(r"^P2PTunnelServer_Start Success", timeout=30)
        video_worker = any(line.startswith("Start Thread thread_RecordVProc") for line in d.lines)
        app = p2p.App(sb, "--on", "8,2,1")
        sid = app.sid()
        app.say(f"live {media.ACCOUNT} 1000")
        d.wait_for_line(rf"^Login channel \[{sid}\] device id : \[{media.ACCOUNT}\]$", timeout=10)
        n_video = VIDEO_PACKETS if video_worker else 0
        idle_rss, _ = memory(d.pid)
        cpu_before = cpu_seconds(d.pid)
        door = sb.popen_in("community", ["python3", "-c", LOAD_DOOR, media.GW, media.door_invite("load-call-1"),
                                         str(4100 + 2 * sid), str(4200 + 2 * sid), str(AUDIO_PACKETS),
                                         str(n_video)], stdout=subprocess.PIPE, text=True)
        invite = app.expect(r"^recvhex 8 ([0-9a-f]+)$", timeout=15)
        app.say("sendhex 8 " + media.phone_answer(bytes.fromhex(invite.group(1)).decode()).encode().hex())
        try:
            counts = count(app)
            out, _ = door.communicate(timeout=120)
            print(out, end="")
            got_audio, t_audio = counts.get(2, (0, 0.0))
            print(f"audio: {got_audio}/{AUDIO_PACKETS} packets reached the app{rate(got_audio, t_audio)}")
            if n_video:
                # Each 1536-byte packet reaches the app as two.
                got_video, t_video = counts.get(1, (0, 0.0))
                print(f"video: {got_video}/{2 * n_video} packets reached the app{rate(got_video, t_video)}")
            else:
                print("video: skipped, start-up does not start the video worker")
            rss, peak = memory(d.pid)
            cpu = cpu_seconds(d.pid) - cpu_before
            packets = got_audio + (counts.get(1, (0, 0.0))[0] if n_video else 0)
            print(f"daemon resident size: {idle_rss} kB idle, {rss} kB after the call, {peak} kB peak")
            if packets:
                print(f"daemon CPU: {cpu:.2f} s for {packets} packets out, {1e6 * cpu / packets:.1f} us per packet")
        finally:
            if door.poll() is None:
                door.kill()
            app.quit()


if __name__ == "__main__":
    main()
