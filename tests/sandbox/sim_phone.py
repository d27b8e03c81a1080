"""A resident's phone on SIP, for the sandbox: the texts a phone app writes on
P2P channel 8 in answer to the gateway (the system tests build their phones'
answers with these), and an answering phone for a person at the terminal:

    python3 tests/sandbox/cli.py app GW42_1 --answer 3

connects the app client, logs it in with the account, answers each INVITE
with 180 Ringing and, after the given seconds, 200 OK with its SDP; it answers
a BYE with 200 OK. Typing "bye" hangs the current call up from the phone,
"quit" ends the app.

Phones see the gateway as 127.0.0.1 and the LAN device as 127.0.0.2; their own
SDP and Contact name 127.0.0.2, which the gateway turns into its own address.
"""
import re
import select
import subprocess
import sys
import time

IOS = "PortSIP SDK for IOS"
ANDROID = "Android Phone 5.2.0"


def header(text, name):
    """The value of the first header `name` (any case), or None."""
    m = re.search(rf"^{name}: ?(.*?)\r$", text, re.M | re.I)
    return m.group(1) if m else None


def body_ok(text):
    """True when Content-Length equals the length of the body behind the blank line."""
    head, _, body = text.partition("\r\n\r\n")
    return int(header(head + "\r\n", "Content-Length")) == len(body.encode("latin-1"))


def answer(invite, status, agent=ANDROID, sdp=False, tag="ph1", account="GW42_1"):
    """A phone's response to an INVITE as its SIP stack writes it: the request's
    Via, From, To (with the phone's tag), Call-ID and CSeq, its own Contact and,
    for a 200 OK, its SDP."""
    lines = [f"SIP/2.0 {status}"]
    for name in ("Via", "From", "To", "Call-ID", "CSeq"):
        value = header(invite, name)
        if name == "To":
            value += f";tag={tag}"
        lines.append(f"{name}: {value}")
    lines += [f"Contact: <sip:{account}@127.0.0.2:5061>", f"User-Agent: {agent}"]
    if not sdp:
        return "\r\n".join(lines + ["Content-Length: 0", "", ""])
    body = ("v=0\r\no=- 7 8 IN IP4 127.0.0.2\r\ns=Talk\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
            "m=audio 32000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
            "m=video 32002 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n")
    return "\r\n".join(lines + ["Content-Type: application/sdp", f"Content-Length: {len(body)}", "", body])


def respond_to(request, status="200 OK"):
    """The phone's answer to an in-dialog request (a BYE) from the LAN device."""
    lines = [f"SIP/2.0 {status}"] + [f"{n}: {header(request, n)}" for n in ("Via", "From", "To", "Call-ID", "CSeq")]
    return "\r\n".join(lines + ["Content-Length: 0", "", ""])


def hang_up(invite, ok, cseq=2):
    """The phone's BYE for a call it answered (invite from the gateway, ok = its own 200 OK)."""
    remote = header(invite, "From")
    uri = re.search(r"<(sip:[^>]*)>", remote).group(1)
    return (f"BYE {uri} SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.2:5061;rport;branch=z9hG4bK.bye\r\n"
            f"From: {header(ok, 'To')}\r\nTo: {remote}\r\n"
            f"Call-ID: {header(invite, 'Call-ID')}\r\nCSeq: {cseq} BYE\r\nContent-Length: 0\r\n\r\n")


def run_answering_phone(app_cmd, account, answer_after):
    """Runs the app client (app_cmd, without --on/--live) as an answering phone
    until it ends; returns its exit status."""
    proc = subprocess.Popen(app_cmd + ["--on", "8", "--live", f"{account},simphone,Resident",
                                       "--live-every", "5000"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(text):
        proc.stdin.write("sendhex 8 " + text.encode("latin-1").hex() + "\n")
        proc.stdin.flush()
        print(f"phone -> {text.split(chr(13))[0]}", flush=True)

    call = None          # (invite, our 200 OK) of the call in progress
    ringing = {}         # Call-ID -> (invite, time to answer)
    while proc.poll() is None:
        r, _, _ = select.select([proc.stdout, sys.stdin], [], [], 0.2)
        if sys.stdin in r:
            typed = sys.stdin.readline()
            if not typed or typed.strip() == "quit":
                break
            if typed.strip() == "bye" and call:
                send(hang_up(*call))
                call = None
        if proc.stdout in r:
            line = proc.stdout.readline()
            if not line:
                break
            m = re.match(r"^recvhex 8 ([0-9a-f]+)$", line.strip())
            if not m:
                if not line.startswith("recv 3 "):
                    print(line.rstrip(), flush=True)
                continue
            text = bytes.fromhex(m.group(1)).decode("latin-1")
            print(f"phone <- {text.split(chr(13))[0]}", flush=True)
            callid = header(text, "Call-ID")
            if text.startswith("INVITE ") and callid not in ringing and not (call and callid == header(call[0], "Call-ID")):
                ringing[callid] = (text, time.monotonic() + answer_after)
                send(answer(text, "180 Ringing", account=account))
            elif text.startswith("BYE "):
                send(respond_to(text))
                call = None
        now = time.monotonic()
        for callid, (invite, when) in list(ringing.items()):
            if now >= when:
                ok = answer(invite, "200 OK", sdp=True, account=account)
                send(ok)
                call = (invite, ok)
                del ringing[callid]
    if proc.poll() is None:
        proc.stdin.write("quit\n")
        proc.stdin.flush()
        proc.wait(5)
    return proc.returncode or 0
