"""Push latency with the real daemon in the sandbox.

A door station on the community network rings accounts whose apps are not
connected; the RezoZOZ emulator lists the phones, and the robot push server
records when each envelope arrives.

Printed: for 50 calls to an iPhone account, the time from the INVITE to the
robot server's receipt of the VoIP envelope (median, 90th percentile, worst).
For 10 calls to an Android account, the time from the
ring to the call batch's envelope (3 s by design). For a burst of 200 rings to
20 accounts in one second, how long the door station waited for each 100
Trying (the SIP thread is the producer that feeds the batch).

Run by scripts/bench.sh with HUB_BUILD_DIR set to an optimised build. Every
loop is bounded in count and time; all traffic stays in the sandbox."""
import statistics
import time

from load_sandbox import Sandbox, require_build
import test_push as push  # noqa: E402

CALLS = 50
BATCHES = 10
BURST = 200
# The gateway keeps at most 16 unanswered calls of one device and 64 in all,
# each for about a minute: the sequential runs stay below 64 calls and ring
# from a pool of door stations, each taking its share.
CALLS_PER_DOOR = 15
DOORS = [f"10.10.0.{101 + i}" for i in range((CALLS + BATCHES) // CALLS_PER_DOOR + 1)]


def door(i):
    return DOORS[i // CALLS_PER_DOOR]


def ms(v):
    return f"{v * 1000:.1f} ms"


def summary(name, values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(len(values) * 0.9))]
    print(f"{name}: n={len(values)} median {ms(statistics.median(values))}, p90 {ms(p90)}, "
          f"worst {ms(values[-1])}", flush=True)


def main():
    require_build()
    with Sandbox() as sb:
        rz, peers, d = push.push_gateway(sb, gcm=0)
        for address in DOORS:
            sb.run_in("community", ["ip", "addr", "add", f"{address}/16", "dev", "eth0"], check=True)
        voip = []
        for i in range(CALLS):
            sent = push.ring(sb, "GW43_1", door=door(i))[0]
            got = peers.wait_for("robot", i + 1, timeout=20,
                                 where=lambda r: r["envelope"]["action"] == "APNS_PUSH")
            voip.append(got[i]["at"] - sent)
        summary("INVITE to VoIP envelope at the robot server", voip)

        # Let the call batches of the VoIP run drain (one job a second).
        time.sleep(4 + CALLS / 3 * 1.2)
        batch = []
        for i in range(BATCHES):
            before = len(push.envelopes(peers, "JPUSH_PUSH"))
            sent = push.ring(sb, "GW50_1", door=door(CALLS + i))[0]
            got = peers.wait_for("robot", before + 1, timeout=20,
                                 where=lambda r: r["envelope"]["action"] == "JPUSH_PUSH")
            batch.append(got[before]["at"] - sent)
            time.sleep(0.5)
        summary("first ring to the call batch's envelope", batch)

        accounts = [f"GW50_{1 + i % 5}" if i % 2 else f"GW9{i % 10}_{i % 8 + 1}" for i in range(BURST)]
        start = time.time()
        stamps = push.ring(sb, *accounts)
        took = time.time() - start
        waits = [b - a for a, b in zip(stamps, stamps[1:])]
        summary(f"burst of {BURST} rings in {took:.2f} s: gap between answered INVITEs", waits)
        print(f"daemon running after the burst: {d.running()}", flush=True)


if __name__ == "__main__":
    main()
