"""Command-line front of the sandbox: a simulated installation for a person.

    python3 tests/sandbox/cli.py run [--build DIR]

creates the sandbox, starts the local server emulator (RezoZOZ) in the home
network and HUB_core in the gateway with its console on this terminal (keys
are passed on one at a time), and removes everything again on Ctrl-C or at the
end of input. From a second terminal,

    python3 tests/sandbox/cli.py ring [ACCOUNT]

rings the gateway from a simulated door station (SIPp) in the community
network of the running sandbox; with no app connected, the pushes for the call
show up on the first terminal as the local push peers receive them ("[robot]",
"[jpush]", "[gcm]", "[baidu]"): ring GW50_1 for an Android phone (batch after
3 s), GW43_1 for an iPhone (VoIP push at once). And

    python3 tests/sandbox/cli.py app [ACCOUNT] [--answer SECONDS]

connects a phone app logged in with the account; with --answer it rings and
picks up door calls by itself (type "bye" to hang up from the phone).

    python3 tests/sandbox/cli.py watch [--camera ADDR[:PORT]/PATH] [--save FILE --seconds N]

watches the installation's camera (an RTSP server at 10.10.0.50 in the
community network) through the gateway, the way the phone app's player does:
an app connects, opens a tunnel from 127.0.0.1:54792 in the home network to
the gateway's RTSP port of its session, and ffplay plays
rtsp://127.0.0.1:54792/<camera>; with --save, ffmpeg stores N seconds instead.

    python3 tests/sandbox/cli.py update

starts the update servers (update_servers.py): the CMS file server at the
CMS's address 10.10.0.1 (port 80) with a newer update file of each component
(made with tools/updatefile), and the maker's firmware-list and REST servers
at 192.168.1.3 in the home network with a newer cloud auto-update package (the
gateway of the running sandbox is pointed at them from its start). It then
plays the CMS announcing "fwUpdate" and prints each update step the gateway
reports to the CMS (steps 1 to 4 per component; one reboot is recorded after
the pass). Press U on the gateway's console for the
cloud auto-update.

The gateway's own SSH server (OpenSSH, 127.0.0.1:22 inside the gateway, keys
made for this run) is reached through the app's SSH tunnel:

    python3 tests/sandbox/cli.py ssh [COMMAND...]

runs ssh in the home network with the app client as its ProxyCommand
(p2papp --ssh NAME), logged in as root with the sandbox's user key: a shell on
the gateway, or the command's output.

The building's management system (CMS emulator) runs at 10.10.0.1:

    python3 tests/sandbox/cli.py cms announce CMS-Address '{"ip":"10.10.0.1","url":"http://10.10.0.1:80"}'
    python3 tests/sandbox/cli.py cms request '{"action":"getConfig","data":{"configName":"System"}}'
    python3 tests/sandbox/cli.py cms watch
    python3 tests/sandbox/cli.py cms get System
    python3 tests/sandbox/cli.py cms set RGX4000Param '{"NickName":"Roof Garden","CallNumber":"1203"}'

broadcasts an action on the community network (twice, one serial; without
data an example is used), sends a request to the gateway's command port and
shows the answer, prints the reports and discovery broadcasts that reach
the CMS as they arrive, reads a configuration document (System,
RGX4000Param, WatchDog) or changes settings with the given content. A
network change in "System" rewrites the gateway's interfaces file and
reboots it (the sandbox only records the reboot).

The board's companions run beside HUB_core: the I/O process (indicators and
keys; the first terminal shows "[io] cloud indicator: flash 1" and the like
as they change) and the IoT manager (emulator on 127.0.0.1, with stand-ins for
the MQTT proxy on 127.0.0.1:54560, a thermostat service on 127.0.0.1:54530
and a LAN device server at 192.168.0.83:54528 in the home network):

    python3 tests/sandbox/cli.py io press option short           # or: option long, factory short, factory long
    python3 tests/sandbox/cli.py iotm send 0 gw                   # a frame to TCP 54544 (here: block size)
    python3 tests/sandbox/cli.py iotm send 2 "" '{"action":"hello"}'   # to every app (and the MQTT proxy)
    python3 tests/sandbox/cli.py iotm queue 3 '{"action":"picture","url":"rtsp://10.10.0.50:554/live"}'
    python3 tests/sandbox/cli.py iotm watch                       # what reaches the IoT manager and its peers
"""
import argparse
import io
import json
import os
import re
import select
import signal
import subprocess
import sys
import tarfile
import tempfile
import termios
import threading
import time
import tty
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from sandbox import Sandbox  # noqa: E402
from cms_emulator import CmsEmulator  # noqa: E402
from companions import IoProcess, IotManager, LanRecorder  # noqa: E402
from push_servers import PushServers  # noqa: E402
from rezozoz import DEFAULT_SEED, RezoZozServer  # noqa: E402
from sim_phone import run_answering_phone  # noqa: E402
from ssh_server import SshServer, ssh_options, user_key  # noqa: E402

REPO_BUILD = Path(__file__).resolve().parent.parent.parent / "build" / "release"

HERE = Path(__file__).resolve().parent
REZOZOZ_IP = "192.168.1.2"
# The robot push server and the providers' interfaces, all in one peer.
PUSH_IP = "192.168.1.3"
PUSH_SEED = HERE / "fixtures" / "rezozoz_push_seed.sql"
CMS_IP = "10.10.0.1"
# The simulated installation's P2P relay server sits at the home network's
# router; the gateway logs in to it under this UID.
RELAY_IP = "192.168.1.1"
RELAY_PORT = 42800
GATEWAY_UID = "HUBSIM00000000000001"
# The installation's camera, and the local port of the app's RTSP tunnel.
CAMERA_IP = "10.10.0.50"
CAMERA = f"{CAMERA_IP}/live"
RTSP_TUNNEL_PORT = 54792
RTSP_BASE_PORT = 54784
# The update servers (CMS file server, maker's firmware list and REST server).
UPDATE_IP = "192.168.1.3"


def run(args):
    if args.build:
        os.environ["HUB_BUILD_DIR"] = str(Path(args.build).resolve())
    stdin_fd = sys.stdin.fileno()
    saved = termios.tcgetattr(stdin_fd) if os.isatty(stdin_fd) else None
    # SIGTERM (e.g. from a supervisor) ends the run like Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    with Sandbox(echo=True) as sb:
        print(f"sandbox {sb.id}: gateway eth0 192.168.1.20 (home peer 192.168.1.1), "
              f"eth1 10.10.0.20 (community peer 10.10.0.1); root {sb.root}", flush=True)
        # The installation's local server sits in the home network; the
        # gateway learns its address from the configuration file, which it
        # completes with factory values on its first start.
        RezoZozServer(sb, ns="home", address=REZOZOZ_IP, seed=[DEFAULT_SEED, PUSH_SEED])
        CmsEmulator(sb, ns="community", address=CMS_IP)
        push = PushServers(sb, ns="home", address=PUSH_IP, api_key="demo-key", secret_key="demo-secret", echo=True)
        push.configure()
        threading.Thread(target=lambda: [print(l, end="", flush=True) for l in push.proc.stdout],
                         daemon=True).start()
        sb.write_file("/var/iot/hubcore.ini",
                      f"[7_VDPSet]\nTutk_UID=\nETutk_UID={GATEWAY_UID}\nRezoZozIP={REZOZOZ_IP}\nCmsIP={CMS_IP}\n"
                      "GroupID=GW42\nNickName=Sim Home\n"
                      "[PushServer]\nPushType=2\nGCMpush=1\nApiKey=demo-key\nSecretKey=demo-secret\n"
                      f"[Robot]\nRobotIP={PUSH_IP}\n")
        sb.write_file("/var/iot/p2psvc.ini", f"[relay]\nhost={RELAY_IP}\nport={RELAY_PORT}\n")
        sb.write_file("/var/iot/update.ini",
                      f"[firmware]\nhost={UPDATE_IP}\nport=8006\n[rest]\nhost={UPDATE_IP}\nport=8090\n")
        relay = sb.popen_in("home", [str(sb.build / "tools" / "p2prelay" / "p2prelay"), "-b", RELAY_IP,
                                     "-p", str(RELAY_PORT)], stdout=subprocess.PIPE, text=True)
        relay.stdout.readline()
        start_camera(sb)
        start_companions(sb)
        SshServer(sb)
        print(f"camera (RTSP, H.264 and G.711) at rtsp://{CAMERA_IP}:554/live in the community network",
              flush=True)
        print(f"RezoZOZ emulator at {REZOZOZ_IP}:61696, P2P relay at {RELAY_IP}:{RELAY_PORT}, "
              f"gateway UID {GATEWAY_UID}", flush=True)
        print(f"push peers at {PUSH_IP}: robot push server 9009, JPush/GCM https 443, Baidu http 80", flush=True)
        print(f"CMS emulator at {CMS_IP} (reports on TCP 53760)", flush=True)
        print("ring from a door station: python3 tests/sandbox/cli.py ring [ACCOUNT]", flush=True)
        print("...and see its pushes:    python3 tests/sandbox/cli.py ring GW50_1  (or GW43_1)", flush=True)
        print("play the CMS:             python3 tests/sandbox/cli.py cms announce|request|watch ...", flush=True)
        print("connect a phone app:      python3 tests/sandbox/cli.py app [ACCOUNT]", flush=True)
        print("...that answers calls:    python3 tests/sandbox/cli.py app [ACCOUNT] --answer 3", flush=True)
        print("watch the camera:         python3 tests/sandbox/cli.py watch [--save FILE --seconds N]",
              flush=True)
        print("update servers:           python3 tests/sandbox/cli.py update", flush=True)
        print("press a key of the board: python3 tests/sandbox/cli.py io press option|factory short|long",
              flush=True)
        print("play the IoT manager:     python3 tests/sandbox/cli.py iotm send|queue|watch ...", flush=True)
        print("a shell on the gateway:   python3 tests/sandbox/cli.py ssh [COMMAND...]", flush=True)
        print("keys go to the HUB_core console; Ctrl-C or end of input stops it", flush=True)
        d = sb.start_daemon()
        try:
            if saved is not None:
                tty.setcbreak(stdin_fd)  # single keys, Ctrl-C still interrupts
            while d.running():
                r, _, _ = select.select([stdin_fd], [], [], 0.5)
                if r:
                    data = os.read(stdin_fd, 64)
                    if not data:
                        break
                    d.type(data)
        except KeyboardInterrupt:
            pass
        finally:
            if saved is not None:
                termios.tcsetattr(stdin_fd, termios.TCSADRAIN, saved)
            print("\nstopping HUB_core and removing the sandbox", flush=True)
            d.stop()
    return 0


def start_camera(sb):
    """A GStreamer RTSP server as the building's camera; its address is the
    community network's source address so that its media comes from it."""
    sb.run_in("community", ["ip", "addr", "add", f"{CAMERA_IP}/16", "dev", "eth0"])
    sb.run_in("community", ["ip", "route", "change", "10.10.0.0/16", "dev", "eth0", "proto", "kernel",
                            "scope", "link", "src", CAMERA_IP])
    cam = sb.popen_in("community", ["/usr/bin/python3", str(HERE / "rtsp_camera.py"), "--bind", CAMERA_IP,
                                    "--port", "554", "--audio"], stdout=subprocess.PIPE, text=True)
    cam.stdout.readline()
    return cam


# The LAN device server of the household, in the home network.
LAN_DEVICE_IP = "192.168.0.83"


def start_companions(sb):
    """The I/O process and the IoT manager in the gateway, the device server in
    the home network; the indicator changes show on this terminal."""
    io = IoProcess(sb)

    def show_indicators():
        seen = 0
        while True:
            io.wait_for(lambda e: "line" in e, timeout=1e9, start=seen)
            with io._cond:
                fresh, seen = io.entries[seen:], len(io.entries)
            for e in fresh:
                if "line" in e:
                    print(e["line"], flush=True)

    threading.Thread(target=show_indicators, daemon=True).start()
    log = sb.root / "iotm.jsonl"
    IotManager(sb, record=["mqtt=127.0.0.1:54560", "thermostat=127.0.0.1:54530"], log=log)
    sb.run_in("home", ["ip", "addr", "add", f"{LAN_DEVICE_IP}/24", "dev", "eth0"])
    LanRecorder(sb, "home", [f"devices={LAN_DEVICE_IP}:54528"], log=log)
    print(f"I/O process and IoT manager on the board (queues 0x6288, 0x6388; frames on 54544); "
          f"LAN device server at {LAN_DEVICE_IP}:54528", flush=True)


def io(args):
    """Presses a key of the running sandbox's board."""
    sid = running_sandbox(args.sandbox)
    if sid is None:
        return 1
    return subprocess.call(gateway_namespaces(sid) + ["/usr/bin/python3", str(HERE / "io_process.py"), "press",
                                                      args.key, args.how])


def iotm(args):
    """Plays the IoT manager against the running sandbox."""
    sid = running_sandbox(args.sandbox)
    if sid is None:
        return 1
    if args.what == "watch":
        logs = sorted(Path(tempfile.gettempdir()).glob(f"{sid}-root-*/iotm.jsonl"))
        if not logs:
            print("the IoT manager has not recorded anything yet; try again", file=sys.stderr)
            return 1
        print(f"what reaches the IoT manager and its peers ({logs[0]}); Ctrl-C ends", flush=True)
        try:
            return subprocess.call(["tail", "-n", "+1", "-f", str(logs[0])])
        except KeyboardInterrupt:
            return 0
    tool = ["/usr/bin/python3", str(HERE / "iotm_emulator.py")]
    if args.what == "send":
        return subprocess.call(gateway_namespaces(sid) + tool + ["send", *args.args])
    return subprocess.call(gateway_namespaces(sid) + tool + ["queue", *args.args])


def gateway_namespaces(sid):
    """Command prefix entering the running sandbox's gateway (network and IPC
    namespaces of its holder process)."""
    out = subprocess.run(["ip", "netns", "pids", f"{sid}-gw"], stdout=subprocess.PIPE, text=True).stdout.split()
    holder = next((p for p in out if Path(f"/proc/{p}/cmdline").read_bytes().startswith(b"sleep")), out[0])
    return ["nsenter", "-t", holder, "-m", "-i", "-n", "--"]


def running_sandbox(wanted):
    """The id of the one running sandbox (or the wanted one), else None."""
    out = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True).stdout
    ids = sorted(set(re.findall(r"^(hb[0-9a-f]{6})-comm", out, re.M)))
    if wanted:
        ids = [i for i in ids if i == wanted]
    if len(ids) != 1:
        print("no single running sandbox found" + (f": {', '.join(ids)}" if ids else ""), file=sys.stderr)
        return None
    return ids[0]


def ring(args):
    """Runs the door-station call scenario against the running sandbox."""
    sid = running_sandbox(args.sandbox)
    if sid is None:
        return 1
    print(f"door station 10.10.0.1 rings {args.account} at 10.10.0.20:5061", flush=True)
    cmd = ["ip", "netns", "exec", f"{sid}-comm", "sipp", "10.10.0.20:5061",
           "-sf", str(HERE / "sipp" / "door_call.xml"), "-s", args.account,
           "-i", "10.10.0.1", "-p", "5060", "-m", "1", "-trace_msg", "-message_file", "/dev/stdout"]
    return subprocess.call(cmd)


def app_security(sid):
    """The p2papp options (relay CA, pin store, or plain) the running sandbox gives its apps."""
    roots = sorted(Path(tempfile.gettempdir()).glob(f"{sid}-root-*"))
    args_file = roots[0] / ".relay" / "p2papp-args" if roots else None
    return args_file.read_text().split() if args_file and args_file.exists() else []


def app(args):
    """Connects the P2P app client, as the resident's phone, to the running sandbox."""
    sid = running_sandbox(args.sandbox)
    if sid is None:
        return 1
    tool = Path(args.build or REPO_BUILD).resolve() / "tools" / "p2papp" / "p2papp"
    print(f"phone app of account {args.account} connects through {RELAY_IP}:{RELAY_PORT}; "
          "type commands (help lists them)", flush=True)
    app_cmd = ["ip", "netns", "exec", f"{sid}-home", str(tool), *app_security(sid), "--relay",
               f"{RELAY_IP}:{RELAY_PORT}", "--uid", GATEWAY_UID]
    if args.answer is not None:
        print(f"answering phone: 180 at once, 200 OK after {args.answer:g} s; type bye to hang up", flush=True)
        return run_answering_phone(app_cmd, args.account, args.answer)
    # The heartbeat on channel 3 logs the app in: its device id is the account
    # that door stations ring.
    return subprocess.call(app_cmd + ["--on", "1,2,3,8", "--live", f"{args.account},simphone,Resident",
                                      "--live-every", "5000"])


def watch(args):
    """Plays (or saves) the camera through the gateway like the phone app's player."""
    sid = running_sandbox(args.sandbox)
    if sid is None:
        return 1
    tool = Path(args.build or REPO_BUILD).resolve() / "tools" / "p2papp" / "p2papp"
    app_proc = subprocess.Popen(["ip", "netns", "exec", f"{sid}-home", str(tool), *app_security(sid), "--relay",
                                 f"{RELAY_IP}:{RELAY_PORT}", "--uid", GATEWAY_UID, "--on", "3",
                                 "--live", "viewer", "--live-every", "5000"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    try:
        session = None
        for line in app_proc.stdout:
            m = re.match(r"^connected sid (\d+)$", line.strip())
            if m:
                session = int(m.group(1))
                break
        if session is None:
            print("the app could not connect", file=sys.stderr)
            return 1
        app_proc.stdin.write(f"tunnel {RTSP_TUNNEL_PORT} {RTSP_BASE_PORT + session}\n")
        app_proc.stdin.flush()
        for line in app_proc.stdout:
            if line.startswith("tunnel ") or line.startswith("error"):
                break
        # The app's further output (heartbeat replies) is read and dropped so
        # that it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in app_proc.stdout], daemon=True).start()
        url = f"rtsp://127.0.0.1:{RTSP_TUNNEL_PORT}/{args.camera}"
        print(f"app on SID {session}; playing {url}", flush=True)
        if args.save:
            player = ["ffmpeg", "-nostdin", "-rtsp_transport", "tcp", "-i", url, "-t", str(args.seconds),
                      "-c", "copy", "-y", str(Path(args.save).resolve())]
        else:
            player = ["ffplay", "-rtsp_transport", "tcp", url]
        return subprocess.call(["ip", "netns", "exec", f"{sid}-home", *player])
    finally:
        try:
            app_proc.stdin.write("quit\n")
            app_proc.stdin.flush()
            app_proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            app_proc.kill()


def update(args):
    """Serves newer update files to the running sandbox's gateway, starts a
    CMS-driven update and shows the steps the gateway reports."""
    sid = running_sandbox(args.sandbox)
    if sid is None:
        return 1
    tool = Path(args.build or REPO_BUILD).resolve() / "tools" / "updatefile" / "updatefile"
    folder = Path(tempfile.mkdtemp(prefix="hub-update-"))
    payload = folder / "payload"
    # CMS update files: programs of 600000 bytes and a gzip'd tar for the package.
    for name in ("RIZIV_K_V1.2.01_20200801.bin", "RIZIV_M_V1.0.01_20200801.bin"):
        payload.write_bytes(os.urandom(600000))
        subprocess.run([str(tool), "make", str(payload), str(folder / name)], check=True)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        data = os.urandom(600000)
        info = tarfile.TarInfo("iot/extra.bin")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    payload.write_bytes(buf.getvalue())
    subprocess.run([str(tool), "make", str(payload), str(folder / "RIZIV_U_V1.0.01_20200801.bin")], check=True)
    payload.unlink()
    zbuf = io.BytesIO()
    with zipfile.ZipFile(zbuf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("auto_update/200801/auto_update.sh", "#!/bin/sh\necho auto update 1.0.01\n")
    (folder / "auto_update_1.0.01_20200801.zip").write_bytes(zbuf.getvalue())
    home = f"{sid}-home"
    have = subprocess.run(["ip", "netns", "exec", home, "ip", "-o", "-4", "addr", "show", "dev", "eth0"],
                          stdout=subprocess.PIPE, text=True).stdout
    if f" {UPDATE_IP}/" not in have:
        subprocess.run(["ip", "netns", "exec", home, "ip", "addr", "add", f"{UPDATE_IP}/24", "dev", "eth0"],
                       check=True)
    server = [sys.executable, str(HERE / "update_servers.py"), "--dir", str(folder), "--log", "/dev/null"]
    servers = [
        subprocess.Popen(["ip", "netns", "exec", f"{sid}-comm", *server, "--bind", CMS_IP, "--port", "80"]),
        subprocess.Popen(["ip", "netns", "exec", home, *server, "--bind", UPDATE_IP, "--port", "8006",
                          "--port", "8090"]),
    ]
    print(f"serving {folder}: CMS files at {CMS_IP}:80, firmware list and REST at {UPDATE_IP}:8006 and 8090",
          flush=True)
    try:
        logs = []
        deadline = time.monotonic() + 10
        while not logs and time.monotonic() < deadline:
            logs = sorted(Path(tempfile.gettempdir()).glob(f"{sid}-root-*/cms-community-{CMS_IP}.jsonl"))
            time.sleep(0.2)
        seen = len(logs[0].read_text().splitlines()) if logs else 0
        time.sleep(1)  # the servers are listening before the CMS announces
        subprocess.run(["ip", "netns", "exec", f"{sid}-comm", sys.executable, str(HERE / "cms_emulator.py"),
                        "announce", "--bind", CMS_IP, "--to", "10.10.255.255", "fwUpdate", "{}"],
                       stdout=subprocess.DEVNULL, check=True)
        print("the CMS announced fwUpdate; the gateway's update steps as the CMS receives them "
              "(press U on the gateway's console for the cloud update; Ctrl-C stops):", flush=True)
        while True:
            lines = logs[0].read_text().splitlines() if logs else []
            for line in lines[seen:]:
                rec = json.loads(line)
                text = rec.get("text", "")
                if '"FwUpdateStep"' in text:
                    step = json.loads(text).get("data", {})
                    print(f"step {step.get('Step')}: {json.dumps(step)}", flush=True)
            seen = max(seen, len(lines))
            time.sleep(0.5)
    except KeyboardInterrupt:
        return 0
    finally:
        for p in servers:
            p.terminate()
            p.wait(5)


def ssh(args):
    """ssh to the gateway of the running sandbox through an app's SSH tunnel."""
    sid = running_sandbox(args.sandbox)
    if sid is None:
        return 1
    roots = sorted(Path(tempfile.gettempdir()).glob(f"{sid}-root-*"))
    key = user_key(roots[0]) if roots else None
    if key is None or not key.exists():
        print("the sandbox has no SSH server running", file=sys.stderr)
        return 1
    tool = Path(args.build or REPO_BUILD).resolve() / "tools" / "p2papp" / "p2papp"
    proxy = " ".join([str(tool), *app_security(sid), "--relay", f"{RELAY_IP}:{RELAY_PORT}", "--uid", GATEWAY_UID,
                      "--ssh", args.name])
    tty_opt = ["-t"] if not args.command and os.isatty(sys.stdin.fileno()) else []
    return subprocess.call(["ip", "netns", "exec", f"{sid}-home", "ssh", *ssh_options(key, proxy), *tty_opt,
                            "root@gateway", *args.command])


def cms(args):
    """Plays the building's management system against the running sandbox."""
    sid = running_sandbox(args.sandbox)
    if sid is None:
        return 1
    tool = [sys.executable, str(HERE / "cms_emulator.py")]
    netns = ["ip", "netns", "exec", f"{sid}-comm"]
    if args.what == "announce":
        extra = [args.text] if args.text else []
        return subprocess.call(netns + tool + ["announce", "--bind", CMS_IP, "--to", "10.10.255.255",
                                               args.action, *extra])
    if args.what == "request":
        return subprocess.call(netns + tool + ["request", "--to", "10.10.0.20", args.action])
    if args.what == "get":
        return subprocess.call(netns + tool + ["get", "--to", "10.10.0.20", args.action or "System"])
    if args.what == "set":
        if not args.action or not args.text:
            print("cms set NAME CONTENT_JSON, e.g. cms set System '{\"Who\":{\"SubID\":2}}'", file=sys.stderr)
            return 2
        return subprocess.call(netns + tool + ["set", "--to", "10.10.0.20", args.action, args.text])
    logs = sorted(Path(tempfile.gettempdir()).glob(f"{sid}-root-*/cms-community-{CMS_IP}.jsonl"))
    if not logs:
        print("the CMS emulator has not recorded anything yet; try again", file=sys.stderr)
        return 1
    print(f"reports and discovery reaching the CMS ({logs[0]}); Ctrl-C ends", flush=True)
    try:
        return subprocess.call(["tail", "-n", "+1", "-f", str(logs[0])])
    except KeyboardInterrupt:
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run", help="run HUB_core in a simulated installation")
    r.add_argument("--build", help="build folder holding HUB_core (default build/release)")
    g = sub.add_parser("ring", help="ring the gateway of the running sandbox from a door station")
    g.add_argument("account", nargs="?", default="00000000_1", help="called account (default 00000000_1)")
    g.add_argument("--sandbox", help="sandbox id when several run")
    a = sub.add_parser("app", help="connect a simulated phone app to the running sandbox")
    a.add_argument("account", nargs="?", default="00000000_1", help="the app's account (default 00000000_1)")
    a.add_argument("--sandbox", help="sandbox id when several run")
    a.add_argument("--build", help="build folder holding the tools (default build/release)")
    a.add_argument("--answer", type=float, metavar="SECONDS",
                   help="answer door calls by itself: ring at once, pick up after SECONDS")
    w = sub.add_parser("watch", help="watch the installation's camera through the gateway")
    w.add_argument("--camera", default=CAMERA, help=f"camera ADDR[:PORT]/PATH (default {CAMERA})")
    w.add_argument("--save", metavar="FILE", help="store the stream in FILE (e.g. cam.mkv) instead of playing")
    w.add_argument("--seconds", type=float, default=5, help="how long --save records (default 5)")
    w.add_argument("--sandbox", help="sandbox id when several run")
    w.add_argument("--build", help="build folder holding the tools (default build/release)")
    u = sub.add_parser("update", help="serve newer update files to the running sandbox")
    u.add_argument("--sandbox", help="sandbox id when several run")
    u.add_argument("--build", help="build folder holding the tools (default build/release)")
    s = sub.add_parser("ssh", help="open a shell on the gateway (or run a command) through the SSH tunnel")
    s.add_argument("command", nargs=argparse.REMAINDER, help="command to run instead of a shell")
    s.add_argument("--name", default="sshphone", help="the app's device id in its heartbeats (default sshphone)")
    s.add_argument("--sandbox", help="sandbox id when several run")
    s.add_argument("--build", help="build folder holding the tools (default build/release)")
    c = sub.add_parser("cms", help="play the CMS: announce an action, send a request, watch reports, "
                                   "read or change the configuration")
    c.add_argument("what", choices=["announce", "request", "watch", "get", "set"])
    c.add_argument("action", nargs="?", default="",
                   help="announce: the action (e.g. onlineCheck); request: the request text; "
                        "get/set: the document (System, RGX4000Param, WatchDog)")
    c.add_argument("text", nargs="?", default="",
                   help="announce: the data member as JSON; set: the content object as JSON")
    c.add_argument("--sandbox", help="sandbox id when several run")
    i = sub.add_parser("io", help="press a key of the board's I/O process")
    i.add_argument("what", choices=["press"])
    i.add_argument("key", choices=["option", "factory"])
    i.add_argument("how", choices=["short", "long"])
    i.add_argument("--sandbox", help="sandbox id when several run")
    m = sub.add_parser("iotm", help="play the IoT manager: send a frame, queue a record, watch")
    m.add_argument("what", choices=["send", "queue", "watch"])
    m.add_argument("args", nargs="*", help="send: COMMAND NAME [PAYLOAD]; queue: TYPE TEXT")
    m.add_argument("--sandbox", help="sandbox id when several run")
    args = ap.parse_args()
    if args.cmd == "io":
        return io(args)
    if args.cmd == "iotm":
        return iotm(args)
    if args.cmd == "watch":
        return watch(args)
    if args.cmd == "update":
        return update(args)
    if args.cmd == "cms":
        return cms(args)
    if args.cmd == "ssh":
        return ssh(args)
    if args.cmd == "app":
        return app(args)
    if args.cmd == "run":
        return run(args)
    if args.cmd == "ring":
        return ring(args)
    return 2


if __name__ == "__main__":
    sys.exit(main())
