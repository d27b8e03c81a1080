"""Start-up and the debug console of the daemon, seen from outside."""
import os
import time


def test_pid_file_holds_the_daemon_pid(sandbox):
    d = sandbox.start_daemon()
    d.wait_for_line(r"HUB_core", timeout=20)
    pid_file = sandbox.path("/var/run/HUB_core.pid")
    deadline = time.monotonic() + 10
    while not pid_file.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    text = pid_file.read_text()
    assert text.endswith("\n")
    pid = int(text)
    assert open(f"/proc/{pid}/comm").read().strip() == "HUB_core"


def test_unwritable_pid_file_aborts_with_reason(sandbox):
    # /var/run is a plain file here, so the pid file cannot be created.
    run = sandbox.path("/var/run")
    run.rmdir()
    run.write_text("not a folder\n")
    d = sandbox.start_daemon()
    d.wait_for_line(r"^failed to open pid file:/var/run/HUB_core\.pid:Not a directory$", timeout=20)
    d.proc.wait(20)
    assert d.proc.returncode != 0
    assert any(l.startswith("failed to open pid file:") for l in d.stderr_lines)


ALARM_DROPPED = r"^PushType 0: push 0xFFFB not sent$"


def test_console_keys_in_either_case(sandbox):
    # No push provider: each alarm record the CMS command thread takes from
    # the queue reaches the push queue and is dropped there with a log line.
    sandbox.write_file("/var/iot/hubcore.ini", "[PushServer]\nPushType=0\n")
    d = sandbox.start_daemon()
    d.wait_for_line(r"^Start Thread Thread CMScmdProc$", timeout=20)
    d.wait_for_line(r"^Start Thread thread_PushProc$", timeout=20)
    time.sleep(0.5)
    d.type(b"c")
    d.wait_for_line(r"^Get alarmEvent \[20\]$", timeout=10)
    d.wait_for_line(ALARM_DROPPED, timeout=10)
    mark = d.mark()
    d.type(b"C")
    d.wait_for_line(r"^Get alarmEvent \[20\]$", timeout=10, start=mark)
    d.wait_for_line(ALARM_DROPPED, timeout=10, start=mark)
    assert d.running()


def test_console_idles_at_end_of_input(sandbox):
    d = sandbox.start_daemon(stdin="null")
    d.wait_for_line(r"HUB_core", timeout=20)
    pid = _hub_pid(d)
    before = _cpu_seconds(pid)
    time.sleep(3)
    # A loop that spins on end-of-file would burn a whole core here; an idle
    # one wakes once a second. The bound is deliberately loose.
    assert _cpu_seconds(pid) - before < 1.0
    assert d.running()


def _hub_pid(d):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if open(f"/proc/{entry}/comm").read().strip() == "HUB_core" and \
                            os.getsid(int(entry)) == d.pid:
                        return int(entry)
                except OSError:
                    pass
        time.sleep(0.1)
    raise AssertionError("HUB_core not found")


def _cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_start_up_lines_show_the_boards_interfaces(sandbox):
    d = sandbox.start_daemon()
    d.wait_for_line(r"^Init hubcore\.ini file$", timeout=20)
    out = d.lines
    eth0 = out.index("eth0")
    assert out[eth0 + 1:eth0 + 6] == [
        "DHCP : Disable", "IP   : 192.168.1.20", "Mask : 255.255.255.0", "BrdIP: 192.168.1.255",
        "MAC  : 02-00-C0-A8-01-14",
    ]
    eth1 = out.index("eth1")
    assert out[eth1 + 2] == "IP   : 10.10.0.20"
    assert "Gateway : 192.168.1.1" in out
    # The interface facts come before the configuration is loaded.
    assert out.index("Gateway : 192.168.1.1") < out.index("Init hubcore.ini file")


PEM_DIR = "/home/gwuser/node.js/voice_command"


def _start_until_console(sandbox):
    d = sandbox.start_daemon()
    d.wait_for_line(r"notification_services\.pem", timeout=30)
    return d


def _ini_value(sandbox, key):
    for line in sandbox.read_file("/var/iot/hubcore.ini").splitlines():
        if line.startswith(key + "="):
            return line.split("=", 1)[1]
    return None


def test_pem_digests_follow_the_certificate_files(sandbox):
    import hashlib
    key = b"-----BEGIN PRIVATE KEY-----\nfirst\n-----END PRIVATE KEY-----\n"
    sandbox.write_file(f"{PEM_DIR}/voip_key.pem", key)
    d = _start_until_console(sandbox)
    digest = hashlib.md5(key).hexdigest()
    d.wait_for_line(rf"^{PEM_DIR}/voip_key\.pem MD5 : {digest}$", timeout=5)
    d.wait_for_line(rf"^{PEM_DIR}/voip_services\.pem can't be opened\.$", timeout=5)
    d.stop()
    assert _ini_value(sandbox, "KEYPEMMD5") == digest
    assert _ini_value(sandbox, "SERVICEPEMMD5") == ""

    # Unchanged: the configuration file is not written again for it. (The
    # second start still adds the keys a created file lacks, so compare the
    # third with the second.)
    _start_until_console(sandbox).stop()
    before = sandbox.read_file("/var/iot/hubcore.ini")
    d = _start_until_console(sandbox)
    mark = d.lines.index(f"{PEM_DIR}/voip_key.pem MD5 : {digest}")
    assert not any("Contents copied" in l for l in d.lines[mark:])
    d.stop()
    assert sandbox.read_file("/var/iot/hubcore.ini") == before

    # Changed: the new digest is written.
    key2 = key.replace(b"first", b"second")
    sandbox.write_file(f"{PEM_DIR}/voip_key.pem", key2)
    d = _start_until_console(sandbox)
    d.stop()
    assert _ini_value(sandbox, "KEYPEMMD5") == hashlib.md5(key2).hexdigest()

    # Missing: cleared in memory only; the file keeps the last digest.
    sandbox.path(f"{PEM_DIR}/voip_key.pem").unlink()
    d = _start_until_console(sandbox)
    d.wait_for_line(rf"^{PEM_DIR}/voip_key\.pem can't be opened\.$", timeout=5)
    d.stop()
    assert _ini_value(sandbox, "KEYPEMMD5") == hashlib.md5(key2).hexdigest()


def test_start_up_starts_the_video_worker(sandbox):
    # Without its worker the video ring fills and the event loop then waits
    # for room forever, taking SIP and the CMS port down with it.
    d = sandbox.start_daemon()
    d.wait_for_line(r"^Start Thread thread_RecordVProc$", timeout=20)
    assert d.running()
