"""The LAN side under a misbehaving network: every descriptor the daemon holds
is close-on-exec, and a host that opens thousands of TCP connections to the
LAN ports (more than the daemon has descriptors) neither stops the SIP relay
nor keeps the event loop busy."""
import os
import re
import subprocess
import time

import test_lan_sip as lan_sip

TCP_PORTS = list(range(54784, 54792)) + list(range(54816, 54824)) + [53504, 54544]
O_CLOEXEC = 0o2000000

# Opens connections to the gateway's LAN TCP ports, round robin, without
# waiting for each, keeps them open until told to stop (bounded).
FLOOD = r"""
import socket, sys, time, errno
gw, total, hold = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
ports = [int(p) for p in sys.argv[4].split(",")]
socks = []
for i in range(total):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect((gw, ports[i % len(ports)]))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        continue
    socks.append(s)
print("opened", len(socks), flush=True)
sys.stdin.readline()
"""


def listening_ports(sb):
    """TCP ports listened on in the gateway's namespace."""
    r = sb.run_in("gw", ["cat", "/proc/net/tcp"])
    ports = set()
    for line in r.stdout.splitlines()[1:]:
        f = line.split()
        if len(f) > 3 and f[3] == "0A":  # LISTEN
            ports.add(int(f[1].rsplit(":", 1)[1], 16))
    return ports


def started(sb):
    d = sb.start_daemon()
    d.wait_for_line(r"^A/V Stream Port bind\(\) success", timeout=20)
    # The listeners come up on several threads; a busy machine may start the
    # last of them well after the line above, and a connection made before
    # would be refused instead of accepted.
    assert wait_until(lambda: set(TCP_PORTS) <= listening_ports(sb), 30), \
        sorted(set(TCP_PORTS) - listening_ports(sb))
    return d


def descriptors(pid):
    """{fd: flags} of every open descriptor of the process."""
    out = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            info = open(f"/proc/{pid}/fdinfo/{name}").read()
        except OSError:
            continue  # closed meanwhile
        flags = re.search(r"^flags:\s*([0-7]+)$", info, re.M)
        if flags:
            out[int(name)] = int(flags.group(1), 8)
    return out


def cpu_seconds(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def flood(sb, total):
    p = sb.popen_in("community", ["python3", "-c", FLOOD, lan_sip.GW, str(total), "60",
                                  ",".join(map(str, TCP_PORTS))],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line.startswith("opened"), line
    return p


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


def test_every_descriptor_of_the_daemon_is_close_on_exec(sandbox):
    d = started(sandbox)
    before = len(descriptors(d.pid))
    # Accepted connections too: one on each TCP port.
    f = flood(sandbox, len(TCP_PORTS))
    try:
        assert wait_until(lambda: len(descriptors(d.pid)) >= before + len(TCP_PORTS), 15)
        fds = descriptors(d.pid)
        leaking = sorted(fd for fd, flags in fds.items() if fd > 2 and not flags & O_CLOEXEC)
        assert leaking == [], {fd: os.readlink(f"/proc/{d.pid}/fd/{fd}") for fd in leaking if
                               os.path.exists(f"/proc/{d.pid}/fd/{fd}")}
    finally:
        f.stdin.close()
        f.wait(timeout=10)


def test_connection_flood_leaves_sip_served_and_the_loop_idle(sandbox):
    d = started(sandbox)
    # A small descriptor limit, so that the flood runs the daemon out of them.
    subprocess.run(["prlimit", f"--pid={d.pid}", "--nofile=200:200"], check=True)
    f = flood(sandbox, 3000)
    try:
        # The flood has been taken in as far as it will be.
        time.sleep(2)
        stderr_mark = len(d.stderr_lines)
        cpu0 = cpu_seconds(d.pid)
        time.sleep(3)
        cpu = cpu_seconds(d.pid) - cpu0
        failed_accepts = sum("accept failed" in l for l in d.stderr_lines[stderr_mark:])
        # Each listener out of descriptors tries again about once a second;
        # one that fires at once again would fail thousands of times.
        assert failed_accepts <= 3 * 4 * len(TCP_PORTS), failed_accepts
        assert cpu < 1.5, f"daemon used {cpu:.2f} s of CPU in 3 s"
        assert len(descriptors(d.pid)) <= 200
        # The SIP relay still answers a door station's INVITE.
        answers = lan_sip.udp_exchange(sandbox, [lan_sip.invite("during-flood")], wait=3)
        assert len(answers) == 1 and answers[0].startswith(b"SIP/2.0 100 Trying"), answers
    finally:
        f.stdin.close()
        f.wait(timeout=10)
    # The flood's connections are released once its host closes them.
    assert wait_until(lambda: len(descriptors(d.pid)) < 100, 20), len(descriptors(d.pid))


def test_each_port_serves_a_bounded_number_of_connections(sandbox):
    d = started(sandbox)
    baseline = len(descriptors(d.pid))
    f = flood(sandbox, 3000)
    try:
        d.wait_for_line(r"^TCP port full \(32 connections\), the longest idle connection closed$", timeout=20)
        time.sleep(2)
        held = len(descriptors(d.pid)) - baseline
        # 18 ports of at most 32 connections each, not 3000.
        assert 0 < held <= 32 * len(TCP_PORTS), held
        cpu0 = cpu_seconds(d.pid)
        time.sleep(3)
        cpu = cpu_seconds(d.pid) - cpu0
        assert cpu < 1.5, f"daemon used {cpu:.2f} s of CPU in 3 s"
        answers = lan_sip.udp_exchange(sandbox, [lan_sip.invite("beside-flood")], wait=3)
        assert len(answers) == 1 and answers[0].startswith(b"SIP/2.0 100 Trying"), answers
    finally:
        f.stdin.close()
        f.wait(timeout=10)


def test_programs_the_daemon_starts_hold_none_of_its_sockets(sandbox, tmp_path):
    """A program started while the daemon has its LAN ports, an accepted
    connection and an HTTP download open inherits none of them."""
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))
    from cms_emulator import CmsEmulator
    from update_servers import UpdateServers

    served = tmp_path / "served"
    served.mkdir()
    # The cloud package download stalls half-way and keeps its connection open.
    (served / "auto_update_1.0.01_20200801.zip").write_bytes(b"PK" + bytes(200000))
    (served / "auto_update_1.0.01_20200801.zip.stall").write_text("")
    servers = UpdateServers(sandbox, served)
    sandbox.write_file("/var/iot/update.ini", "[firmware]\nhost=192.168.1.3\nport=8006\n"
                                              "[rest]\nhost=192.168.1.3\nport=8090\n")
    cms = CmsEmulator(sandbox)
    d = started(sandbox)
    d.wait_for_line(r"^Start Thread thread_fwupdate$", timeout=20)
    f = flood(sandbox, 4)  # accepted LAN connections
    try:
        d.type(b"U")  # the cloud check: list, then the download that stalls
        assert wait_until(lambda: any("FWDownload" in r["path"] for r in servers.requests()), 60)
        time.sleep(1)
        sockets = [t for t in (os.readlink(f"/proc/{d.pid}/fd/{n}") for n in os.listdir(f"/proc/{d.pid}/fd")
                               if os.path.exists(f"/proc/{d.pid}/fd/{n}")) if t.startswith("socket:")]
        assert len(sockets) > 10, sockets
        # The CMS has the gateway restart: the reboot program is started now.
        cms.request('{"action":"reboot"}', timeout=10)
        assert wait_until(lambda: sandbox.standin_calls("reboot"), 20)
        time.sleep(0.5)  # the stand-in lists its descriptors after its arguments
    finally:
        f.stdin.close()
        f.wait(timeout=10)
    inherited = sandbox.standin_descriptors("reboot")
    assert not [l for l in inherited if "socket:" in l], inherited
