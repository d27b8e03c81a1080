"""Speed of the SSH tunnel with the real daemon in the sandbox.

scp of one file to the gateway's own SSH server (OpenSSH on 127.0.0.1:22 in
the gateway's namespaces), in the same run: once through an app's SSH tunnel
(ssh/scp at home, `p2papp --ssh` as ProxyCommand, P2P relay, gateway) and
once straight to the server from inside the gateway's network. Both ways:
upload (app to gateway) and download.

Printed: MB/s through the tunnel and straight, their ratio, and the daemon's
CPU time per MB carried through the tunnel.

Run by scripts/bench.sh with HUB_BUILD_DIR set to an optimised build. All
traffic stays in the sandbox."""
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "system"))
sys.path.insert(0, str(HERE.parent / "tests" / "sandbox"))

from sandbox import Sandbox  # noqa: E402
from ssh_server import SshServer, ssh_options  # noqa: E402
import media_load  # noqa: E402
import test_p2p_sessions as p2p  # noqa: E402

MB = 50
SIZE = MB * 1024 * 1024


def timed(fn):
    t0 = time.monotonic()
    r = fn()
    assert r.returncode == 0, r.stderr
    return time.monotonic() - t0


def main():
    with Sandbox() as sb:
        d, _relay = p2p._logged_in_gateway(sb)
        server = SshServer(sb)
        src = sb.write_file("/var/tmp/bench.bin", os.urandom(SIZE))
        tool = sb.build / "tools" / "p2papp" / "p2papp"
        proxy = f"{tool} --relay {p2p.RELAY_IP}:{p2p.RELAY_PORT} --uid {p2p.UID} --ssh bench"
        tunnel_opts = ssh_options(server.user_key, proxy)
        direct_opts = ["-F", "/dev/null", "-i", str(server.user_key), "-o", "BatchMode=yes",
                       "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                       "-o", "LogLevel=ERROR"]
        home_copy = Path(sb.root) / "bench-home.bin"
        results = {}
        ticks = media_load.machine_ticks()
        for direction in ("upload", "download"):
            if direction == "upload":
                tun = ["scp", "-q", *tunnel_opts, str(src), "root@gateway:/tmp/t.bin"]
                dir_ = ["scp", "-q", *direct_opts, str(src), "root@127.0.0.1:/tmp/d.bin"]
            else:
                tun = ["scp", "-q", *tunnel_opts, "root@gateway:/var/tmp/bench.bin", str(home_copy)]
                dir_ = ["scp", "-q", *direct_opts, "root@127.0.0.1:/var/tmp/bench.bin", str(home_copy) + ".d"]
            # The direct copy runs in the gateway's namespaces, with the host's
            # view of the files (the key and the source are under the sandbox root).
            direct = timed(lambda: sb.run_in_gateway(dir_, timeout=600))
            cpu0 = media_load.cpu_seconds(d.pid)
            tunnel = timed(lambda: sb.run_in("home", tun, timeout=600))
            cpu1 = media_load.cpu_seconds(d.pid)
            results[direction] = (tunnel, direct, cpu1 - cpu0)
        for direction, (tunnel, direct, cpu) in results.items():
            print(f"scp {direction} {MB} MB: tunnel {MB / tunnel:.1f} MB/s, straight {MB / direct:.1f} MB/s, "
                  f"tunnel/straight {direct / tunnel:.2f}; daemon CPU {1000 * cpu / MB:.1f} ms per MB")
        print(media_load.busy_since(ticks))


if __name__ == "__main__":
    main()
