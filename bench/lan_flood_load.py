"""A door call while a LAN host floods the gateway's TCP ports, with the real
daemon in the sandbox.

One call: a door station on the community network rings an app at home
through the P2P relay and the app answers. The door then sends a bounded,
paced stream of G.711 audio (tools/mediaburst) while another host of the
community network opens 5,000 TCP connections to the LAN TCP ports (the RTSP
request and A/V ports and the two CMS command ports) and keeps them open.

Printed: the audio packets the door sent and the app received (the call's
audio loss), the connections the flood opened, how many the daemon holds, the
daemon's CPU during the flood and that of its busiest thread (the event loop,
which carries SIP and all media), and the same CPU figures for the call
without the flood.

Run by scripts/bench.sh with HUB_BUILD_DIR set to an optimised build. Every
loop is bounded in count and time; all traffic stays in the sandbox."""
import os
import time

from load_sandbox import p2p_gateway
import media_load as load  # noqa: E402
import test_lan_robustness as robust  # noqa: E402
import test_media as media  # noqa: E402
import test_p2p_sessions as p2p  # noqa: E402

CONNECTIONS = 5000
AUDIO_RATE = 50  # packets/s, one 20 ms G.711 packet each: a real call
AUDIO_SECONDS = 20
AUDIO_PACKETS = AUDIO_RATE * AUDIO_SECONDS


def thread_cpu(pid):
    """{tid: CPU seconds} of every thread of the process."""
    out = {}
    tck = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            f = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
            out[tid] = (int(f[11]) + int(f[12])) / tck
        except OSError:
            pass
    return out


def measure(pid, seconds):
    """Process CPU and the busiest thread's CPU over `seconds` (bounded sleep)."""
    t0, p0 = thread_cpu(pid), robust.cpu_seconds(pid)
    time.sleep(seconds)
    t1, p1 = thread_cpu(pid), robust.cpu_seconds(pid)
    busiest = max((t1[t] - t0.get(t, 0.0) for t in t1), default=0.0)
    return p1 - p0, busiest


def run_call(sb, d, flood_total):
    app = p2p.App(sb, "--on", "8")
    app.say("count 2")

    def door_args(sid, audio_port, video_port):
        return ["--rate", str(AUDIO_RATE), "--gap", "3000",
                "--send", f"{audio_port}:{4100 + 2 * sid}:{AUDIO_PACKETS}:172:0"]

    door = load.start_call(sb, d, app, media.ACCOUNT, 1 + (flood_total > 0), door_args)
    flood = robust.flood(sb, flood_total) if flood_total else None
    try:
        held = len(robust.descriptors(d.pid))
        cpu, busiest = measure(d.pid, AUDIO_SECONDS // 2)
        sent = load.line_of(door, "sent ", limit=AUDIO_SECONDS + 30)
        counts, dropped = load.settled_counts(app, limit=30)
        got = counts.get(2, (0, 0.0))[0]
        label = f"with {flood_total} connections opened" if flood_total else "without flood"
        print(f"call {label}: door sent {sent[2]} audio packets, app received {got} "
              f"({100 * (1 - got / max(int(sent[2]), 1)):.2f}% lost, {dropped} dropped by the app's P2P layer)")
        print(f"  daemon holds {held} descriptors; CPU over {AUDIO_SECONDS // 2} s of the call: "
              f"{cpu:.2f} s in all, {busiest:.2f} s in the busiest thread (the event loop)")
        load.line_of(door, "hung up", limit=20)
        door.wait(timeout=10)
    finally:
        if flood is not None:
            flood.stdin.close()
            flood.wait(timeout=20)
        if door.poll() is None:
            door.kill()
        app.quit()


def main():
    with p2p_gateway(community_hosts=2) as (sb, d):
        try:
            run_call(sb, d, 0)
            time.sleep(2)
            run_call(sb, d, CONNECTIONS)
        except Exception:
            print("\n".join(d.lines[-60:]))
            raise


if __name__ == "__main__":
    main()
