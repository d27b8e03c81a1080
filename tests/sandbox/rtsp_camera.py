"""An IP camera for the simulated installation: a GStreamer RTSP server
serving a moving test picture (H.264) and optionally a tone (G.711 mu-law),
over RTP/UDP and RTP interleaved in the RTSP connection, optionally behind
digest authentication.

    python3 rtsp_camera.py --bind 10.10.0.50 --port 8554 --path /live \
        [--audio] [--auth USER:PASSWORD] [--fps 25]

Prints "ready rtsp://ADDR:PORT/PATH" once it listens, then serves until it
is ended (SIGTERM/SIGINT)."""

import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def pipeline(audio, fps, width, height):
    # One key frame a second, with SPS/PPS in front of each, as cameras do.
    video = (f"videotestsrc is-live=true pattern=ball ! video/x-raw,width={width},height={height},"
             f"framerate={fps}/1 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={fps} "
             f"bitrate=800 ! rtph264pay name=pay0 pt=96 config-interval=-1")
    if audio:
        video += (" audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 "
                  "! mulawenc ! rtppcmupay name=pay1 pt=0")
    return f"( {video} )"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="0.0.0.0")
    ap.add_argument("--port", type=int, default=554)
    ap.add_argument("--path", default="/live")
    ap.add_argument("--audio", action="store_true")
    ap.add_argument("--auth", help="USER:PASSWORD for digest authentication")
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--size", default="320x240")
    args = ap.parse_args()
    width, height = args.size.split("x")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.bind)
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(pipeline(args.audio, args.fps, width, height))
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP | GstRtsp.RTSPLowerTrans.TCP)
    if args.auth:
        user, password = args.auth.split(":", 1)
        auth = GstRtspServer.RTSPAuth()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        auth.add_digest(user, password, token)
        server.set_auth(auth)
        perms = GstRtspServer.RTSPPermissions()
        perms.add_permission_for_role("viewer", "media.factory.access", True)
        perms.add_permission_for_role("viewer", "media.factory.construct", True)
        factory.set_permissions(perms)
    server.get_mount_points().add_factory(args.path, factory)
    if server.attach(None) == 0:
        print(f"failed to listen on {args.bind}:{args.port}", flush=True)
        return 2

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print(f"ready rtsp://{args.bind}:{args.port}{args.path}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
