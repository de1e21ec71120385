#!/usr/bin/env python3
"""make bench-site: a site of emulated hosts publishing to one mosquitto, on
this machine, measured from outside (a benchmark: nothing here passes or fails
on a figure).

    scripts/site_measure.py [--build DIR] [--work DIR] [--hosts N] [--devices N]
                            [--phases throughput,central,latency,cpu] [--seed N] ...

Each host is one pavrino-emu mount of --devices devices (eight lines each)
and one pavrino-monitor --mqtt on them with --host-name hostN, so that it
publishes under its own host name, host1, host2, ... One
mosquitto on a free loopback port takes everything; mosquitto_sub, an
independent client subscribed to PREFIX/#, writes each message with its
arrival time (-F '%U %t %p', the system clock) to a file.

Traffic: on every line, calls 0 to 10 s apart after the last one ended for
the monitor: two ring bursts (25 Hz, 2 s on, 4 s off), a caller-ID message
(single- or multiple-data, 60 to 90 steps) in the first pause, three to six
DTMF digits after the second ring, then silence for the call gap (8 s).
Every device of one emulator plays the same scenario; the hosts play
different ones.

Phases:
  throughput  the emulators at full speed (a whole page per read), for
              --throughput-seconds per step, --hosts hosts of 1, 2, 4, ...
              --devices devices, then twice and three times as many hosts
              of one device each (--throughput-steps 3x1,6x1,... instead): the monitors' events (their --json output)
              against the messages the subscriber received, the rates in
              the steady part, and the CPU of every process and of each of
              the monitors' threads in that part, to say what saturates.
  latency     the emulators in real time (--realtime) for --latency-seconds:
              for each caller ID played, the moment the emulator's clock
              made the block holding the burst's end available (the
              emulator converts from its first DataPage read on; that
              moment is read from outside by sampling each device's
              StatusPage, whose line time against the system clock gives
              the emulator's start), to the arrival at the subscriber of
              that caller ID's event, of the line's state with its number,
              and of the call record; and from the moment the call ended for
              the monitor (the call gap after the line's last sound or event,
              whichever came later) to the call.
  central     the throughput steps of --central-steps,
              --central-seconds each, with the central view (pavrino-monitor
              --subscribe, its call log in WORK, no panel) subscribed beside
              mosquitto_sub: its CPU per message (its cores in the steady
              part over mosquitto_sub's rate there) and the calls missing
              from its call log against those mosquitto_sub received
              (--central-alone: no mosquitto_sub, and the reference is
              what the hosts published, the rate their events in the
              steady part, the calls those they had sent at their stop).
  cpu         the same scenario with MQTT off and on, alternated round by
              round: --cpu-rounds pairs at full speed, --cpu-polls polls per
              device each, then --cpu-realtime-rounds pairs in real time of
              --cpu-realtime-seconds each; each monitor's user+sys CPU
              (wait4, the monitor's supervised child included).

Everything is written to WORK/site.json and summed up on standard output.
Mounts and processes are cleaned up on exit, failure and Ctrl-C.
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

LINES = 8
RATE = 16000
BLOCK = 62
CALL_GAP = 8.0
STATUS_OFFSET = 64512
STATUS_LINE_TIME = 32  # u64: samples per channel delivered
DTMF_DIGITS = "0123456789*#"
NAME_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ "
TICKS = os.sysconf("SC_CLK_TCK")


def fail(text):
    raise SystemExit("site-measure: " + text)


# ---------------------------------------------------------------- scenarios

def message_bytes(number, name):
    """Length in bytes of the caller-ID message the emulator sends: type,
    length, body, checksum; single-data without a name, multiple-data
    (date, number, name parameters) with one."""
    if name is None:
        body = 8 + len(number)
    else:
        body = (2 + 8) + (2 + len(number)) + (2 + len(name))
    return 2 + body + 1


def burst_samples(number, name):
    """The burst as the emulator renders it: 300 bits of channel seizure,
    180 of mark, ten per byte, ten of trailing mark, 13 samples a bit."""
    return (300 + 180 + 10 * message_bytes(number, name) + 10) * 13


def scenario(rng, seconds):
    """The scenario text and, per line, its calls: (number, name or None,
    sample at which the caller-ID burst ends)."""
    text = ["# site-measure: calls on eight lines, %.0f s" % seconds, "* 0 silence %.0fs" % seconds]
    calls = [[] for _ in range(LINES)]
    for ch in range(LINES):
        t = rng.uniform(0.3, 20.0)
        while True:
            digits = "".join(rng.choice(DTMF_DIGITS) for _ in range(rng.randint(3, 6)))
            end = t + 9.0 + len(digits) * 0.16
            if end + CALL_GAP + 1.0 > seconds:
                break
            number = "".join(rng.choice("0123456789") for _ in range(rng.randint(7, 12)))
            name = None
            if rng.random() < 0.5:
                name = "".join(rng.choice(NAME_LETTERS) for _ in range(rng.randint(3, 15))).strip() or "X"
            date = "%02d%02d%02d%02d" % (rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59))
            amp = rng.randint(60, 90)
            text.append("%d %.3f ring 25Hz 2.0s on 4.0s off x2" % (ch, t))
            cid = t + 2.5
            if name is None:
                text.append("%d %.3f callerid sdmf date=%s number=%s amp=%d" % (ch, cid, date, number, amp))
            else:
                text.append('%d %.3f callerid mdmf date=%s number=%s name="%s" amp=%d' % (ch, cid, date, number, name, amp))
            text.append('%d %.3f dtmf "%s" 80ms/80ms amp=%d' % (ch, t + 9.0, digits, rng.randint(40, 55)))
            calls[ch].append((number, name, round(cid * RATE) + burst_samples(number, name)))
            t = end + CALL_GAP + rng.uniform(0.5, 10.0)
    return "\n".join(text) + "\n", calls


# ---------------------------------------------------------------- processes

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_children(pid):
    kids = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                kids += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return kids


def thread_times(pid, name):
    """{(process label, thread name, tid): CPU seconds} for PID and its
    descendants."""
    out = {}
    for p in [pid] + proc_children(pid):
        try:
            for tid in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/stat" % (p, tid)) as f:
                    stat = f.read()
                comm = stat[stat.index("(") + 1:stat.rindex(")")]
                fields = stat[stat.rindex(")") + 2:].split()
                out[(name, comm, int(tid))] = (int(fields[11]) + int(fields[12])) / TICKS
        except OSError:
            pass
        if p != pid:
            for q in proc_children(p):
                for k, v in thread_times(q, name).items():
                    out[k] = v
    return out


class Site:
    """The processes and mounts of a run, cleaned up whatever happens."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.procs = []
        self.mounts = []
        self.emu = os.path.join(args.build, "tools/emulator/pavrino-emu")
        self.monitor = os.path.join(args.build, "tools/monitor/pavrino-monitor")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"),
                        XDG_STATE_HOME=os.path.join(work, "state"))

    def start(self, argv, log, **kw):
        out = kw.pop("stdout", None)
        p = subprocess.Popen(argv, stdout=out if out is not None else log, stderr=log, env=self.env, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=10):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def broker(self):
        port = free_port()
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n" % port)
            if os.geteuid() == 0:
                f.write("user root\n")
        p = self.start(["mosquitto", "-c", conf], open(os.path.join(self.work, "mosquitto.log"), "w"))
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return p, port
            except OSError:
                if p.poll() is not None:
                    break
                time.sleep(0.05)
        fail("mosquitto did not start (see %s/mosquitto.log)" % self.work)

    def subscriber(self, port, path):
        """mosquitto_sub on PREFIX/#, each message as 'seconds topic payload'."""
        out = open(path, "w")
        p = self.start(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", self.args.prefix + "/#",
                        "-F", "%U %t %p"], open(path + ".err", "w"), stdout=out)
        time.sleep(0.3)  # subscribed before anything is published
        if p.poll() is not None:
            fail("mosquitto_sub did not start (see %s.err)" % path)
        return p

    def central_view(self, port, db):
        """pavrino-monitor --subscribe on PREFIX/# with its call log in DB (no
        panel), once it says it is subscribed."""
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)
        err = db + ".err"
        p = self.start([self.monitor, "--subscribe", "mqtt://127.0.0.1:%d/%s" % (port, self.args.prefix), "--db", db,
                        "--client-id", "site-measure-central"], open(err, "w"))
        deadline = time.time() + 10
        while time.time() < deadline:
            with open(err, errors="replace") as f:
                if "connected, subscribed to" in f.read():
                    return p
            if p.poll() is not None:
                break
            time.sleep(0.05)
        fail("the central view did not subscribe (see %s)" % err)

    def emulator(self, host, scn, devices, realtime, repeat):
        mount = os.path.join(self.work, "mnt-host%d" % host)
        os.makedirs(mount, exist_ok=True)
        argv = [self.emu, mount, "--scenario", scn, "--devices", str(devices), "--repeat", str(repeat)]
        if realtime:
            argv.append("--realtime")
        p = self.start(argv, open(os.path.join(self.work, "emu-host%d.log" % host), "w"))
        self.mounts.append(mount)
        deadline = time.time() + 120
        while not os.path.exists(os.path.join(mount, "dev%d" % (devices - 1))):
            if p.poll() is not None or time.time() > deadline:
                fail("emulator of host%d did not mount (see %s/emu-host%d.log)" % (host, self.work, host))
            time.sleep(0.05)
        return p, [os.path.join(mount, "dev%d" % d) for d in range(devices)], mount

    def unmount(self, emulator):
        """Stops an emulator (as emulator() returned it) and its mount."""
        p, _, mount = emulator
        self.stop(p)
        if os.path.ismount(mount):
            subprocess.call(["fusermount3", "-u", "-z", mount], stderr=subprocess.DEVNULL)

    def monitor_argv(self, host, port, devices, extra, mqtt=True):
        db = os.path.join(self.work, "host%d.sqlite" % host)
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)
        argv = [self.monitor, "--json", "--db", db] + extra
        if mqtt:
            # Its own host name, so that it publishes under PREFIX/hostN/...
            argv += ["--mqtt", "mqtt://127.0.0.1:%d/%s" % (port, self.args.prefix), "--host-name", "host%d" % host]
        return argv + devices

    def cleanup(self):
        for p in reversed(list(self.procs)):
            try:
                self.stop(p, wait=5)
            except Exception:
                pass
        for m in self.mounts:
            if os.path.ismount(m):
                subprocess.call(["fusermount3", "-u", "-z", m], stderr=subprocess.DEVNULL)


def host_of(topic, prefix):
    """(host, device, channel, leaf) from PREFIX/host/devN/chM/leaf, or the
    host and None for its status topic."""
    parts = topic[len(prefix) + 1:].split("/")
    if len(parts) >= 4 and parts[-3].startswith("dev") and parts[-2].startswith("ch"):
        return "/".join(parts[:-3]), int(parts[-3][3:]), int(parts[-2][2:]), parts[-1]
    return "/".join(parts[:-1]), None, None, parts[-1]


def host_label(h, site):
    return "host%d" % h


def read_messages(path, prefix, keep=None):
    """Arrival times and counts by leaf; with KEEP(leaf, payload) the
    messages it accepts as (seconds, host, device, channel, leaf, payload)."""
    counts, times, kept = {}, [], []
    with open(path, "rb") as f:
        for raw in f:
            try:
                stamp, topic, payload = raw.decode("utf-8", "replace").rstrip("\n").split(" ", 2)
            except ValueError:
                continue
            t = float(stamp)
            leaf = topic.rsplit("/", 1)[-1]
            counts[leaf] = counts.get(leaf, 0) + 1
            times.append(t)
            if keep is not None and keep(leaf, payload):
                h, d, c, leaf = host_of(topic, prefix)
                kept.append((t, h, d, c, leaf, payload))
    return counts, times, kept


def monitor_output(path):
    """Events and calls the monitor wrote (its --json lines), and the line
    time it reached."""
    kinds, line_time = {}, 0.0
    with open(path, "rb") as f:
        for raw in f:
            at = raw.find(b'"kind":"')
            if at < 0:
                continue
            kind = raw[at + 8:raw.index(b'"', at + 8)].decode()
            kinds[kind] = kinds.get(kind, 0) + 1
            lt = raw.find(b'"line_time":')
            if lt >= 0 and kind != "call":
                line_time = max(line_time, float(raw[lt + 12:raw.index(b",", lt)]))
    return kinds, line_time


def median_range(values):
    values = sorted(values)
    if not values:
        return None
    return {"median": round(statistics.median(values), 4), "min": round(values[0], 4), "max": round(values[-1], 4),
            "n": len(values)}


def percentile(values, q):
    values = sorted(values)
    if not values:
        return None
    k = (len(values) - 1) * q
    lo = int(k)
    hi = min(lo + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def delay_summary(values):
    if not values:
        return None
    ms = [v * 1000.0 for v in values]
    return {"n": len(ms), "median_ms": round(statistics.median(ms), 2), "p99_ms": round(percentile(ms, 0.99), 2),
            "min_ms": round(min(ms), 2), "max_ms": round(max(ms), 2)}


# ---------------------------------------------------------------- phases

def write_scenarios(site, rng, seconds, tag):
    files, calls = [], []
    for h in range(1, site.args.hosts + 1):
        text, c = scenario(rng, seconds)
        path = os.path.join(site.work, "%s-host%d.scn" % (tag, h))
        with open(path, "w") as f:
            f.write(text)
        files.append(path)
        calls.append(c)
    return files, calls


def throughput_steps(text, hosts, devices, option="--throughput-steps"):
    """"3x1,3x8,6x1": hosts x devices per host; empty: --hosts hosts with 1,
    2, 4, ... --devices devices, then 2 and 3 times the hosts with one
    device each (the hosts run side by side, the devices of one host share
    its poll loop and its emulator)."""
    if text:
        steps = []
        for part in text.split(","):
            try:
                h, d = (int(x) for x in part.split("x"))
            except ValueError:
                fail("%s: '%s' is not HOSTSxDEVICES" % (option, part))
            if not 1 <= h <= 16 or not 1 <= d <= 8:
                fail("%s: '%s': 1 to 16 hosts of 1 to 8 devices" % (option, part))
            steps.append((h, d))
        return steps
    steps, d = [], 1
    while d < devices:
        steps.append((hosts, d))
        d *= 2
    return steps + [(hosts, devices), (2 * hosts, 1), (3 * hosts, 1)]


def throughput(site, port, rng, central=False):
    """With CENTRAL the central view (pavrino-monitor --subscribe, a call log
    of its own per step) subscribes beside mosquitto_sub: its CPU, and the
    calls in its call log against those mosquitto_sub received."""
    if central:
        ladder = throughput_steps(site.args.central_steps, site.args.hosts, site.args.devices, "--central-steps")
    else:
        ladder = throughput_steps(site.args.throughput_steps, site.args.hosts, site.args.devices)
    all_hosts = max(h for h, _ in ladder)
    files = []
    for h in range(1, all_hosts + 1):
        text, _ = scenario(rng, 600.0)
        files.append(os.path.join(site.work, "load-host%d.scn" % h))
        with open(files[-1], "w") as f:
            f.write(text)
    steps = []
    seconds = site.args.central_seconds if central else site.args.throughput_seconds
    phase = "central" if central else "throughput"
    for hosts, devices in ladder:
        sub_path = os.path.join(site.work, "%s-%dx%d.sub" % (phase, hosts, devices))
        alone = central and site.args.central_alone
        if alone:
            open(sub_path, "w").close()
            sub = None
        else:
            sub = site.subscriber(port, sub_path)
        view = view_db = None
        if central:
            view_db = os.path.join(site.work, "central-%dx%d.sqlite" % (hosts, devices))
            view = site.central_view(port, view_db)
        emus, mons, outs = [], [], []
        for h in range(1, hosts + 1):
            emus.append(site.emulator(h, files[h - 1], devices, False, 1000))
        start = time.time()
        for h in range(1, hosts + 1):
            out = os.path.join(site.work, "%s-%dx%d-host%d.json" % (phase, hosts, devices, h))
            outs.append(out)
            argv = site.monitor_argv(h, port, emus[h - 1][1], ["--duration", str(seconds)])
            mons.append(site.start(argv, open(out + ".err", "w"), stdout=open(out, "w")))
        # CPU over the steady part: from a fifth of the run to a tenth before its end.
        time.sleep(seconds * 0.2)
        watched = [("mosquitto", site.broker_proc.pid)] + ([("mosquitto_sub", sub.pid)] if sub else []) + \
                  [("emulator%d" % (i + 1), e[0].pid) for i, e in enumerate(emus)] + \
                  [("monitor%d" % (i + 1), m.pid) for i, m in enumerate(mons)] + \
                  ([("central", view.pid)] if view else [])

        def sample():
            s = {}
            for name, pid in watched:
                s.update(thread_times(pid, name))
            return time.time(), s

        t0, c0 = sample()
        time.sleep(seconds * 0.7)
        t1, c1 = sample()
        for m in mons:
            m.wait()
            site.procs.remove(m)
        time.sleep(1.5)  # what is under way reaches the subscriber
        if sub:
            site.stop(sub)
        if view:
            site.stop(view, wait=60)  # its call log written to the end
        for e in emus:
            site.unmount(e)
        threads = {}
        per_process = {}
        for key, v in c1.items():
            used = (v - c0.get(key, 0.0)) / (t1 - t0)
            per_process[key[0]] = per_process.get(key[0], 0.0) + used
            if used >= 0.02:
                threads["%s %s[%d]" % key] = round(used, 3)
        produced, line_seconds = {}, []
        produced_window = 0
        for out in outs:
            kinds, lt = monitor_output(out)
            for k, v in kinds.items():
                produced[k] = produced.get(k, 0) + v
            line_seconds.append(lt)
            # The monitor's own time of each event ("time", seconds since it started).
            with open(out, "rb") as f:
                for raw in f:
                    at = raw.find(b'"time":')
                    if at >= 0 and raw.find(b'"kind":"call"') < 0:
                        tm = float(raw[at + 7:raw.index(b",", at)])
                        produced_window += seconds * 0.2 <= tm < seconds * 0.9
        counts, times, _ = read_messages(sub_path, site.args.prefix)
        in_window = sum(1 for t in times if start + seconds * 0.2 <= t < start + seconds * 0.9)
        events_produced = sum(v for k, v in produced.items() if k != "call")
        step = {
            "hosts": hosts, "devices_per_host": devices, "lines": hosts * devices * LINES, "seconds": seconds,
            "line_seconds_per_second_per_host": [round(l / seconds, 1) for l in line_seconds],
            "events_by_monitors": events_produced, "calls_by_monitors": produced.get("call", 0),
            "received": counts, "events_lost": events_produced - counts.get("event", 0),
            "calls_lost": produced.get("call", 0) - counts.get("call", 0),
            "events_per_second_by_monitors": round(produced_window / (seconds * 0.7)),
            "messages_per_second_at_subscriber": round(in_window / (seconds * 0.7)),
            "cpu_cores_per_process": {k: round(v, 3) for k, v in sorted(per_process.items())},
            "busiest_threads": dict(sorted(threads.items(), key=lambda kv: -kv[1])[:12]),
        }
        if view:
            # The same messages reach both subscribers: the central view's CPU
            # per message is its share of the window over mosquitto_sub's count.
            # Alone, the reference is what the hosts published: their events,
            # and their calls less those still waiting for the broker at their stop.
            logged = central_calls(view_db)
            sent = produced.get("call", 0) - sum(unsent_calls(out + ".err") for out in outs)
            step["calls_sent_by_hosts"] = sent
            step["central_calls_logged"] = logged
            step["central_calls_missing"] = (sent if alone else counts.get("call", 0)) - logged
            step["central_cores"] = round(per_process.get("central", 0.0), 3)
            rate = (produced_window if alone else in_window) / (seconds * 0.7)
            step["central_us_per_message"] = round(per_process.get("central", 0.0) / rate * 1e6, 2) if rate else None
            step["broker_dropped_for"] = broker_drops(site.work)
            print("central: %d hosts x %d devices: %s messages/s, the central view %.2f cores, %s us a message; "
                  "calls %d %s, %d in its call log" % (
                      hosts, devices, step["events_per_second_by_monitors"] if alone
                      else step["messages_per_second_at_subscriber"], step["central_cores"],
                      step["central_us_per_message"], sent if alone else counts.get("call", 0),
                      "sent by the hosts" if alone else "at mosquitto_sub", logged), flush=True)
        steps.append(step)
        if alone:
            step["events_lost"] = step["calls_lost"] = None  # no subscriber counted them
            continue
        print("%s: %d hosts x %d devices: %s events/s by the monitors, %s messages/s at the subscriber, "
              "%d events and %d calls lost; cores: %s" % (phase, hosts, devices, step["events_per_second_by_monitors"],
                                              step["messages_per_second_at_subscriber"], step["events_lost"],
                                              step["calls_lost"],
                                              step["cpu_cores_per_process"]), flush=True)
    return steps


def central_calls(db):
    """The calls in the central view's call log (read with Python's sqlite3)."""
    import sqlite3
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        return con.execute("SELECT count(*) FROM calls WHERE host IS NOT NULL").fetchone()[0]
    finally:
        con.close()


def unsent_calls(err):
    """The calls a host's monitor said at its stop the broker had not taken."""
    with open(err, errors="replace") as f:
        for line in f:
            at = line.find("stopping with ")
            if at >= 0 and "calls not yet sent" in line:
                return int(line[at + 14:].split()[0])
    return 0


def broker_drops(work):
    """The clients mosquitto said it dropped outgoing messages for, so far."""
    out = {}
    with open(os.path.join(work, "mosquitto.log"), errors="replace") as f:
        for line in f:
            at = line.find("Outgoing messages are being dropped for client")
            if at >= 0:
                client = line[at + 47:].strip().rstrip(".")
                out[client] = out.get(client, 0) + 1
    return out


class StatusSampler(threading.Thread):
    """Reads each device's StatusPage every PERIOD seconds: (system clock,
    samples per channel delivered). In real time the emulator delivers sample
    n no earlier than its start + n/16000, so the least of (clock - line
    time) over the samples is its start on the system clock."""

    def __init__(self, paths, period):
        super().__init__(daemon=True)
        self.paths = paths
        self.period = period
        self.start_of = {p: None for p in paths}
        self.samples = 0
        self.halt = threading.Event()

    def run(self):
        fds = {p: os.open(p, os.O_RDONLY) for p in self.paths}
        try:
            while not self.halt.is_set():
                for p, fd in fds.items():
                    page = os.pread(fd, 512, STATUS_OFFSET)
                    now = time.time()
                    line = struct.unpack_from("<Q", page, STATUS_LINE_TIME)[0]
                    if line > 0:
                        s = now - line / RATE
                        if self.start_of[p] is None or s < self.start_of[p]:
                            self.start_of[p] = s
                        self.samples += 1
                self.halt.wait(self.period)
        finally:
            for fd in fds.values():
                os.close(fd)


def latency(site, port, rng):
    seconds = site.args.latency_seconds
    files, calls = write_scenarios(site, rng, seconds, "latency")
    sub_path = os.path.join(site.work, "latency.sub")
    sub = site.subscriber(port, sub_path)
    emus, mons, outs = [], [], []
    for h in range(1, site.args.hosts + 1):
        emus.append(site.emulator(h, files[h - 1], site.args.devices, True, 1))
    for h in range(1, site.args.hosts + 1):
        out = os.path.join(site.work, "latency-host%d.json" % h)
        outs.append(out)
        argv = site.monitor_argv(h, port, emus[h - 1][1], ["--duration", "%.0f" % (seconds + 3)])
        mons.append(site.start(argv, open(out + ".err", "w"), stdout=open(out, "w")))
    sampler = StatusSampler([p for e in emus for p in e[1]], 0.05)
    time.sleep(0.2)
    sampler.start()
    print("latency: %d hosts x %d devices in real time for %.0f s ..." % (site.args.hosts, site.args.devices, seconds + 3),
          flush=True)
    for m in mons:
        m.wait()
        site.procs.remove(m)
    sampler.halt.set()
    sampler.join()
    time.sleep(1.5)
    site.stop(sub)
    for e in emus:
        site.unmount(e)

    def keep(leaf, payload):
        return leaf in ("call", "state") or (leaf == "event" and ('"kind":"callerid"' in payload or
                                                                  '"kind":"dtmf"' in payload))

    counts, times, kept = read_messages(sub_path, site.args.prefix, keep)
    # Per line, in arrival order.
    arrivals = {}
    for t, h, d, c, leaf, payload in kept:
        arrivals.setdefault((h, d, c, leaf), []).append((t, json.loads(payload)))
    to_event, to_state, to_call, call_end_to_call = [], [], [], []
    played = missing_event = missing_call = 0
    for hi in range(site.args.hosts):
        label = host_label(hi + 1, site)
        for d in range(site.args.devices):
            start = sampler.start_of.get(emus[hi][1][d])
            for ch in range(LINES):
                every = arrivals.get((label, d, ch, "event"), [])
                events = [e for e in every if e[1].get("kind") == "callerid"]
                digits = [e for e in every if e[1].get("kind") == "dtmf"]
                states = [s for s in arrivals.get((label, d, ch, "state"), []) if s[1].get("number")]
                records = arrivals.get((label, d, ch, "call"), [])
                seen_calls = set()
                ei = si = ri = 0
                for number, name, end in calls[hi][ch]:
                    played += 1
                    if start is None:
                        continue
                    # The block holding the burst's last sample, as the emulator's clock makes it available.
                    due = start + ((end + BLOCK - 1) // BLOCK) * BLOCK / RATE
                    while ei < len(events) and "|R%s" % number not in events[ei][1].get("text", ""):
                        ei += 1
                    if ei < len(events):
                        to_event.append(events[ei][0] - due)
                        ei += 1
                    else:
                        missing_event += 1
                    while si < len(states) and states[si][1].get("number") != number:
                        si += 1
                    if si < len(states):
                        to_state.append(states[si][0] - due)
                        si += 1
                    while ri < len(records) and (records[ri][1].get("call_id") in seen_calls or not any(
                            f.get("tag") == "R" and f.get("value") == number for f in records[ri][1].get("fields", []))):
                        ri += 1
                    if ri < len(records):
                        t, rec = records[ri]
                        seen_calls.add(rec.get("call_id"))
                        to_call.append(t - due)
                        # The call gap runs from the line's last sound or event, whichever
                        # is later: a digit's release is reported in the silence after it.
                        last = max([rec["end"]] + [e[1]["line_time"] for e in digits
                                                   if rec["start"] <= e[1]["line_time"] and e[0] <= t])
                        call_end_to_call.append(t - (start + last + CALL_GAP))
                        ri += 1
                    else:
                        missing_call += 1
    result = {
        "hosts": site.args.hosts, "devices_per_host": site.args.devices, "lines": site.args.hosts * site.args.devices * LINES,
        "seconds": seconds, "calls_played": played, "received": counts,
        "messages_per_second": round(len(times) / (max(times) - min(times)), 1) if len(times) > 1 else None,
        "status_samples": sampler.samples,
        "emulator_start_unix": {p: s for p, s in sampler.start_of.items()},
        "callerid_end_to_event": delay_summary(to_event), "callerid_end_to_state": delay_summary(to_state),
        "callerid_end_to_call": delay_summary(to_call), "call_gap_to_call": delay_summary(call_end_to_call),
        "callerid_events_missing": missing_event, "calls_missing": missing_call,
    }
    with open(os.path.join(site.work, "latency-delays.json"), "w") as f:
        json.dump({"callerid_end_to_event": to_event, "callerid_end_to_state": to_state,
                   "callerid_end_to_call": to_call, "call_gap_to_call": call_end_to_call}, f)
    print("latency: %s" % json.dumps({k: result[k] for k in ("calls_played", "callerid_end_to_event", "callerid_end_to_state",
                                                            "callerid_end_to_call", "call_gap_to_call", "calls_missing")}),
          flush=True)
    return result


def cpu_rounds(site, port, rng, realtime):
    """MQTT off and on alternated on the same scenario: at full speed for
    --cpu-polls polls, or in real time for --cpu-realtime-seconds."""
    files, _ = write_scenarios(site, rng, 600.0, "cpu")
    sub_path = os.path.join(site.work, "cpu.sub")
    sub = site.subscriber(port, sub_path)
    rounds = {"off": [], "on": []}
    events_on, line_seconds = [], []
    count = site.args.cpu_realtime_rounds if realtime else site.args.cpu_rounds
    bound = ["--duration", "%g" % site.args.cpu_realtime_seconds] if realtime else ["--polls", str(site.args.cpu_polls)]
    for r in range(count):
        for mode in (("off", "on") if r % 2 == 0 else ("on", "off")):
            emus = [site.emulator(h, files[h - 1], site.args.devices, realtime, 1) for h in range(1, site.args.hosts + 1)]
            mons, outs = [], []
            wall = time.time()
            for h in range(1, site.args.hosts + 1):
                out = os.path.join(site.work, "cpu-host%d.json" % h)
                outs.append(out)
                argv = site.monitor_argv(h, port, emus[h - 1][1], bound, mqtt=mode == "on")
                mons.append(site.start(argv, open(out + ".err", "w"), stdout=open(out, "w")))
            for m in mons:
                _, status, usage = os.wait4(m.pid, 0)
                m.returncode = os.waitstatus_to_exitcode(status)
                site.procs.remove(m)
                rounds[mode].append(usage.ru_utime + usage.ru_stime)
            wall = time.time() - wall
            for e in emus:
                site.unmount(e)
            for out in outs:
                kinds, lt = monitor_output(out)
                line_seconds.append(lt)
                if mode == "on":
                    events_on.append(sum(v for k, v in kinds.items() if k != "call"))
            print("cpu%s: round %d, MQTT %s: %s CPU s per monitor, %.1f s wall" %
                  (" (real time)" if realtime else "", r + 1, mode,
                   " ".join("%.3f" % v for v in rounds[mode][-site.args.hosts:]), wall), flush=True)
    time.sleep(1.0)
    site.stop(sub)
    off, on = median_range(rounds["off"]), median_range(rounds["on"])
    per_event = None
    if events_on and off and on:
        per_event = (on["median"] - off["median"]) / statistics.median(events_on) * 1e6
    # Each round's pair, on over off, in the order they ran.
    ratios = [a / b for a, b in zip(rounds["on"], rounds["off"]) if b > 0]
    result = {"realtime": realtime, "bound": " ".join(bound), "devices_per_host": site.args.devices,
              "rounds": count, "line_seconds_per_monitor": median_range(line_seconds),
              "cpu_seconds_off": off, "cpu_seconds_on": on, "on_over_off": median_range(ratios),
              "events_per_monitor": median_range(events_on),
              "cpu_us_per_event_with_mqtt": round(per_event, 3) if per_event is not None else None,
              "samples_off": [round(v, 3) for v in rounds["off"]], "samples_on": [round(v, 3) for v in rounds["on"]]}
    print("cpu%s: %s" % (" (real time)" if realtime else "", json.dumps({k: result[k] for k in (
        "cpu_seconds_off", "cpu_seconds_on", "on_over_off", "cpu_us_per_event_with_mqtt")})), flush=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 3)[3], usage="%(prog)s [options]",
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build folder (default build)")
    parser.add_argument("--work", default=None, help="where the scenarios, logs and figures go (default: a new /tmp folder)")
    parser.add_argument("--hosts", type=int, default=3, help="emulated hosts (default 3)")
    parser.add_argument("--devices", type=int, default=8, help="devices per host, 8 lines each (default 8)")
    parser.add_argument("--prefix", default="site", help="the topic prefix (default site)")
    parser.add_argument("--phases", default="throughput,central,latency,cpu", help="throughput, central, latency, cpu: which to run, comma-separated (default all four)")
    parser.add_argument("--seed", type=int, default=1, help="the scenarios' random seed (default 1)")
    parser.add_argument("--throughput-seconds", type=float, default=20.0, help="each throughput step (default 20)")
    parser.add_argument("--throughput-steps", default="", help="HOSTSxDEVICES,... instead of the default ladder")
    parser.add_argument("--central-seconds", type=float, default=15.0, help="each central-view step (default 15)")
    parser.add_argument("--central-steps", default="3x1,3x8,6x1,9x1", help="HOSTSxDEVICES,... of the central phase "
                        "(default 3x1,3x8,6x1,9x1)")
    parser.add_argument("--central-alone", action="store_true", help="the central phase without mosquitto_sub: "
                        "the central view the broker's only subscriber")
    parser.add_argument("--latency-seconds", type=float, default=300.0, help="the real-time run (60 to 590, default 300)")
    parser.add_argument("--cpu-rounds", type=int, default=5, help="pairs of full-speed rounds, MQTT off and on (default 5)")
    parser.add_argument("--cpu-polls", type=int, default=4000, help="polls per full-speed round (default 4000)")
    parser.add_argument("--cpu-realtime-rounds", type=int, default=3, help="pairs of real-time rounds (default 3; 0: none)")
    parser.add_argument("--cpu-realtime-seconds", type=float, default=40.0, help="each real-time round (default 40)")
    args = parser.parse_args()
    if not 1 <= args.hosts <= 16 or not 1 <= args.devices <= 8:
        fail("--hosts must be 1 to 16 and --devices 1 to 8")
    if not 60 <= args.latency_seconds <= 590:
        fail("--latency-seconds must be 60 to 590 (one play of a scenario)")
    if not args.prefix or any(c in args.prefix for c in "+# ") or args.prefix.startswith("/") or args.prefix.endswith("/"):
        fail("--prefix must be topic levels without wildcards, spaces or a slash at either end, not '%s'" % args.prefix)
    if args.throughput_seconds < 5 or args.central_seconds < 5 or args.cpu_rounds < 1 or args.cpu_polls < 1 or args.cpu_realtime_rounds < 0 \
            or args.cpu_realtime_seconds < 5:
        fail("--throughput-seconds, --central-seconds and --cpu-realtime-seconds must be 5 or more, --cpu-rounds and --cpu-polls 1 or more")
    throughput_steps(args.throughput_steps, args.hosts, args.devices)  # refused before anything starts
    throughput_steps(args.central_steps, args.hosts, args.devices, "--central-steps")
    phases = [p for p in args.phases.split(",") if p]
    for p in phases:
        if p not in ("throughput", "latency", "cpu", "central"):
            fail("unknown phase '%s' (throughput, latency, cpu, central)" % p)
    for program in ("mosquitto", "mosquitto_sub", "fusermount3"):
        if not shutil.which(program):
            fail("%s is not installed (scripts/install-deps.sh)" % program)
    for binary in ("tools/emulator/pavrino-emu", "tools/monitor/pavrino-monitor"):
        if not os.access(os.path.join(args.build, binary), os.X_OK):
            fail("%s is not built (make build)" % os.path.join(args.build, binary))
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        fail("FUSE is not available here (/dev/fuse)")

    work = args.work or tempfile.mkdtemp(prefix="pavrino-site-")
    os.makedirs(work, exist_ok=True)
    site = Site(args, work)
    # SIGTERM and SIGHUP clean up as Ctrl-C does, and so does SIGINT even
    # where it came in ignored (a background job of a shell).
    def interrupted(*_):
        raise KeyboardInterrupt()

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    rng = random.Random(args.seed)
    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
    summary = {"processor": model, "cpus": os.cpu_count(), "affinity": sorted(os.sched_getaffinity(0)),
               "hosts": args.hosts, "devices_per_host": args.devices,
               "host_names": "--host-name per monitor",
               "mosquitto": subprocess.run(["mosquitto", "-h"], capture_output=True, text=True).stdout.split("\n")[0],
               "load_average_at_start": os.getloadavg()}
    print("site-measure: %d hosts x %d devices x %d lines, work folder %s" % (args.hosts, args.devices, LINES, work),
          flush=True)
    try:
        site.broker_proc, port = site.broker()
        if "throughput" in phases:
            summary["throughput"] = throughput(site, port, rng)
        if "central" in phases:
            summary["central"] = throughput(site, port, rng, central=True)
        if "latency" in phases:
            summary["latency"] = latency(site, port, rng)
        if "cpu" in phases:
            summary["cpu"] = cpu_rounds(site, port, rng, False)
            if args.cpu_realtime_rounds > 0:
                summary["cpu_realtime"] = cpu_rounds(site, port, rng, True)
        summary["load_average_at_end"] = os.getloadavg()
    except KeyboardInterrupt:
        print("site-measure: interrupted; cleaning up", file=sys.stderr)
        return 130
    finally:
        site.cleanup()
    with open(os.path.join(work, "site.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print("site-measure: figures in %s/site.json" % work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
