"""The configuration file as the daemon leaves it in /var/iot: created from factory
defaults on a new board, repaired and brought to the running version on an old one."""
import time
from pathlib import Path

CREATED = (Path(__file__).resolve().parent.parent / "unit" / "core" / "fixtures"
           / "hubcore_created.ini").read_text(encoding="utf-8")
VERSION_LINES = "\n[HUBC_CFG]\nversion=1.2.00\ntime=20200728-170602\n"
INI = "/var/iot/hubcore.ini"


def wait_for_text(sb, path, text, timeout=20):
    deadline = time.monotonic() + timeout
    content = ""
    while time.monotonic() < deadline:
        if sb.path(path).exists():
            content = sb.read_file(path, binary=True).decode("utf-8", "replace")
            if text in content:
                return content
        time.sleep(0.1)
    raise AssertionError(f"{text!r} never appeared in {path}:\n{content}")


def test_new_board_gets_the_factory_file(sandbox):
    d = sandbox.start_daemon()
    d.wait_for_line(r"^Init hubcore\.ini file$", timeout=20)
    content = wait_for_text(sandbox, INI, VERSION_LINES)
    # Sections and keys of a new file come first, in their order, then the version.
    assert content.startswith(CREATED + VERSION_LINES)
    assert not sandbox.path("/var/iot/hubcore.bak").exists()
    assert d.running()


def test_old_file_is_repaired_and_brought_to_this_version(sandbox):
    old = ("[7_VDPSet]\r\n"
           "Tutk_UID=ABCDEFGHIJKLMNOPQRST\r\n"
           "CmsIP= 10.10.0.1 ; central\r\n"
           "NickName=\"Hall;East\"\r\n"
           "LanMode=1 ; 0 - Internet, 1 - Intranet\r\n"
           "\r\n"
           "[HUBC_CFG]\r\n"
           "version=1.1.00\r\n"
           "time=20190101-000000\r\n")
    sandbox.write_file(INI, old)
    d = sandbox.start_daemon()
    content = wait_for_text(sandbox, INI, "version=1.2.00")
    content = wait_for_text(sandbox, INI, "time=20200728-170602")
    lines = content.split("\n")
    for line in ("RegisterIP=1 ; 0 - 家網ip, 1 - 小區網ip",
                 "PushTimeout=16 ; Sec",
                 "RobotIP=127.0.0.1",
                 "DebugLevel=-1"):
        assert line in lines, line
    # Values the user wrote stay as written; only the version lines change.
    for line in ("CmsIP= 10.10.0.1 ; central\r", "NickName=\"Hall;East\"\r",
                 "LanMode=1 ; 0 - Internet, 1 - Intranet\r", "Tutk_UID=ABCDEFGHIJKLMNOPQRST\r"):
        assert line in lines, line
    assert not any(l.startswith(("TimeSync=", "KEYPEMMD5=", "NickName=IOT")) for l in lines)
    assert not any("Init hubcore.ini file" in l for l in d.lines)
    assert not sandbox.path("/var/iot/hubcore.bak").exists()
    assert d.running()
