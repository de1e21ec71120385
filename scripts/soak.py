#!/usr/bin/env python3
"""make soak: eight emulated devices of eight lines each play random
scenarios at full speed under one pavrino-monitor, for a given line time.

    scripts/soak.py LINE_HOURS [--build DIR] [--seed N] [--work DIR]

Each device plays its own random scenario of 600 s, repeated until the line
time is reached: calls 9 to 16 s apart, each of one ring burst, a caller-ID message (single- or
multiple-data, amplitude 60 to 90 steps, any checksum byte, followed by
silence) and a DTMF string (3 to 10 digits, 80 to 120 ms on and off, 40 to
55 steps per tone), on lines without noise. Every signal lies well inside
the conditions the detectors take reliably.

Checks: on every line, the monitor reports each caller ID and each digit the
scenarios play, once and in order, and nothing else but ring counts; the
call log (WORK/calls.sqlite, read with the sqlite3 program) holds each call
played once, in order on its line, with the caller's number and name; the
resident memory (VmRSS) of the monitor (with the child it runs in) and of
each emulator, read every ten seconds, stays flat: after the first minute of
line time, the second half of the run reaches no higher than the first half
(within 2 %, at least 1 MiB); the call log grows no faster in the second
half than in the first (the same margin) and its write-ahead log no larger
than in the first half. Prints the figures
and writes them to WORK/soak.json; exit status 0 when every check holds.
"""
import argparse
import json
import math
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEVICES = 8
LINES = 8
PLAY_SECONDS = 600.0
SECONDS_PER_POLL = 32 * 62 / 16000.0  # a full DataPage: 32 blocks per line
DTMF_DIGITS = "0123456789*#ABCD"
NAME_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ "


def caller_id_message(date, number, name):
    """The message bytes the emulator sends: single-data (type 4) without a
    name, multiple-data (type 128: date, number, name parameters) with one;
    the last byte makes the 8-bit sum 0."""
    if name is None:
        body = (date + number).encode()
        kind = 4
    else:
        body = b""
        for parameter, value in ((1, date), (2, number), (7, name)):
            body += bytes([parameter, len(value)]) + value.encode()
        kind = 128
    message = bytes([kind, len(body)]) + body
    return message + bytes([(256 - sum(message)) % 256])


def random_scenario(rng):
    """The scenario text, per line the expected ("callerid", text) and
    ("dtmf", digit) tokens of one play in line-time order, and how many of
    its messages have a checksum byte of 128 or more (their last data bit a
    1, which ends in the burst's last run of marks)."""
    lines = ["# soak scenario, one play of %.0f s" % PLAY_SECONDS, "* 0 silence %.0fs" % PLAY_SECONDS]
    expected = [[] for _ in range(LINES)]
    calls = [[] for _ in range(LINES)]  # (number, name) of each call
    high_checksums = 0
    for channel in range(LINES):
        t = rng.uniform(0.5, 4.0)
        while True:
            digits = "".join(rng.choice(DTMF_DIGITS) for _ in range(rng.randint(3, 10)))
            on, off = rng.uniform(0.08, 0.12), rng.uniform(0.08, 0.12)
            call_end = t + 3.0 + len(digits) * (on + off)
            # The next play's first call comes at least 0.5 s into it: the
            # gap across the repeat is longer than the monitor's call gap.
            if call_end > PLAY_SECONDS - 10.0:
                break
            date = "%02d%02d%02d%02d" % (rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59))
            number = "".join(rng.choice("0123456789") for _ in range(rng.randint(4, 15)))
            amp = rng.randint(60, 90)
            lines.append("%d %.3f ring 25Hz 0.8s on 0.4s off" % (channel, t))
            # The line stays silent after the burst: the message ends there.
            multiple = rng.random() < 0.5
            name = "".join(rng.choice(NAME_LETTERS) for _ in range(rng.randint(1, 15))).strip() or "X"
            high_checksums += caller_id_message(date, number, name if multiple else None)[-1] >= 128
            if multiple:
                lines.append('%d %.3f callerid mdmf date=%s number=%s name="%s" amp=%d' % (channel, t + 1.3, date, number, name, amp))
                expected[channel].append(("callerid", "|T%s|R%s|N%s" % (date, number, name)))
            else:
                lines.append("%d %.3f callerid sdmf date=%s number=%s amp=%d" % (channel, t + 1.3, date, number, amp))
                expected[channel].append(("callerid", "|T%s|R%s" % (date, number)))
            lines.append('%d %.3f dtmf "%s" %.0fms/%.0fms amp=%d' % (channel, t + 3.0, digits, on * 1000, off * 1000,
                                                                    rng.randint(40, 55)))
            expected[channel].extend(("dtmf", d) for d in digits)
            # The call log reads a name of P or O as the words.
            calls[channel].append((number, {"P": "private", "O": "unavailable"}.get(name, name) if multiple else ""))
            # Idle between calls for longer than the monitor's call gap
            # (8 s), as a line is: each call ends for the monitor.
            t = call_end + rng.uniform(9.0, 16.0)
    return "\n".join(lines) + "\n", expected, calls, high_checksums


def file_bytes(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def logged_calls(db):
    """The call log's calls, per (device, channel) in line-time order, as
    (number, name, status), read by the sqlite3 program rather than our own
    reader."""
    out = subprocess.run(["sqlite3", "-json", db,
                          "SELECT device, channel, number, name, status FROM calls ORDER BY device, channel, line_start, id"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("soak: sqlite3 could not read %s: %s" % (db, out.stderr.strip()))
    calls = {}
    for row in json.loads(out.stdout or "[]"):
        calls.setdefault((row["device"], row["channel"]), []).append((row["number"], row["name"], row["status"]))
    return calls


def rss_kib(pid):
    """Resident memory of a process and its children: the monitor runs
    itself in a child that its parent supervises."""
    total = None
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total = int(line.split()[1])
        children = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children += [int(c) for c in f.read().split()]
        for child in children:
            kib = rss_kib(child)
            if kib is not None and total is not None:
                total += kib
    except OSError:
        pass
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("line_hours", type=float)
    parser.add_argument("--build", default="build")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()

    emu_bin = os.path.join(args.build, "tools/emulator/pavrino-emu")
    monitor_bin = os.path.join(args.build, "tools/monitor/pavrino-monitor")
    for binary in (emu_bin, monitor_bin):
        if not os.access(binary, os.X_OK):
            sys.exit("soak: %s is not built (make build)" % binary)
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        sys.exit("soak: FUSE is not available here (/dev/fuse)")

    work = args.work or tempfile.mkdtemp(prefix="pavrino-soak-")
    os.makedirs(work, exist_ok=True)
    line_seconds = args.line_hours * 3600.0
    repeats = max(1, math.ceil(line_seconds / PLAY_SECONDS))
    polls = math.ceil(repeats * PLAY_SECONDS / SECONDS_PER_POLL) + 100  # and the silence after the last play

    rng = random.Random(args.seed)
    emulators, mounts, expected, played = [], [], [], []
    high_checksums = 0
    status = 1
    monitor = None
    try:
        for d in range(DEVICES):
            text, tokens, device_calls, high = random_scenario(rng)
            expected.append(tokens)
            played.append(device_calls)
            high_checksums += high
            scenario = os.path.join(work, "device%d.scn" % d)
            with open(scenario, "w") as f:
                f.write(text)
            mount = os.path.join(work, "mnt%d" % d)
            os.makedirs(mount, exist_ok=True)
            mounts.append(mount)
            log = open(os.path.join(work, "emu%d.log" % d), "w")
            emulators.append(subprocess.Popen([emu_bin, mount, "--scenario", scenario, "--repeat", str(repeats)],
                                              stdout=log, stderr=log))
        for d, mount in enumerate(mounts):
            deadline = time.time() + 120
            while not os.path.exists(os.path.join(mount, "dev0")):
                if emulators[d].poll() is not None or time.time() > deadline:
                    sys.exit("soak: emulator %d did not mount (see %s/emu%d.log)" % (d, work, d))
                time.sleep(0.05)

        print("soak: %d devices x %d lines, %d plays of %.0f s (%.2f h of line time), %d polls per device, seed %d"
              % (DEVICES, LINES, repeats, PLAY_SECONDS, repeats * PLAY_SECONDS / 3600, polls, args.seed), flush=True)
        devices = [os.path.join(m, "dev0") for m in mounts]
        monitor_err = open(os.path.join(work, "monitor.err"), "w")
        # The call log in the work folder, written as the monitor goes.
        log_db = os.path.join(work, "calls.sqlite")
        monitor = subprocess.Popen([monitor_bin, "--json", "--db", log_db, "--polls", str(polls)] + devices,
                                   stdout=subprocess.PIPE, stderr=monitor_err, bufsize=1 << 20)
        reported = [[[] for _ in range(LINES)] for _ in range(DEVICES)]
        unexpected = {}
        # (wall seconds, line seconds, monitor KiB, [emulator KiB], call log
        # bytes, its write-ahead log's bytes)
        memory = []
        start = time.time()
        next_sample = start
        line_time = 0.0
        for raw in monitor.stdout:
            if b'"kind":"ring"' in raw or b'"kind":"call"' in raw:
                pass
            else:
                event = json.loads(raw)
                kind = event.get("kind")
                slot = reported[event["device"]][event["channel"]]
                if kind == "dtmf":
                    slot.append(("dtmf", event["digit"]))
                elif kind == "callerid":
                    slot.append(("callerid", event["text"]))
                else:
                    unexpected[kind] = unexpected.get(kind, 0) + 1
            now = time.time()
            if now >= next_sample:
                next_sample = now + 10.0
                at = raw.find(b'"line_time":')
                if at >= 0:
                    line_time = float(raw[at + 12:raw.index(b",", at)])
                memory.append((now - start, line_time, rss_kib(monitor.pid), [rss_kib(e.pid) for e in emulators],
                               file_bytes(log_db), file_bytes(log_db + "-wal")))
        monitor_status = monitor.wait()
        wall = time.time() - start
        db_end = (file_bytes(log_db), file_bytes(log_db + "-wal"))

        # The checks.
        mismatches = []
        digits = callerids = 0
        for d in range(DEVICES):
            for c in range(LINES):
                want = expected[d][c] * repeats
                got = reported[d][c]
                digits += sum(1 for k, _ in got if k == "dtmf")
                callerids += sum(1 for k, _ in got if k == "callerid")
                if got != want:
                    first = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
                    mismatches.append({"device": d, "line": c, "expected": len(want), "reported": len(got),
                                       "first_difference": first, "expected_there": want[first:first + 3],
                                       "reported_there": got[first:first + 3]})
        # Flat: after the first minute of line time, the highest reading of
        # the run's second half is within 2 % (at least 1 MiB) of the highest
        # of its first half; a leak grows on, a warm-up does not.
        warm = [m for m in memory if m[1] >= 60.0] or memory

        def growth(values):
            values = [v for v in values if v is not None]
            if not values:
                return (None, None, None, None)
            half = len(values) // 2
            return (values[0], max(values[:half] or values), max(values[half:]), values[-1])

        monitor_rss = growth([m[2] for m in warm])
        emulator_rss = [growth([m[3][d] for m in warm]) for d in range(DEVICES)]
        flat = all(r[0] is not None and r[2] - r[1] <= max(1024, r[1] // 50) for r in [monitor_rss] + emulator_rss)

        # Every call played is in the call log once, in order on its line,
        # and closed.
        logged = logged_calls(log_db)
        log_mismatches = []
        calls_played = calls_logged = 0
        for d in range(DEVICES):
            for c in range(LINES):
                want = [call + ("ended",) for call in played[d][c]] * repeats
                got = logged.pop((d, c), [])
                calls_played += len(want)
                calls_logged += len(got)
                if got != want:
                    first = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
                    log_mismatches.append({"device": d, "line": c, "played": len(want), "logged": len(got),
                                           "first_difference": first, "played_there": want[first:first + 3],
                                           "logged_there": got[first:first + 3]})
        for (d, c), got in logged.items():  # lines no call was played on
            calls_logged += len(got)
            log_mismatches.append({"device": d, "line": c, "played": 0, "logged": len(got)})
        # The call log grows with the calls: in the second half of the run
        # it adds no more bytes per second of line time than in the first
        # (2 %), and the write-ahead log, checkpointed as it goes, is no
        # larger in the second half than in the first (2 %, at least 1 MiB).
        db_samples = [(m[1], m[4]) for m in memory] or [(0.0, 0)]
        half = len(db_samples) // 2
        (t0, b0), (th, db_half), (t1, b1) = db_samples[0], db_samples[max(half - 1, 0)], db_samples[-1]

        def rate(bytes_, seconds):
            return bytes_ / seconds if seconds > 0 else 0.0

        first_rate, second_rate = rate(db_half - b0, th - t0), rate(b1 - db_half, t1 - th)
        wal = growth([m[5] for m in memory])
        db_flat = (second_rate <= first_rate * 1.02
                   and wal[0] is not None and wal[2] - wal[1] <= max(1 << 20, wal[1] // 50))
        summary = {
            "devices": DEVICES, "lines": LINES, "plays": repeats, "line_hours": repeats * PLAY_SECONDS / 3600,
            "seed": args.seed, "wall_seconds": round(wall, 1), "polls_per_device": polls,
            "digits_expected": sum(len([t for t in ch if t[0] == "dtmf"]) for dev in expected for ch in dev) * repeats,
            "callerids_expected": sum(len([t for t in ch if t[0] == "callerid"]) for dev in expected for ch in dev) * repeats,
            "callerids_expected_with_checksum_128_or_more": high_checksums * repeats,
            "digits_reported": digits, "callerids_reported": callerids, "unexpected_events": unexpected,
            "mismatches": mismatches[:10], "lines_mismatched": len(mismatches),
            "monitor_exit": monitor_status,
            "monitor_rss_kib_first_max1sthalf_max2ndhalf_last": monitor_rss,
            "emulator_rss_kib_first_max1sthalf_max2ndhalf_last": emulator_rss,
            "memory_samples": len(memory), "memory_flat": flat,
            "calls_played": calls_played, "calls_logged": calls_logged,
            "log_mismatches": log_mismatches[:10], "lines_mismatched_in_log": len(log_mismatches),
            "db_bytes_first_half_end": (b0, db_half, db_end[0]), "db_line_hours_at_half": round(th / 3600, 2),
            "db_bytes_per_line_hour_first_second_half": (round(first_rate * 3600), round(second_rate * 3600)),
            "db_wal_bytes_first_max1sthalf_max2ndhalf_last": wal, "db_wal_bytes_end": db_end[1],
            "db_flat": db_flat,
        }
        with open(os.path.join(work, "soak.json"), "w") as f:
            json.dump({"summary": summary, "memory": memory}, f)
        print(json.dumps(summary, indent=1))
        ok = monitor_status == 0 and not mismatches and not unexpected and flat and not log_mismatches and db_flat
        print("soak: %s (figures in %s/soak.json)" % ("PASSED" if ok else "FAILED", work))
        status = 0 if ok else 1
    finally:
        if monitor is not None and monitor.poll() is None:
            monitor.send_signal(signal.SIGTERM)
            monitor.wait()
        for e in emulators:
            if e.poll() is None:
                e.send_signal(signal.SIGTERM)
                try:
                    e.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    e.kill()
        for mount in mounts:
            if os.path.ismount(mount):
                subprocess.call(["fusermount3", "-u", "-z", mount])
    return status


if __name__ == "__main__":
    sys.exit(main())
