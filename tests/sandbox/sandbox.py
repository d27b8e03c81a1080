"""A small simulated gateway board for running the real HUB_core.

A Sandbox is three network namespaces and a private root:

* the gateway's namespace, with "eth0" (home network) and "eth1" (community
  network), each one end of a veth pair;
* "home" and "community", the peer namespaces holding the other ends, where
  test peers (door stations, servers, apps) run;
* a private root directory that the daemon sees as "/": the host's /usr, /etc
  and devices are visible read-only through it, while "/var/iot", "/var/run",
  "/etc/network", "/boot", "/home/gwuser", "/var/update", "/var/tmp",
  "/DietPi" and "/tmp" are private folders that the test prepares and reads;
* one holder process that owns the gateway's mount and IPC namespaces, so the
  daemon can be stopped and started again on the same "board", and helper
  programs (companion stand-ins, message-queue readers) can join it.

Programs that must not run for real ("/sbin/reboot", avconv, the MySQL
client) are replaced by stand-ins that record their arguments, and the
daemon's attempts to set the clock are recorded by a preloaded library
instead of reaching the host (the daemon also runs without the capability to
set the clock at all).

The board comes provisioned for the P2P platform: the gateway's device key
is made in "/var/iot/p2psvc.key", and every relay (p2prelay) started through
the sandbox reads a device registry that lists that key under each gateway UID
the sandbox sees in use (the daemon's configured UID, any "--uid" of a program
it starts). register_gateway adds others. The relay's TLS certificates are
made per sandbox under ".relay/" (p2pprovision --relay-ca): the relay's
certificate names 192.168.1.1, 10.10.0.1 (the home and community peers),
127.0.0.1 and "relay.sandbox"; every relay started through the sandbox gets
--cert/--key, the CA goes to the gateway's "/var/iot/p2psvc-relay-ca.pem",
and app clients find it in sb.relay_ca and a pin store already holding the
gateways' registry lines in sb.app_pins. With sb.p2p_plain set, the platform
runs without TLS instead: relays get --plain and every "p2psvc.ini" written
through write_file gets "[security] plain=1".

Nothing outside the sandbox is touched: no host file is written, and all
traffic stays inside the namespaces. Teardown removes namespaces, processes
and the temporary folder, also after a failure or an interrupt.
"""

import os
import pty
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent

# Private folders of the gateway's root, as the daemon sees them.
PRIVATE_DIRS = [
    "/var/iot",
    "/var/run",
    "/var/update",
    "/var/tmp",
    "/var/log",
    "/etc/network",
    "/boot",
    "/home/gwuser",
    "/DietPi",
    "/tmp",
    "/root",
    "/sandbox/calls",
]

# Commands replaced by recording stand-ins (name -> absolute paths they take).
STANDINS = {
    "reboot": ["/sbin/reboot", "/usr/local/sbin/reboot"],
    "avconv": ["/usr/local/bin/avconv"],
    "mysql": ["/usr/local/bin/mysql"],
}

# What a stand-in does after recording its arguments. The snapshot tool's
# arguments are ffmpeg's too: a snapshot of a real camera becomes a real JPEG.
STANDIN_TAILS = {
    "avconv": 'command -v ffmpeg >/dev/null || exit 0\n'
              'exec timeout 20 ffmpeg -nostdin -loglevel error "$@" </dev/null\n',
}

DEFAULT_INTERFACES = """\
# The loopback network interface
auto lo
iface lo inet loopback

# Home network
auto eth0
iface eth0 inet static
    address 192.168.1.20
    netmask 255.255.255.0
    gateway 192.168.1.1
dns-nameservers 192.168.1.1

# Community network
auto eth1
iface eth1 inet static
    address 10.10.0.20
    netmask 255.255.0.0
"""

SANITIZER_PATTERNS = re.compile(
    r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer|"
    r"SUMMARY: (Address|Undefined|Thread)Sanitizer"
)

DAEMON_PATH = "/usr/local/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"


def build_dir() -> Path:
    """The build folder under test: HUB_BUILD_DIR, or build/release."""
    return Path(os.environ.get("HUB_BUILD_DIR", REPO / "build" / "release")).resolve()


def _run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


class LineTimeout(AssertionError):
    pass


class Daemon:
    """One run of HUB_core inside the sandbox."""

    def __init__(self, sandbox, stdin="pty", extra_env=None):
        self.sb = sandbox
        self.lines = []
        self.stderr_lines = []
        self._cond = threading.Condition()
        self._open_streams = 2  # stdout and stderr, until their end
        self._master = None
        env = {
            "PATH": DAEMON_PATH,
            "HOME": "/root",
            "TERM": "xterm",
            # The board's time zone, named so that the C library reads it once:
            # without TZ every mktime (the clock set from "CMS-Time") reloads
            # the zone under a lock of the library's own that the thread
            # sanitizer cannot see, while other threads convert times.
            "TZ": ":/etc/localtime",
            "LD_PRELOAD": "/opt/build/tools/clockstub/libhub_clockstub.so",
            # The stand-in clock library is preloaded before the sanitizer
            # runtime; the order does not matter for what it intercepts.
            "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0:halt_on_error=1:abort_on_error=0",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
            "TSAN_OPTIONS": "halt_on_error=0",
        }
        if extra_env:
            env.update(extra_env)
        env_args = [f"{k}={v}" for k, v in env.items()]
        cmd = sandbox.gateway_prefix() + [
            "/usr/bin/env", "-i", *env_args,
            "/usr/bin/setpriv", "--bounding-set", "-sys_time", "--",
            "/bin/sh", "-c", "cd /var/iot && exec /opt/build/HUB_core",
        ]
        if stdin == "pty":
            self._master, slave = pty.openpty()
            stdin_arg = slave
        elif stdin == "null":
            slave = None
            stdin_arg = subprocess.DEVNULL
        else:
            slave = None
            stdin_arg = stdin
        self.proc = subprocess.Popen(
            cmd, stdin=stdin_arg, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True
        )
        if slave is not None:
            os.close(slave)
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, False), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, True), daemon=True),
        ]
        if self._master is not None:
            self._readers.append(threading.Thread(target=self._drain_pty, daemon=True))
        for t in self._readers:
            t.start()

    def _pump(self, stream, is_err):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                if is_err:
                    self.stderr_lines.append(line)
                self._cond.notify_all()
            if self.sb.echo:
                print(line, flush=True)
        with self._cond:
            self._open_streams -= 1
            self._cond.notify_all()

    def _drain_pty(self):
        # Whatever the terminal echoes must be read, or the pty would fill up.
        while True:
            try:
                if not os.read(self._master, 1024):
                    return
            except OSError:
                return

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def mark(self):
        """Index of the next line to come; pass it as start to wait_for_line."""
        with self._cond:
            return len(self.lines)

    def wait_for_line(self, pattern, timeout=10.0, start=0):
        """Waits for a line matching the regular expression; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    m = rx.search(self.lines[i])
                    if m:
                        return m
                    i += 1
                left = deadline - time.monotonic()
                # A daemon that has ended has said all it will once both of
                # its streams are read to the end.
                if left <= 0 or (self._open_streams == 0 and i >= len(self.lines)):
                    tail = "\n".join(self.lines[-80:])
                    ended = "" if self._open_streams else f" (HUB_core has ended: {self._exit_text()})"
                    raise LineTimeout(f"no line matching {pattern!r} within {timeout}s{ended}; last lines:\n{tail}")
                self._cond.wait(min(left, 0.2))

    def _exit_text(self):
        try:
            rc = self.proc.wait(5)
        except subprocess.TimeoutExpired:
            return "its output closed, the process still runs"
        if rc < 0:
            return f"killed by signal {signal.Signals(-rc).name}"
        return f"exit status {rc}"

    def type(self, keys: bytes):
        """Types keys on the daemon's terminal."""
        os.write(self._master, keys)

    def close_terminal(self):
        if self._master is not None:
            os.close(self._master)
            self._master = None

    def running(self):
        return self.proc.poll() is None

    def stop(self, timeout=5.0):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout)
        for t in self._readers[:2]:
            t.join(2)
        self.close_terminal()
        return self.proc.returncode

    def sanitizer_reports(self):
        with self._cond:
            return [l for l in self.lines if SANITIZER_PATTERNS.search(l)]


class Sandbox:
    # The P2P platform without TLS (relays --plain, gateways "[security]
    # plain=1", apps told to run plain): for comparing with the secured
    # platform. A test may set it before it starts anything.
    p2p_plain = False

    def __init__(self, eth1_address="10.10.0.20/16", eth0_address="192.168.1.20/24",
                 interfaces=DEFAULT_INTERFACES, echo=False):
        self.id = "hb" + secrets.token_hex(3)
        self.ns = {"gw": f"{self.id}-gw", "home": f"{self.id}-home", "community": f"{self.id}-comm"}
        self.echo = echo
        self.build = build_dir()
        self.root = None
        self.holder = None
        self.daemons = []
        self._procs = []
        self._eth0 = eth0_address
        self._eth1 = eth1_address
        self._interfaces = interfaces

    # -- life cycle -------------------------------------------------------

    def __enter__(self):
        try:
            self.create()
        except BaseException:
            self.destroy()
            raise
        return self

    def __exit__(self, *exc):
        self.destroy()
        return False

    def create(self):
        if not (self.build / "HUB_core").exists():
            raise RuntimeError(f"no HUB_core in {self.build}; build first or set HUB_BUILD_DIR")
        self.root = Path(tempfile.mkdtemp(prefix=f"{self.id}-root-"))
        self._make_root()
        self._provision_p2p()
        self._make_network()
        self._start_holder()
        self._set_app_env()

    def destroy(self):
        self._restore_app_env()
        for d in self.daemons:
            try:
                d.stop(3)
            except Exception:
                pass
        for p in self._procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
                try:
                    p.wait(3)
                except subprocess.TimeoutExpired:
                    pass
        if self.holder is not None and self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait(5)
        for ns in self.ns.values():
            # Programs still inside a namespace would keep it alive.
            pids = _run(["ip", "netns", "pids", ns], check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            _run(["ip", "netns", "del", ns], check=False)
        if self.root is not None and self.root.exists():
            # The mounts lived only in the holder's namespace, which is gone:
            # what is left here are plain folders and symbolic links.
            _assert_no_mounts_below(self.root)
            shutil.rmtree(self.root, ignore_errors=True)

    # -- the private root -------------------------------------------------

    def _make_root(self):
        r = self.root
        for top in sorted(os.listdir("/")):
            p = Path("/") / top
            if p.is_symlink() and top != "sbin":
                os.symlink(os.readlink(p), r / top)
        (r / "usr").mkdir()
        usr_mounts = []
        for entry in sorted(os.listdir("/usr")):
            if entry == "local" or not (Path("/usr") / entry).is_dir():
                continue
            (r / "usr" / entry).mkdir()
            usr_mounts.append(entry)
        (r / ".usr-mounts").write_text("\n".join(usr_mounts) + "\n")
        for d in ["dev", "proc", "sys", ".host/etc", "opt/build", "opt/src", "usr/local/bin", "usr/local/sbin"]:
            (r / d).mkdir(parents=True, exist_ok=True)
        (r / "etc").mkdir()
        for entry in sorted(os.listdir("/etc")):
            if entry in ("network", "resolv.conf", "ld.so.preload"):
                continue
            os.symlink(f"/.host/etc/{entry}", r / "etc" / entry)
        (r / "etc" / "resolv.conf").write_text("nameserver 192.168.1.1\n")
        (r / "sbin").mkdir()
        for entry in sorted(os.listdir("/usr/sbin")):
            os.symlink(f"/usr/sbin/{entry}", r / "sbin" / entry)
        for d in PRIVATE_DIRS:
            (r / d.lstrip("/")).mkdir(parents=True, exist_ok=True)
        os.chmod(r / "tmp", 0o1777)
        os.chmod(r / "var/tmp", 0o1777)
        os.symlink("var/run", r / "run")
        for name, paths in STANDINS.items():
            script = (
                "#!/bin/sh\n"
                f"# Stand-in for {name}: records its arguments and what each descriptor it\n"
                "# inherited above 2 refers to"
                + (", and hands the arguments on.\n" if name in STANDIN_TAILS else ", and does nothing else.\n")
                + f'printf "%s\\n" "$*" >> /sandbox/calls/{name}\n'
                + 'for f in /proc/$$/fd/*; do n=${f##*/}; [ "$n" -gt 2 ] && '
                + f'printf "%s %s\\n" "$n" "$(readlink "$f")" >> /sandbox/calls/{name}.fds; done\n'
                + STANDIN_TAILS.get(name, "exit 0\n")
            )
            for p in paths:
                target = r / p.lstrip("/")
                if target.is_symlink():
                    target.unlink()
                target.write_text(script)
                target.chmod(0o755)
        self.write_file("/etc/network/interfaces", self._interfaces)

    # -- P2P provisioning -------------------------------------------------

    RELAY_NAMES = "192.168.1.1,10.10.0.1,127.0.0.1,relay.sandbox"

    def _provision_p2p(self):
        """Device key of the board, the relay operator's registry file, the
        relay's certificates and the apps' pin store."""
        self.relay_registry = self.root / ".relay" / "devices"
        self.relay_registry.parent.mkdir()
        self.relay_registry.write_text("# UID key-type public-key\n")
        self.app_pins = self.root / ".relay" / "app-pins"
        self.app_pins.write_text("# the gateways' keys as the apps were given them\n")
        self._registered = set()
        self.path("/var/iot").mkdir(parents=True, exist_ok=True)
        self.gateway_public_key = self.provision_key(self.path("/var/iot/p2psvc.key"))
        certs = self.provision_relay_ca(self.root / ".relay" / "tls")
        self.relay_ca, self.relay_cert, self.relay_key = certs
        shutil.copyfile(self.relay_ca, self.path("/var/iot/p2psvc-relay-ca.pem"))

    def provision_relay_ca(self, folder, names=RELAY_NAMES):
        """Makes a relay CA and a relay certificate for names in folder (host
        path); returns the paths of the CA certificate, the relay's
        certificate and its key. Also how a test makes a wrong CA."""
        folder = Path(folder)
        folder.mkdir(parents=True)
        subprocess.run([str(self.build / "tools" / "p2pprovision" / "p2pprovision"), "--relay-ca", str(folder),
                        "--relay-name", names], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return folder / "relay-ca.pem", folder / "relay.pem", folder / "relay.key"

    def provision_key(self, key_path):
        """Makes a device key at key_path (host path); returns its public key (base64)."""
        out = subprocess.run([str(self.build / "tools" / "p2pprovision" / "p2pprovision"), "--uid",
                              "PROVISIONING00000000", "--key", str(key_path)],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        return out.split()[2]

    def register_gateway(self, uid, public_key=None):
        """Lists a gateway key (the board's by default) under uid in the relay's registry."""
        key = public_key or self.gateway_public_key
        if (uid, key) in self._registered:
            return
        self._registered.add((uid, key))
        for store in (self.relay_registry, self.app_pins):
            with open(store, "a") as f:
                f.write(f"{uid} ed25519 {key}\n")

    # -- app side of the P2P platform ---------------------------------------

    def app_env(self):
        """Environment for the Python app clients (tests/sandbox/p2p_secure.py)."""
        if self.p2p_plain:
            return {"P2P_APP_PLAIN": "1"}
        return {"P2P_APP_CA": str(self.relay_ca), "P2P_APP_PINS": str(self.app_pins)}

    def app_args(self):
        """Options for p2papp; given to every p2papp started through the
        sandbox that has none of them (also as an ssh ProxyCommand)."""
        if self.p2p_plain:
            return ["--plain"]
        return ["--ca", str(self.relay_ca), "--pins", str(self.app_pins)]

    _APP_SECURITY_ARGS = ("--plain", "--ca", "--pins")

    def _with_app_args(self, cmd):
        if any(a in self._APP_SECURITY_ARGS or a.startswith("ProxyCommand=") and
               any(f" {o} " in a + " " for o in self._APP_SECURITY_ARGS) for a in cmd):
            return cmd
        extra = self.app_args()
        out = []
        for a in cmd:
            if a.endswith("/p2papp"):
                out += [a, *extra]
            elif a.startswith("ProxyCommand=") and "/p2papp " in a:
                out.append(a.replace("/p2papp ", "/p2papp " + " ".join(extra) + " ", 1))
            else:
                out.append(a)
        return out

    def _set_app_env(self):
        # Set in this process so that Python clients made here, and programs
        # started in the namespaces, find them; again whenever the sandbox
        # starts something, as a test may choose plain or TLS after creating it.
        if not hasattr(self, "_app_env_saved"):
            self._app_env_saved = {k: os.environ.get(k) for k in ("P2P_APP_CA", "P2P_APP_PINS", "P2P_APP_PLAIN")}
        for k in self._app_env_saved:
            os.environ.pop(k, None)
        self._app_env_set = self.app_env()
        os.environ.update(self._app_env_set)
        # For cli.py's apps, which run beside the sandbox's own process.
        (self.root / ".relay" / "p2papp-args").write_text("\n".join(self.app_args()) + "\n")

    def _restore_app_env(self):
        for k, v in getattr(self, "_app_env_set", {}).items():
            if os.environ.get(k) == v:
                del os.environ[k]
        for k, v in getattr(self, "_app_env_saved", {}).items():
            if v is not None and k not in os.environ:
                os.environ[k] = v
        self._app_env_set = {}

    _UID_ARG = re.compile(r"--uid\s+([A-Z0-9]{20})\b")
    _INI_UID = re.compile(r"^E?Tutk_UID=([A-Z0-9]{20})\s*$", re.M)

    def _provisioned(self, cmd):
        """cmd with the registry and certificate (or --plain) given to a
        relay; gateway UIDs it names are registered."""
        cmd = [str(a) for a in cmd]
        for uid in self._UID_ARG.findall(" ".join(cmd)):
            self.register_gateway(uid)
        for i, a in enumerate(cmd):
            if a.endswith("/p2prelay") or a.endswith("/p2prelay-logging"):
                extra = []
                if "-r" not in cmd and "--registry" not in cmd:
                    extra += ["-r", str(self.relay_registry)]
                if "--cert" not in cmd and "--plain" not in cmd:
                    extra += ["--plain"] if self.p2p_plain else ["--cert", str(self.relay_cert),
                                                                 "--key", str(self.relay_key)]
                cmd[i + 1:i + 1] = extra
                break
        self._set_app_env()
        return self._with_app_args(cmd)

    def _register_configured_uid(self):
        ini = self.path("/var/iot/hubcore.ini")
        if ini.exists():
            for uid in self._INI_UID.findall(ini.read_text(errors="replace")):
                self.register_gateway(uid)

    def path(self, p) -> Path:
        """Host path of a file in the gateway's root."""
        return self.root / str(p).lstrip("/")

    def write_file(self, p, data, mode=None):
        if self.p2p_plain and Path(str(p)).name == "p2psvc.ini" and isinstance(data, str) \
                and "[security]" not in data:
            data = data.rstrip("\n") + "\n[security]\nplain=1\n"
        target = self.path(p)
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, bytes):
            target.write_bytes(data)
        else:
            target.write_text(data)
        if mode is not None:
            target.chmod(mode)
        return target

    def read_file(self, p, binary=False):
        target = self.path(p)
        return target.read_bytes() if binary else target.read_text(errors="replace")

    def standin_calls(self, name):
        f = self.path(f"/sandbox/calls/{name}")
        return f.read_text().splitlines() if f.exists() else []

    def standin_descriptors(self, name):
        """'fd target' of each descriptor above 2 the stand-in inherited, all its runs."""
        f = self.path(f"/sandbox/calls/{name}.fds")
        return f.read_text().splitlines() if f.exists() else []

    def clock_sets(self):
        f = self.path("/sandbox/calls/clock")
        return f.read_text().splitlines() if f.exists() else []

    # -- network ----------------------------------------------------------

    def _make_network(self):
        for ns in self.ns.values():
            _run(["ip", "netns", "add", ns])
            _run(["ip", "-n", ns, "link", "set", "lo", "up"])
        gw = self.ns["gw"]
        for ifname, peer, local, remote, mac in [
            ("eth0", "home", self._eth0, "192.168.1.1/24", "02:00:c0:a8:01:14"),
            ("eth1", "community", self._eth1, "10.10.0.1/16", "02:00:0a:0a:00:14"),
        ]:
            a, b = f"{self.id}{ifname[-1]}a", f"{self.id}{ifname[-1]}b"
            _run(["ip", "link", "add", a, "type", "veth", "peer", "name", b])
            _run(["ip", "link", "set", a, "netns", gw])
            _run(["ip", "link", "set", b, "netns", self.ns[peer]])
            _run(["ip", "-n", gw, "link", "set", a, "name", ifname])
            _run(["ip", "-n", gw, "link", "set", ifname, "address", mac])
            _run(["ip", "-n", self.ns[peer], "link", "set", b, "name", "eth0"])
            if local:
                _run(["ip", "-n", gw, "addr", "add", local, "brd", "+", "dev", ifname])
            _run(["ip", "-n", self.ns[peer], "addr", "add", remote, "brd", "+", "dev", "eth0"])
            _run(["ip", "-n", gw, "link", "set", ifname, "up"])
            _run(["ip", "-n", self.ns[peer], "link", "set", "eth0", "up"])
        if self._eth0:
            _run(["ip", "-n", gw, "route", "add", "default", "via", "192.168.1.1"])
        # The gateway's own outgoing connections (CMS client, RezoZOZ) start
        # before its listening ports are bound; keep their local ports below
        # the gateway's port map so that a start-up connection never holds one.
        _run(["ip", "netns", "exec", gw, "sysctl", "-q", "-w", "net.ipv4.ip_local_port_range=32768 53000"])

    def _start_holder(self):
        # The holder makes the gateway's mount and IPC namespaces, mounts the
        # host's system folders into the private root, and then only waits.
        holder_sh = r"""
set -e
R="$1"
while read -r d; do
  [ -n "$d" ] && mount --rbind "/usr/$d" "$R/usr/$d"
done < "$R/.usr-mounts"
mount --rbind /etc "$R/.host/etc"
mount --rbind /dev "$R/dev"
mount --rbind /proc "$R/proc"
mount --rbind /sys "$R/sys"
mount --bind "$2" "$R/opt/build"
mount --bind "$3" "$R/opt/src"
echo ready
exec sleep infinity
"""
        self.holder = subprocess.Popen(
            ["ip", "netns", "exec", self.ns["gw"], "unshare", "--mount", "--ipc", "--propagation", "private",
             "/bin/sh", "-c", holder_sh, "holder", str(self.root), str(self.build), str(REPO)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
        )
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            err = self.holder.stderr.read() if self.holder.poll() is not None else ""
            raise RuntimeError(f"sandbox holder failed: {line!r} {err}")

    def gateway_prefix(self, chroot=True):
        """Command prefix that enters the gateway's namespaces (and its root)."""
        prefix = ["nsenter", "-t", str(self.holder.pid), "-m", "-i", "-n", "--"]
        if chroot:
            prefix += ["chroot", str(self.root)]
        return prefix

    # -- running things ---------------------------------------------------

    def start_daemon(self, stdin="pty", extra_env=None):
        self._register_configured_uid()
        self._set_app_env()
        d = Daemon(self, stdin=stdin, extra_env=extra_env)
        self.daemons.append(d)
        return d

    def run_in(self, ns, cmd, timeout=30, **kw):
        """Runs a command in a peer namespace ('home', 'community') or 'gw'."""
        return subprocess.run(["ip", "netns", "exec", self.ns[ns], *self._provisioned(cmd)], timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)

    def popen_in(self, ns, cmd, **kw):
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(["ip", "netns", "exec", self.ns[ns], *self._provisioned(cmd)], **kw)
        self._procs.append(p)
        return p

    def run_in_gateway(self, cmd, timeout=30, chroot=False, **kw):
        """Runs a command in the gateway's network, mount and IPC namespaces.

        Without chroot the host's files are seen (the private root is at
        self.root); with chroot the command sees what the daemon sees."""
        return subprocess.run(self.gateway_prefix(chroot) + self._provisioned(cmd), timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)

    def popen_in_gateway(self, cmd, chroot=False, **kw):
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(self.gateway_prefix(chroot) + self._provisioned(cmd), **kw)
        self._procs.append(p)
        return p


def _assert_no_mounts_below(root: Path):
    prefix = str(root.resolve()) + "/"
    with open("/proc/self/mountinfo") as f:
        for line in f:
            if line.split()[4].startswith(prefix):
                raise RuntimeError(f"mount left below sandbox root: {line.strip()}")
