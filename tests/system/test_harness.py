"""The sandbox itself: the daemon runs in it unchanged and nothing leaks out."""
import os
import re
import subprocess


def host_links():
    # Other sandboxes (tests run side by side) briefly create their veth
    # pairs here before moving them away; only the host's own links count.
    out = subprocess.run(["ip", "-o", "link"], stdout=subprocess.PIPE, text=True, check=True).stdout
    names = (line.split(":")[1].strip().split("@")[0] for line in out.splitlines())
    return sorted(n for n in names if not re.match(r"hb[0-9a-f]{6}", n))


def test_daemon_starts_in_sandbox_and_stays_inside(sandbox):
    links_before = host_links()
    host_pid_file = os.path.exists("/var/run/HUB_core.pid")
    host_iot = os.path.exists("/var/iot")

    d = sandbox.start_daemon()
    d.wait_for_line(r"\|\|          HUB_core             \|\|", timeout=20)
    d.wait_for_line(r"^\|\| ver : 1\.2\.00-20200728-170602  \|\|$", timeout=5)
    assert d.running()

    # The gateway's namespace has the board's two interfaces and its route.
    addrs = sandbox.run_in_gateway(["ip", "-o", "-4", "addr"]).stdout
    assert "192.168.1.20/24" in addrs
    assert "10.10.0.20/16" in addrs
    route = sandbox.run_in_gateway(["ip", "route"]).stdout
    assert "default via 192.168.1.1 dev eth0" in route

    # The daemon's working directory is the private /var/iot.
    cwd = os.readlink(f"/proc/{_daemon_pid(d)}/cwd")
    assert cwd == str(sandbox.path("/var/iot"))

    # Peers reach the gateway across each veth pair.
    assert sandbox.run_in("home", ["ping", "-c1", "-W2", "192.168.1.20"]).returncode == 0
    assert sandbox.run_in("community", ["ping", "-c1", "-W2", "10.10.0.20"]).returncode == 0

    d.stop()
    assert host_links() == links_before
    assert sandbox.id not in subprocess.run(["ip", "-o", "link"], stdout=subprocess.PIPE, text=True).stdout
    assert os.path.exists("/var/run/HUB_core.pid") == host_pid_file
    assert os.path.exists("/var/iot") == host_iot


def test_daemon_cannot_set_host_clock(sandbox):
    d = sandbox.start_daemon()
    d.wait_for_line(r"HUB_core", timeout=20)
    status = open(f"/proc/{_daemon_pid(d)}/status").read()
    bounding = int(next(l for l in status.splitlines() if l.startswith("CapBnd:")).split()[1], 16)
    CAP_SYS_TIME = 25
    assert not bounding & (1 << CAP_SYS_TIME)
    # ...and its clock requests go to the recording stand-in.
    maps = open(f"/proc/{_daemon_pid(d)}/maps").read()
    assert "libhub_clockstub.so" in maps


def test_standins_record_calls(sandbox):
    r = sandbox.run_in_gateway(["/sbin/reboot", "-f"], chroot=True)
    assert r.returncode == 0
    # The snapshot stand-in records its arguments, then hands them to ffmpeg,
    # which fails here on the missing input and says so.
    r = sandbox.run_in_gateway(["/bin/sh", "-c", "PATH=/usr/local/bin:/usr/bin avconv -i x.rtsp y.jpg"], chroot=True)
    assert r.returncode != 0 and "x.rtsp" in r.stderr
    assert sandbox.standin_calls("reboot") == ["-f"]
    assert sandbox.standin_calls("avconv") == ["-i x.rtsp y.jpg"]


def _daemon_pid(d):
    """The HUB_core process behind the sandbox's nsenter/chroot chain."""
    out = subprocess.run(["pgrep", "-s", str(d.pid), "-x", "HUB_core"], stdout=subprocess.PIPE, text=True).stdout
    pids = out.split()
    assert pids, "HUB_core is not running"
    return int(pids[0])
