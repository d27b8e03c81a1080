"""Packet rate of the call media relay with the real daemon in the sandbox.

One call: a door station on the community network rings an app at home
through the P2P relay, the app answers; the door (tools/mediaburst, sendmmsg,
paced) sends a bounded burst of G.711 audio packets and of full-size H.264
video packets, which the app counts on channels 2 and 1 without printing them;
then the app sends a bounded burst of audio on channel 2, which the door
counts at its audio port. Eight calls: eight apps with eight accounts, eight
door INVITEs, the daemon's resident size idle, with the calls up, and after a
burst of media in all of them.

Printed: packets sent and received each way, the rates, the daemon's CPU per
packet, its resident size, and the packets the app's P2P layer dropped on
arrival (the gateway's own P2P counters are not visible from outside).

The yardstick, measured in the same run: tools/rawforward, a forwarder with
one receive and one send per packet, takes the same audio bursts on the
gateway's side (UDP in, the same framed TCP out, to a sink next to the
relay). A last call sends audio as fast as the door's socket takes it, and the
daemon's packets/s and CPU per packet are given as ratios to the forwarder's.

The platform runs as the sandbox runs it, secured (TLS to the relay and end
to end to the gateway); with --plain it runs without TLS, for comparing the
two.

Run by scripts/bench.sh with HUB_BUILD_DIR set to an optimised build. Every
loop is bounded in count and time; all traffic stays in the sandbox."""
import os
import re
import subprocess
import sys
import time

from load_sandbox import Sandbox, p2p_gateway
import test_media as media  # noqa: E402
import test_p2p_sessions as p2p  # noqa: E402

AUDIO_PACKETS = 200000
VIDEO_PACKETS = 50000
APP_AUDIO_PACKETS = 200000
RATE = 100000  # packets/s each sender aims at: the goal rate
CALLS = 8
CALL_AUDIO_PACKETS = 20000
CALL_VIDEO_PACKETS = 2000
CAPACITY_PACKETS = 300000  # unpaced audio burst of the capacity comparison
RAW_UDP_PORT = 4390        # the forwarder's port on the gateway side (unused by the daemon)
RAW_SINK_PORT = 47001

# The door's SIP side: INVITE, wait for the 200 OK, then hand the media to
# mediaburst while the SIP socket stays open (no BYE during the run).
DOOR = r"""
import re, socket, subprocess, sys
gw, invite, door, tool, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sip.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sip.bind((door, 5060))
sip.sendto(invite.replace("\n", "\r\n").encode(), (gw, 5061))
sip.settimeout(25)
while not (ok := sip.recv(4096).decode(errors="replace")).startswith("SIP/2.0 200 OK"):
    pass
print("answered", flush=True)
rc = subprocess.run([tool, *args], timeout=170).returncode
def h(name, text):
    return re.search(rf"^{name}: .*$", text, re.M).group(0).rstrip("\r")
bye = (f"BYE {invite.split()[1]} SIP/2.0\r\n{h('Via', invite)}\r\n{h('From', invite)}\r\n{h('To', ok)}\r\n"
       f"{h('Call-ID', invite)}\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n")
sip.sendto(bye.encode(), (gw, 5061))
sip.settimeout(5)
try:
    while not sip.recv(4096).startswith(b"SIP/2.0 200 OK"):
        pass
    print("hung up", flush=True)
except socket.timeout:
    print("hung up without answer", flush=True)
sys.exit(rc)
"""


def door_invite(call_id, account, door_ip):
    """The INVITE to `account` of the door station at door_ip (the gateway
    answers every door at port 5060, so each door has an address of its own)."""
    text = media.door_invite(call_id).replace(media.ACCOUNT, account).replace(media.DOOR, door_ip)
    head, sdp = text.split("\n\n", 1)
    head = re.sub(r"Content-Length: \d+", f"Content-Length: {len(sdp.replace(chr(10), chr(13) + chr(10)))}", head)
    return head + "\n\n" + sdp


def udp_errors(sb, ns):
    """UDP datagrams the kernel of a namespace dropped for a full receive
    buffer (RcvbufErrors) and in all (InErrors): outside the gateway's code."""
    r = sb.run_in(ns, ["cat", "/proc/net/snmp"])
    rows = [l.split()[1:] for l in r.stdout.splitlines() if l.startswith("Udp:")]
    fields = dict(zip(rows[0], rows[1])) if len(rows) >= 2 else {}
    return int(fields.get("RcvbufErrors", 0)), int(fields.get("InErrors", 0))


def proc_of(daemon_session):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if (open(f"/proc/{entry}/comm").read().strip() == "HUB_core"
                        and os.getsid(int(entry)) == daemon_session):
                    return entry
            except OSError:
                pass
    return None


def memory(daemon_session):
    """Resident size now and at its peak (kB) of the HUB_core process."""
    pid = proc_of(daemon_session)
    try:
        status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status").read().splitlines() if ":" in l)
        return int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])
    except (OSError, ValueError, KeyError, TypeError):
        return 0, 0


def cpu_seconds(daemon_session):
    pid = proc_of(daemon_session)
    try:
        f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, TypeError):
        return 0.0


def thread_seconds(daemon_session):
    """{thread id: CPU seconds} of every thread of the HUB_core process."""
    pid = proc_of(daemon_session)
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except (OSError, TypeError):
        return out
    for tid in tids:
        try:
            f = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
            out[tid] = (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError, IndexError):
            pass
    return out


def busiest_threads(before, after, wall, packets, top=4):
    """The daemon's busiest threads between two thread_seconds() snapshots: a
    thread near 100 % of one CPU over the burst is what bounds the rate."""
    used = sorted(((after[t] - before.get(t, 0.0), t) for t in after), reverse=True)[:top]
    return "; ".join(f"thread {t}: {100 * s / max(wall, 1e-9):.0f}% of a CPU, {1e6 * s / max(packets, 1):.1f} us/packet"
                     for s, t in used if s > 0)


def machine_ticks():
    """(busy, total) clock ticks of all CPUs since boot."""
    f = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    idle = f[3] + (f[4] if len(f) > 4 else 0)
    return sum(f) - idle, sum(f)


def busy_since(before):
    busy, total = machine_ticks()
    return f"machine busy {100 * (busy - before[0]) / max(total - before[1], 1):.0f}% of {os.cpu_count()} CPUs"


def rate(n, seconds):
    return f", {n / seconds:.0f} packets/s" if seconds > 0 else ""


def app_counts(app, timeout=5.0):
    """{channel: (packets, seconds first to last)} and the app's own drops."""
    app.say("counts")
    out = {}
    while True:
        line = app.expect(r"^(count \d+ \d+ [0-9.]+|dropped \d+)$", timeout).group(1).split()
        if line[0] == "dropped":
            return out, int(line[1])
        out[int(line[1])] = (int(line[2]), float(line[3]))


def settled_counts(app, limit=120.0):
    """Polls the app's counters until they stop growing for two seconds."""
    deadline = time.monotonic() + limit
    last, still = None, 0
    while time.monotonic() < deadline:
        counts, dropped = app_counts(app)
        still = still + 1 if counts == last else 0
        if still >= 2:
            break
        last = counts
        time.sleep(1)
    return counts, dropped


def line_of(proc, prefix, limit=60.0):
    """Next stdout line of a door process that starts with prefix (bounded)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith(prefix):
            return line.split()
    raise RuntimeError(f"door: no {prefix!r} line")


def start_call(sb, d, app, account, index, door_args):
    """Logs the app in with `account`, rings it from door number `index`
    (10.10.0.1 + index), answers. Returns the door process."""
    sid = app.sid()
    app.say(f"live {account} 1000")
    d.wait_for_line(rf"^Login channel \[{sid}\] device id : \[{account}\]$", timeout=10)
    door_ip = f"10.10.0.{1 + index}"
    tool = str(sb.build / "tools" / "mediaburst" / "mediaburst")
    args = ["--src", door_ip, "--dst", media.GW, "--rate", str(RATE), "--gap", "500",
            *door_args(sid, media.DOOR_AUDIO, media.DOOR_VIDEO)]
    door = sb.popen_in("community", ["/usr/bin/python3", "-c", DOOR, media.GW,
                                     door_invite(f"load-call-{index}", account, door_ip),
                                     door_ip, tool, *args], stdout=subprocess.PIPE, text=True)
    invite = app.expect(r"^recvhex 8 ([0-9a-f]+)$", timeout=15)
    app.say("sendhex 8 " + media.phone_answer(bytes.fromhex(invite.group(1)).decode()).encode().hex())
    line_of(door, "answered", limit=15)
    return door


def one_call(sb, d, video_worker):
    n_video = VIDEO_PACKETS if video_worker else 0
    app = p2p.App(sb, "--on", "8")
    app.say("count 1")
    app.say("count 2")
    cpu0 = cpu_seconds(d.pid)
    threads0 = thread_seconds(d.pid)

    def door_args(sid, audio_port, video_port):
        return ["--send", f"{audio_port}:{4100 + 2 * sid}:{AUDIO_PACKETS}:172:0",
                "--send", f"{video_port}:{4200 + 2 * sid}:{n_video}:1536:96",
                "--listen", str(audio_port), "--quiet", "3000", "--limit", "60000"]

    door = start_call(sb, d, app, media.ACCOUNT, CALLS, door_args)  # a door of its own
    gw_errors0 = udp_errors(sb, "gw")
    ticks = machine_ticks()
    try:
        for _ in range(2):
            sent = line_of(door, "sent ")
            print(f"door sent {sent[2]} packets from port {sent[1]} in {float(sent[3]):.3f} s "
                  f"({int(sent[2]) / max(float(sent[3]), 1e-9):.0f} packets/s), {sent[4]} refused by its kernel")
        line_of(door, "ready")
        busy = busy_since(ticks)  # over the bursts only, not the settling below
        counts, dropped = settled_counts(app)
        got_audio, t_audio = counts.get(2, (0, 0.0))
        got_video, t_video = counts.get(1, (0, 0.0))
        print(f"LAN -> app audio: {got_audio}/{AUDIO_PACKETS} packets reached the app{rate(got_audio, t_audio)}")
        if n_video:
            # Each 1536-byte packet reaches the app as two.
            print(f"LAN -> app video: {got_video}/{2 * n_video} packets reached the app{rate(got_video, t_video)}")
        else:
            print("LAN -> app video: skipped, start-up does not start the video worker")
        print(f"app's P2P layer dropped on arrival: {dropped}; {busy} during the bursts")
        gw_errors1 = udp_errors(sb, "gw")
        print(f"gateway kernel dropped (full socket buffer) LAN -> app: {gw_errors1[0] - gw_errors0[0]} datagrams, "
              f"UDP in-errors {gw_errors1[1] - gw_errors0[1]}")
        door_errors0 = udp_errors(sb, "community")
        cpu1 = cpu_seconds(d.pid)
        threads1 = thread_seconds(d.pid)
        print(f"  LAN -> app: {busiest_threads(threads0, threads1, max(t_audio, t_video), got_audio + got_video)}")
        ticks = machine_ticks()
        app.say(f"burst 2 {APP_AUDIO_PACKETS} 172 {RATE}")
        burst = app.expect(r"^burst 2 (\d+) (\d+) ([0-9.]+)$", timeout=120)
        busy = busy_since(ticks)
        n, failed, secs = int(burst.group(1)), int(burst.group(2)), float(burst.group(3))
        print(f"app sent {n} audio packets in {secs:.3f} s ({n / max(secs, 1e-9):.0f} packets/s), "
              f"{failed} refused by its P2P layer")
        got = line_of(door, "received ", limit=120)
        got_back, t_back = int(got[2]), float(got[3])
        print(f"app -> LAN audio: {got_back}/{n - failed} packets reached the door{rate(got_back, t_back)}")
        cpu2 = cpu_seconds(d.pid)
        print(f"  app -> LAN: {busiest_threads(threads1, thread_seconds(d.pid), t_back, got_back)}")
        door_errors1 = udp_errors(sb, "community")
        print(f"door kernel dropped (full socket buffer) app -> LAN: {door_errors1[0] - door_errors0[0]} datagrams; "
              f"{busy} during the burst")
        out_lan_app = got_audio + got_video
        if out_lan_app:
            print(f"daemon CPU LAN -> app: {cpu1 - cpu0:.2f} s for {out_lan_app} packets out, "
                  f"{1e6 * (cpu1 - cpu0) / out_lan_app:.1f} us per packet")
        if got_back:
            print(f"daemon CPU app -> LAN: {cpu2 - cpu1:.2f} s for {got_back} packets out, "
                  f"{1e6 * (cpu2 - cpu1) / got_back:.1f} us per packet")
        print(f"door: {' '.join(line_of(door, 'hung up', limit=15))}")
        door.wait(timeout=10)
    finally:
        if door.poll() is None:
            door.kill()
        app.quit()


def raw_forwarder(sb, count, pps):
    """One audio burst of count packets at pps (0: unpaced) through the
    yardstick forwarder in the gateway's namespace. Returns (forwarded,
    reached the sink, seconds first to last at the sink, forwarder CPU s)."""
    tool = str(sb.build / "tools" / "rawforward" / "rawforward")
    sink = sb.popen_in("home", [tool, "sink", "--bind", p2p.RELAY_IP, "--port", str(RAW_SINK_PORT),
                                "--quiet", "3000", "--limit", "120000"], stdout=subprocess.PIPE, text=True)
    fwd = None
    try:
        line_of(sink, "listening", limit=15)
        fwd = sb.popen_in("gw", [tool, "forward", "--listen", str(RAW_UDP_PORT),
                                 "--to", f"{p2p.RELAY_IP}:{RAW_SINK_PORT}", "--quiet", "3000",
                                 "--limit", "120000"], stdout=subprocess.PIPE, text=True)
        line_of(fwd, "ready", limit=15)
        burst = sb.run_in("community", [str(sb.build / "tools" / "mediaburst" / "mediaburst"),
                                        "--src", media.DOOR, "--dst", media.GW, "--rate", str(pps),
                                        "--send", f"47110:{RAW_UDP_PORT}:{count}:172:0"], timeout=120)
        assert burst.returncode == 0, burst.stderr
        sent = next((l.split() for l in burst.stdout.splitlines() if l.startswith("sent ")), None)
        if sent:
            print(f"  door sent {int(sent[2]) / max(float(sent[3]), 1e-9):.0f} packets/s to the raw forwarder")
        done = line_of(fwd, "forwarded ", limit=130)
        got = line_of(sink, "received ", limit=30)
        return int(done[1]), int(got[1]), float(got[2]), float(done[3])
    finally:
        for proc in (fwd, sink):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)


def raw_baseline(sb):
    """The forwarder at the goal rate and unpaced; returns the unpaced figures."""
    result = None
    for pps, count in ((RATE, AUDIO_PACKETS), (0, CAPACITY_PACKETS)):
        ticks = machine_ticks()
        fwd, got, secs, cpu = raw_forwarder(sb, count, pps)
        how = f"paced {pps}/s" if pps else "unpaced"
        print(f"raw forwarder, audio {how}: {got}/{count} packets reached its sink{rate(got, secs)}, "
              f"CPU {1e6 * cpu / max(fwd, 1):.1f} us per packet; {busy_since(ticks)}")
        result = (got, secs, cpu, fwd)
    return result


def capacity_call(sb, d, raw):
    """A call whose door sends audio as fast as its socket takes it: the
    daemon's packets/s and CPU per packet against the forwarder's."""
    app = p2p.App(sb, "--on", "8")
    app.say("count 2")

    def door_args(sid, audio_port, video_port):
        return ["--rate", "0", "--send", f"{audio_port}:{4100 + 2 * sid}:{CAPACITY_PACKETS}:172:0"]

    ticks = machine_ticks()
    cpu0 = cpu_seconds(d.pid)
    threads0 = thread_seconds(d.pid)
    door = start_call(sb, d, app, "100200300499", CALLS + 1, door_args)
    try:
        sent = line_of(door, "sent ")
        sent_rate = int(sent[2]) / max(float(sent[3]), 1e-9)
        line_of(door, "ready")
        counts, dropped = settled_counts(app)
        cpu = cpu_seconds(d.pid) - cpu0
        got, secs = counts.get(2, (0, 0.0))
        print(f"daemon, audio unpaced: door sent {sent_rate:.0f} packets/s; {got}/{CAPACITY_PACKETS} packets "
              f"reached the app{rate(got, secs)}, CPU {1e6 * cpu / max(got, 1):.1f} us per packet, "
              f"{dropped} dropped by the app; {busy_since(ticks)}")
        # The door's sending is the limit when the app got about as fast as it sent.
        print("  sender is the limit" if got / max(secs, 1e-9) >= 0.95 * sent_rate else "  sender is not the limit")
        print(f"  {busiest_threads(threads0, thread_seconds(d.pid), secs, got)}")
        raw_got, raw_secs, raw_cpu, raw_fwd = raw
        if got and secs > 0 and raw_got and raw_secs > 0:
            print(f"daemon / raw forwarder: {(got / secs) / (raw_got / raw_secs):.2f} x the packets/s, "
                  f"{(cpu / got) / max(raw_cpu / max(raw_fwd, 1), 1e-12):.2f} x the CPU per packet")
    finally:
        if door.poll() is None:
            door.kill()
        app.quit()


def eight_calls(sb, d, video_worker):
    n_video = CALL_VIDEO_PACKETS if video_worker else 0
    apps, doors = [], []
    try:
        for i in range(CALLS):
            app = p2p.App(sb, "--on", "8")
            app.say("count 1")
            app.say("count 2")
            apps.append(app)

            def door_args(sid, audio_port, video_port):
                # The media waits until every call is up: the gap before the first burst.
                return ["--rate", str(RATE // CALLS), "--gap", "0", "--send", f"{audio_port}:{4100 + 2 * sid}:0:172:0",
                        "--gap", str(1000 * (CALLS - i) + 2000),
                        "--send", f"{audio_port}:{4100 + 2 * sid}:{CALL_AUDIO_PACKETS}:172:0",
                        "--gap", "200",
                        "--send", f"{video_port}:{4200 + 2 * sid}:{n_video}:1536:96"]

            doors.append(start_call(sb, d, app, f"1002003004{10 + i}", i, door_args))
            time.sleep(1)
        rss, _ = memory(d.pid)
        print(f"daemon resident size with {len(doors)} calls up: {rss} kB")
        for door in doors:
            line_of(door, "ready", limit=60)
        total = 0
        for i, app in enumerate(apps):
            counts, dropped = settled_counts(app, limit=30)
            got = sum(n for n, _ in counts.values())
            total += got
            print(f"call {i + 1}: {counts.get(2, (0, 0))[0]}/{CALL_AUDIO_PACKETS} audio, "
                  f"{counts.get(1, (0, 0))[0]}/{2 * n_video} video packets reached the app, {dropped} dropped by it")
        rss, peak = memory(d.pid)
        print(f"daemon resident size after media in {len(doors)} calls: {rss} kB, {peak} kB peak")
    finally:
        for door in doors:
            if door.poll() is None:
                door.kill()
        for app in apps:
            app.quit()


def main():
    if "--plain" in sys.argv[1:]:
        Sandbox.p2p_plain = True
    print(f"platform: {'plain' if Sandbox.p2p_plain else 'TLS'}")
    with p2p_gateway(community_hosts=CALLS + 1) as (sb, d):
        video_worker = any(line.startswith("Start Thread thread_RecordVProc") for line in d.lines)
        rss, peak = memory(d.pid)
        print(f"daemon resident size idle: {rss} kB ({peak} kB peak)")
        raw = raw_baseline(sb)
        one_call(sb, d, video_worker)
        time.sleep(2)
        capacity_call(sb, d, raw)
        time.sleep(2)
        rss, peak = memory(d.pid)
        print(f"daemon resident size after one call: {rss} kB ({peak} kB peak)")
        try:
            eight_calls(sb, d, video_worker)
        except Exception:
            print("\n".join(d.lines[-60:]))
            raise


if __name__ == "__main__":
    main()
