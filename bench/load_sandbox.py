"""Start-up shared by the load scripts in bench/: the import paths of the
sandbox and the system tests' peers, the check for the build under test, and
a sandbox with the P2P relay and the daemon up.

    from load_sandbox import Sandbox, p2p_gateway
    with p2p_gateway(community_hosts=2) as (sb, d):
        ...
"""
import contextlib
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
for _path in (ROOT / "tests" / "sandbox", ROOT / "tests" / "system", HERE):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))

from sandbox import Sandbox  # noqa: E402,F401


def require_build():
    """Ends the script unless HUB_BUILD_DIR names the build under test."""
    if "HUB_BUILD_DIR" not in os.environ:
        sys.exit("set HUB_BUILD_DIR to the build folder under test")


@contextlib.contextmanager
def p2p_gateway(community_hosts=0, before_start=None):
    """A sandbox whose gateway has the P2P relay and the daemon up, yielded
    as (sandbox, daemon). community_hosts extra addresses 10.10.0.2.. are
    given to the community network for door stations and other hosts;
    before_start(sandbox), when given, changes the gateway's files before
    the relay and the daemon start."""
    import test_p2p_sessions as p2p

    require_build()
    with Sandbox() as sb:
        p2p._setup_gateway(sb)
        if before_start is not None:
            before_start(sb)
        p2p._start_relay(sb)
        d = sb.start_daemon()
        d.wait_for_line(r"^A/V Stream Port bind\(\) success", timeout=20)
        d.wait_for_line(r"^P2PTunnelServer_Start Success", timeout=30)
        for i in range(2, 2 + community_hosts):
            sb.run_in("community", ["ip", "addr", "add", f"10.10.0.{i}/16", "dev", "eth0"])
        if community_hosts:
            time.sleep(1)  # the new addresses settle before the first host binds one
        yield sb, d
