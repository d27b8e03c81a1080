"""The LAN event loop: every port of the map bound in the gateway, start-up
lines in order, and a board whose eth1 has no address."""
import re

START_LINES = [
    r"^Start Thread thread_lanrxsipcmd$",
    r"^IOTRTSP bind\(\) success - Port:\[54784-54791\]$",
    r"^IOTRTSP AV Stream bind\(\) success - Port:\[54816-54823\]$",
    r"^TCP CMS CMD bind\(\) success - Port:\[53504\]$",
    r"^TCP IOTM CMS CMD bind\(\) success - Port:\[54544\]$",
    r"^UDP CMS CMD bind\(\) success - Port:\[57600\]$",
    r"^A/V Stream Port bind\(\) success - Port:\[4100 - 4114, 4200 - 4214\]$",
]

UDP_PORTS = {5061, 54816, 57600} | {4100 + 2 * i for i in range(8)} | {4200 + 2 * i for i in range(8)}
TCP_PORTS = set(range(54784, 54792)) | set(range(54816, 54824)) | {53504, 54544}


def wait_for_start_lines(d):
    at = 0
    for rx in START_LINES:
        d.wait_for_line(rx, timeout=20, start=at)
        at = next(i for i, l in enumerate(d.lines) if i >= at and re.search(rx, l)) + 1
    return at


def broadcast_senders(sb):
    """Local addresses of the UDP sockets bound to one interface address."""
    out = sb.run_in_gateway(["ss", "-H", "-n", "-a", "-u"]).stdout
    return sorted(line.split()[3].rpartition(":")[0] for line in out.splitlines()
                  if line.split()[3].startswith(("192.168.1.20:", "10.10.0.20:")))


def listening(sb, flag):
    out = sb.run_in_gateway(["ss", "-H", "-n", "-l", flag]).stdout
    ports = set()
    for line in out.splitlines():
        local = line.split()[3]
        host, _, port = local.rpartition(":")
        port = int(port)
        if port in UDP_PORTS | TCP_PORTS:
            assert host in ("0.0.0.0", "*"), line  # the map's sockets are bound to any address
        ports.add(port)
    return ports


def test_every_port_of_the_map_is_bound(sandbox):
    d = sandbox.start_daemon()
    wait_for_start_lines(d)
    udp = listening(sandbox, "-u")
    tcp = listening(sandbox, "-t")
    assert UDP_PORTS <= udp, sorted(UDP_PORTS - udp)
    assert TCP_PORTS <= tcp, sorted(TCP_PORTS - tcp)
    # Only the even RTP ports are ours; the RTCP companions stay free.
    assert not ({4101, 4201} & udp)
    assert "Exit Thread thread_lanrxsipcmd" not in d.lines
    # One broadcast sender per interface address.
    assert broadcast_senders(sandbox) == ["10.10.0.20", "192.168.1.20"]
    assert "eth1 no install!" not in d.lines


def test_board_without_eth1_address_still_serves(make_sandbox):
    sb = make_sandbox(eth1_address=None)
    d = sb.start_daemon()
    d.wait_for_line(r"^UDP CMS CMD bind\(\) success", timeout=20)
    d.wait_for_line(r"^eth1 no install!$", timeout=5)
    d.wait_for_line(r"^A/V Stream Port bind\(\) success", timeout=5)
    assert UDP_PORTS <= listening(sb, "-u")
    assert broadcast_senders(sb) == ["192.168.1.20"]


def test_loop_stops_when_a_port_is_taken(sandbox):
    # Something else already owns the UDP CMS port: the loop gives up there,
    # before the media ports, as start-up prescribes.
    blocker = sandbox.popen_in_gateway(
        ["python3", "-c", "import socket,time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
         "s.bind(('0.0.0.0', 57600)); print('bound', flush=True); time.sleep(60)"],
        stdout=__import__("subprocess").PIPE, text=True)
    assert blocker.stdout.readline().strip() == "bound"
    d = sandbox.start_daemon()
    d.wait_for_line(r"^UDP CMS CMD Port bind_udp_socket\(\) failed$", timeout=20)
    d.wait_for_line(r"^Exit Thread thread_lanrxsipcmd$", timeout=5)
    assert not any("A/V Stream Port bind() success" in l for l in d.lines)
    assert 4100 not in listening(sandbox, "-u")
    assert d.running()


def test_every_port_of_the_map_is_served(sandbox):
    """Bound is not enough: the loop must take datagrams and connections."""
    import test_lan_robustness as robust
    import test_lan_sip as lan_sip
    d = sandbox.start_daemon()
    wait_for_start_lines(d)
    # The SIP port: a door station's INVITE is answered.
    answers = lan_sip.udp_exchange(sandbox, [lan_sip.invite("served-1")])
    assert len(answers) == 1 and answers[0].startswith(b"SIP/2.0 100 Trying"), answers
    # Every TCP port accepts: the daemon holds one more socket per port.
    before = len(robust.descriptors(d.pid))
    f = robust.flood(sandbox, len(TCP_PORTS))
    try:
        assert robust.wait_until(lambda: len(robust.descriptors(d.pid)) >= before + len(TCP_PORTS), 15), \
            (before, len(robust.descriptors(d.pid)))
    finally:
        f.stdin.close()
        f.wait(timeout=10)
    assert "Exit Thread thread_lanrxsipcmd" not in d.lines
