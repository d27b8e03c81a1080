"""The gateway's own SSH server for the sandbox: a real OpenSSH sshd inside
the gateway's namespaces (and its private root), listening on 127.0.0.1:22
there, with a host key and a user key made when it starts. The host's sshd,
its configuration and its keys are never used: everything lives in the
sandbox's private "/var/tmp/sshd" and goes away with the sandbox.

Apps reach it through the gateway's SSH tunnel: ssh runs in the home network
with the app client as its ProxyCommand (`ssh_command`)."""
import subprocess
import time
from pathlib import Path

SSHD_DIR = "/var/tmp/sshd"  # as the gateway sees it

CONFIG = f"""\
Port 22
ListenAddress 127.0.0.1
HostKey {SSHD_DIR}/host_key
PidFile {SSHD_DIR}/sshd.pid
AuthorizedKeysFile {SSHD_DIR}/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
LogLevel ERROR
"""


def user_key(root: Path) -> Path:
    """The user key of the sandbox whose private root is root."""
    return Path(root) / SSHD_DIR.lstrip("/") / "user_key"


def ssh_options(key: Path, proxy_command: str):
    """Options for ssh/scp: the sandbox's user key, no host key bookkeeping
    on this machine, and the app client as the way to the gateway."""
    return ["-F", "/dev/null", "-i", str(key), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
            "-o", f"ProxyCommand={proxy_command}"]


class SshServer:
    def __init__(self, sb):
        self.sb = sb
        d = sb.path(SSHD_DIR)
        d.mkdir(parents=True, exist_ok=True)
        d.chmod(0o700)
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"sandbox-{name}",
                            "-f", str(d / name)], check=True)
        (d / "authorized_keys").write_text((d / "user_key.pub").read_text())
        (d / "sshd_config").write_text(CONFIG)
        # Privilege separation wants its empty folder; /run is the sandbox's.
        sb.path("/var/run/sshd").mkdir(parents=True, exist_ok=True)
        self.user_key = d / "user_key"
        self.proc = sb.popen_in_gateway(["/usr/sbin/sshd", "-D", "-e", "-f", f"{SSHD_DIR}/sshd_config"],
                                        chroot=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        deadline = time.monotonic() + 20
        while not self.listening():
            if self.proc.poll() is not None:
                raise RuntimeError(f"sshd ended: {self.proc.stderr.read()}")
            if time.monotonic() > deadline:
                raise RuntimeError("sshd does not listen on 127.0.0.1:22")
            time.sleep(0.1)

    def listening(self):
        out = self.sb.run_in("gw", ["ss", "-Hltn", "sport = :22"]).stdout
        return "127.0.0.1:22" in out

    def connections(self):
        """Established connections to the server."""
        out = self.sb.run_in("gw", ["ss", "-Htn", "state", "established", "sport = :22"]).stdout
        return len([l for l in out.splitlines() if l.strip()])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
