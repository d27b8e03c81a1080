"""Command-line front of the sandbox: a simulated installation for a person.

    python3 tests/sandbox/cli.py run [--build DIR]

creates the sandbox, starts HUB_core in it with its console on this terminal
(keys are passed on one at a time), and removes everything again on Ctrl-C or
at the end of input.
"""
import argparse
import os
import select
import signal
import sys
import termios
import tty
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from sandbox import Sandbox  # noqa: E402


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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run", help="run HUB_core in a simulated installation")
    r.add_argument("--build", help="build folder holding HUB_core (default build/release)")
    args = ap.parse_args()
    if args.cmd == "run":
        return run(args)
    return 2


if __name__ == "__main__":
    sys.exit(main())
