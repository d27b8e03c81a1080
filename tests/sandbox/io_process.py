"""The I/O process of the simulated board: owns the front-panel indicators,
the option and factory keys and the hardware facts, and talks to HUB_core
over System V message queue 0x6288 (records: a type, then 260 bytes of
zero-terminated JSON). Runs in the gateway's IPC namespace.

    io_process.py serve [--r1ver T] [--hwver T] [--tutkuid T] [--log FILE]

reads the gateway's commands (type 1): answers the information queries
("r1ver", "hwver", "tutkuid") with a type-2 record, shows the cloud and
option indicators as they change (off / on / flash n) and counts the
watchdog feed. Every command and state change is one JSON line in the log.

    io_process.py press option|factory short|long

presses a key: sends the key event (type 2) the way the I/O process does.

    io_process.py send TEXT [--fill]

sends any answer text (for tests of bad input); --fill repeats the text to
fill the whole record, leaving no terminating zero.
"""
import argparse
import json
import sys
import time

import sysv_ipc

KEY = 0x6288
TEXT_SIZE = 260
TO_IO, TO_GATEWAY = 1, 2
KEY_NAMES = {"option": "button", "factory": "fbutton"}


def queue():
    return sysv_ipc.MessageQueue(KEY, sysv_ipc.IPC_CREAT, mode=0o600, max_message_size=TEXT_SIZE)


def send(q, text):
    data = text.encode()
    if len(data) >= TEXT_SIZE:
        raise ValueError("text too long for a record")
    q.send(data + b"\0" * (TEXT_SIZE - len(data)), block=False, type=TO_GATEWAY)


def indicator_state(item):
    stat = item.get("stat")
    if stat == "flash":
        return f"flash {item.get('number')}"
    return stat or "?"


def serve(args):
    q = queue()
    facts = {"r1ver": args.r1ver, "hwver": args.hwver, "tutkuid": args.tutkuid}
    indicators = {"cloud": "off", "option": "off"}
    watchdog = 0
    log = open(args.log, "a", buffering=1) if args.log else None

    def record(entry):
        entry["t"] = round(time.time(), 3)
        if log:
            log.write(json.dumps(entry) + "\n")

    print(f"[io] I/O process on queue 0x{KEY:04x}; cloud off, option off", flush=True)
    while True:
        raw, _ = q.receive(type=TO_IO)
        text = raw.split(b"\0", 1)[0].decode("utf-8", "replace")
        try:
            doc = json.loads(text)
            item = doc["data"][0]
            name = item["name"]
        except (ValueError, KeyError, IndexError, TypeError):
            record({"bad": text})
            print(f"[io] unreadable command: {text!r}", flush=True)
            continue
        if name == "information":
            stat = item.get("stat", "")
            record({"query": stat})
            if stat in facts and facts[stat] is not None:
                send(q, json.dumps({"success": "true", "name": stat, "stat": facts[stat]}))
        elif name == "watchdog":
            watchdog += 1
            record({"watchdog": watchdog, "filename": item.get("filename", "")})
        elif name in indicators:
            indicators[name] = indicator_state(item)
            record({"indicator": name, "state": indicators[name]})
            print(f"[io] {name} indicator: {indicators[name]}", flush=True)
        else:
            record({"command": item})


def press(args):
    q = sysv_ipc.MessageQueue(KEY)
    send(q, json.dumps({"success": "true", "name": KEY_NAMES[args.key], "stat": args.how}))
    print(f"[io] {args.key} key pressed {args.how}", flush=True)


def send_raw(args):
    q = sysv_ipc.MessageQueue(KEY)
    data = args.text.encode()
    if args.fill:
        data = (data * (TEXT_SIZE // max(len(data), 1) + 1))[:TEXT_SIZE]
    q.send(data[:TEXT_SIZE], block=False, type=TO_GATEWAY)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--r1ver", default="R1-CPU 1.0")
    s.add_argument("--hwver", default="HW 2.1")
    s.add_argument("--tutkuid", default="")
    s.add_argument("--log")
    p = sub.add_parser("press")
    p.add_argument("key", choices=sorted(KEY_NAMES))
    p.add_argument("how", choices=["short", "long"])
    r = sub.add_parser("send")
    r.add_argument("text")
    r.add_argument("--fill", action="store_true")
    args = ap.parse_args()
    try:
        if args.cmd == "send":
            return send_raw(args)
        return serve(args) if args.cmd == "serve" else press(args)
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
