"""Recording of relayed camera video (setting AVRecord): each RTSP relay that
reaches its camera starts a new pair of files "video_<seconds>.low" /
"audio_<seconds>.low" in /var/iot, and the video file gets one entry per
relayed video packet. tools/low2h264 turns it into H.264 that ffprobe decodes.

The camera is the GStreamer RTSP server of the sandbox; the app plays it with
UDP transport, so that its video passes the gateway's video worker."""
import re
import struct
import time

import pytest

from test_p2p_sessions import UID, _setup_gateway, _start_relay
from test_rtsp_relay import CAMERA, start_camera, tunnel_app
from rtsp_app import LOCAL_URL_PREFIX, RTSP_BASE_PORT, RtspClient  # noqa: E402

CREATED = re.compile(r"^Creat Video file (video_(\d+)\.low)$")


def gateway_with(sb, av_record):
    _setup_gateway(sb)
    sb.write_file("/var/iot/hubcore.ini", f"[7_VDPSet]\nTutk_UID=\nETutk_UID={UID}\nAVRecord={av_record}\n")
    _start_relay(sb)
    d = sb.start_daemon()
    d.wait_for_line(r"^P2PTunnelServer_Start Success, I can connected by Internet\.$", timeout=30)
    return d


def watch_over_udp(sb, name):
    app, sid = tunnel_app(sb, name)
    assert app.open_tunnel(1, RTSP_BASE_PORT + sid)
    client = RtspClient(app.pipe(1), f"rtsp://127.0.0.1:54792/{CAMERA}:8554/live")
    replies = client.play(udp=True, client_ports=(5000, 5002))
    assert " 200 " in (replies["PLAY"] or ""), replies
    deadline = time.monotonic() + 20
    while app.count(1) < 100 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert app.count(1) >= 100
    return app


def recordings(sb):
    return sorted(p.name for p in sb.path("/var/iot").iterdir() if p.name.endswith(".low"))


def entries(data):
    """The entries of a video file: (arrival ms, RTP packet); the file must
    consist of whole entries."""
    out = []
    at = 0
    while at < len(data):
        assert len(data) - at >= 6, f"entry header cut at {at}"
        ms, n = struct.unpack_from(">IH", data, at)
        assert 12 <= n <= 1536 and at + 6 + n <= len(data), f"bad entry at {at}: length {n}"
        out.append((ms, data[at + 6:at + 6 + n]))
        at += 6 + n
    return out


def test_without_av_record_an_rtsp_open_records_nothing(sandbox):
    gateway = gateway_with(sandbox, 0)
    start_camera(sandbox, CAMERA, 8554)
    app = watch_over_udp(sandbox, "viewer")
    assert recordings(sandbox) == []
    assert not any(CREATED.match(l) for l in gateway.lines)
    app.close()


def test_each_rtsp_open_records_a_pair_of_files_that_converts_to_h264(sandbox, tmp_path):
    gateway = gateway_with(sandbox, 1)
    start_camera(sandbox, CAMERA, 8554)
    app = watch_over_udp(sandbox, "viewer")
    gateway.wait_for_line(CREATED.pattern, timeout=10)
    names = recordings(sandbox)
    assert len(names) == 2, names
    seconds = {re.match(r"^(?:audio|video)_(\d+)\.low$", n).group(1) for n in names}
    assert len(seconds) == 1 and names[0].startswith("audio_") and names[1].startswith("video_")
    assert abs(int(seconds.pop()) - time.time()) < 120
    assert sandbox.read_file(f"/var/iot/{names[0]}", binary=True) == b""

    data = sandbox.read_file(f"/var/iot/{names[1]}", binary=True)
    recorded = entries(data)
    assert len(recorded) >= 50
    for ms, pkt in recorded:
        assert pkt[0] >> 6 == 2  # RTP version 2
    times = [ms for ms, _ in recorded]
    assert all(0 <= (b - a) % 2**32 < 10_000 for a, b in zip(times, times[1:]))
    # Consecutive sequence numbers: every relayed packet was recorded once.
    seqs = [struct.unpack_from(">H", pkt, 2)[0] for _, pkt in recorded]
    assert all((b - a) % 65536 == 1 for a, b in zip(seqs, seqs[1:]))

    out = tmp_path / "rec.h264"
    conv = sandbox.run_in("home", [str(sandbox.build / "tools" / "low2h264" / "low2h264"),
                                   str(sandbox.path(f"/var/iot/{names[1]}")), str(out)])
    assert conv.returncode == 0, conv.stderr
    probe = sandbox.run_in("home", ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v",
                                    "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                    "-of", "default=noprint_wrappers=1", str(out)], timeout=60)
    assert probe.returncode == 0, probe.stderr
    fields = dict(line.split("=", 1) for line in probe.stdout.split())
    assert fields["codec_name"] == "h264"
    assert int(fields["nb_read_frames"]) >= 10, probe.stdout

    # Two more opens a moment apart (two apps on channel 5): when both fall
    # in one second they share the names, and the second truncates the
    # first's files; otherwise a pair more. The check is repeated until the
    # first case happened.
    others = [tunnel_app(sandbox, f"other{i}")[0] for i in range(2)]
    options = f"OPTIONS {LOCAL_URL_PREFIX}{CAMERA}:8554/live RTSP/1.0\r\nCSeq: 1\r\n\r\n"
    for attempt in range(4):
        mark = gateway.mark()
        time.sleep(1 - time.time() % 1 + 0.1)  # early in a second
        others[attempt % 2].send(5, options)
        gateway.wait_for_line(CREATED.pattern, timeout=10, start=mark)
        time.sleep(0.2)
        mark2 = gateway.mark()
        second_ms = int(time.time() * 1000)
        others[(attempt + 1) % 2].send(5, options)
        gateway.wait_for_line(CREATED.pattern, timeout=10, start=mark2)
        made = [CREATED.match(l).group(1) for l in gateway.lines[mark:] if CREATED.match(l)]
        if len(made) == 2 and made[0] == made[1]:
            break
        # A relay takes OPTIONS only while idle: close both for another go.
        for i, o in enumerate(others):
            o.send(3, f"other{i}-RTSPCLOSE")
        time.sleep(1)
    else:
        pytest.fail("no two opens within one second")
    name = made[0]
    assert recordings(sandbox).count(name) == 1
    # The file holds only what came after the second open (the clocks are
    # the same: arrival times are the gateway's time of day in ms).
    deadline = time.monotonic() + 10
    while not (recorded := entries(sandbox.read_file(f"/var/iot/{name}", binary=True))):
        assert time.monotonic() < deadline, "nothing recorded after the second open"
        time.sleep(0.1)
    first_ms = recorded[0][0]
    assert (first_ms - second_ms) % 2**32 < 10_000, (first_ms, second_ms)
    for o in others + [app]:
        o.close()
