"""Seeded streams of DataPages for comparing the library with the model.

Each builder returns a list of 16384-byte pages.  Line signals are written
per channel as sample lists and then cut into records; a schedule says which
channel each record of a page belongs to (in order, or shuffled while every
channel keeps its own time order), with invalid records mixed in.
"""

import math
import random

RATE = 16000
SAMPLES = 62
RECORDS = 256


def clip(v):
    v = int(math.floor(v + 0.5))
    return 0 if v < 0 else 255 if v > 255 else v


# ------------------------------------------------------------- signals ----

def silence(n, level=128):
    return [level] * n


def noise(rng, n, sigma):
    return [clip(128 + rng.gauss(0, sigma)) for _ in range(n)]


def tones(n, parts, rng=None, sigma=0.0):
    """Sum of sines: parts is a list of (frequency, amplitude, phase)."""
    out = []
    w = [(2 * math.pi * f / RATE, a, ph) for f, a, ph in parts]
    for i in range(n):
        v = 128.0
        for om, a, ph in w:
            v += a * math.sin(om * i + ph)
        if sigma:
            v += rng.gauss(0, sigma)
        out.append(clip(v))
    return out


DIGITS = "123A456B789C*0#D"
LOW = (697, 770, 852, 941)
HIGH = (1209, 1336, 1477, 1633)


def dtmf_digit(ch, n, level, twist, rng, sigma):
    """One digit: level is the low tone's amplitude, twist the high/low ratio."""
    k = DIGITS.index(ch)
    return tones(n, [(LOW[k // 4], level, rng.random() * 6.3),
                     (HIGH[k % 4], level * twist, rng.random() * 6.3)], rng, sigma)


def square(n, high_len, low_len, high=255, low=0, start=0):
    out = []
    period = high_len + low_len
    for i in range(start, start + n):
        out.append(high if (i % period) < high_len else low)
    return out


def clipped_sine(n, freq, amp, phase=0.0):
    return [clip(128 + amp * math.sin(2 * math.pi * freq * i / RATE + phase)) for i in range(n)]


def cadence(pattern, on, off_level=128):
    """pattern: list of (seconds, is_on); on(n, offset) makes the on signal."""
    out = []
    for secs, is_on in pattern:
        n = int(secs * RATE)
        out += on(n, len(out)) if is_on else silence(n, off_level)
    return out


class Fsk:
    """Phase-continuous FSK: mark 1200 Hz (1), space 2200 Hz (0), 13 samples a bit."""

    def __init__(self, amp, rng, sigma=0.0):
        self.amp, self.rng, self.sigma = amp, rng, sigma
        self.phase = rng.random() * 2 * math.pi
        self.out = []

    def bits(self, bits):
        for b in bits:
            om = 2 * math.pi * (1200 if b else 2200) / RATE
            for _ in range(13):
                v = 128 + self.amp * math.sin(self.phase)
                if self.sigma:
                    v += self.rng.gauss(0, self.sigma)
                self.out.append(clip(v))
                self.phase += om
        return self


def framed(data):
    bits = []
    for b in data:
        bits += [0] + [(b >> i) & 1 for i in range(8)] + [1]
    return bits


def with_checksum(body):
    return bytes(body) + bytes([(-sum(body)) & 0xFF])


def fsk_burst(rng, message, amp=80, sigma=1.0, flips=0, seizure=300, marks=180,
              tail_marks=8, quiet=120, tail_spaces=2):
    """Seizure, marks, the framed message, a few marks and spaces (which close
    the last run of marks), quiet, then noise (whose first turning point after
    the quiet ends the message)."""
    bits = framed(message) + [1] * tail_marks + [0] * tail_spaces
    for _ in range(flips):
        k = rng.randrange(len(bits))
        bits[k] ^= 1
    f = Fsk(amp, rng, sigma)
    f.bits([i & 1 for i in range(seizure)]).bits([1] * marks).bits(bits)
    return f.out + silence(quiet) + noise(rng, 200, 3)


def burst_bits(rng, bits, amp=80):
    """A clean burst of ready-made message bits, closed as fsk_burst does."""
    f = Fsk(amp, rng)
    f.bits([i & 1 for i in range(300)]).bits([1] * 180).bits(bits + [1] * 4 + [0] * 2)
    return f.out + silence(100) + noise(rng, 200, 3)


def single_data(rng, body_len, digits=True):
    body = [0x30 + rng.randrange(10) if digits else rng.randrange(256) for _ in range(body_len)]
    return with_checksum([4, body_len] + body)


def multiple_data(rng, params):
    """params: list of (type, data bytes)."""
    body = []
    for t, d in params:
        body += [t, len(d)] + list(d)
    return with_checksum([128, len(body)] + body)


def random_multiple(rng):
    params = [(1, b"%08d" % rng.randrange(10 ** 8)),
              (2, bytes(0x30 + rng.randrange(10) for _ in range(rng.randrange(1, 16))))]
    for _ in range(rng.randrange(0, 3)):
        t = rng.choice([0, 3, 4, 5, 6, 7, 8, 9, 200])
        params.append((t, bytes(rng.randrange(256) for _ in range(rng.randrange(0, 25)))))
    return multiple_data(rng, params)


# --------------------------------------------------------------- pages ----

def to_pages(channels, rng, order="round", invalid=0.0, gates=None):
    """channels: {channel: samples}; each is cut into 62-sample blocks (the
    last padded with its final value).  order "round" takes the channels in
    turn, "shuffle" interleaves them at random.  invalid is the share of
    records with a channel byte of 8 or more.  gates: {channel: function
    (block number) -> gate}, default 255."""
    blocks = {}
    for ch, s in channels.items():
        s = list(s)
        if len(s) % SAMPLES:
            s += [s[-1] if s else 128] * (SAMPLES - len(s) % SAMPLES)
        blocks[ch] = [s[i:i + SAMPLES] for i in range(0, len(s), SAMPLES)]
    if order == "round":
        sched = []
        k = 0
        while any(k < len(b) for b in blocks.values()):
            sched += [ch for ch in sorted(blocks) if k < len(blocks[ch])]
            k += 1
    else:
        sched = [ch for ch, b in blocks.items() for _ in b]
        rng.shuffle(sched)
    pos = {ch: 0 for ch in blocks}
    records = []
    for ch in sched:
        while invalid and rng.random() < invalid:
            records.append(bytes([rng.choice([8, 9, 15, 128, 255, rng.randrange(8, 256)]),
                                  rng.randrange(256)]) + bytes(rng.randrange(256) for _ in range(62)))
        k = pos[ch]
        pos[ch] = k + 1
        g = gates[ch](k) if gates and ch in gates else 255
        records.append(bytes([ch, g]) + bytes(blocks[ch][k]))
    while len(records) % RECORDS:
        records.append(bytes([0xFF, 0]) + bytes(62))
    return [b"".join(records[i:i + RECORDS]) for i in range(0, len(records), RECORDS)]


def random_pages(rng, n):
    pages = []
    for _ in range(n):
        recs = []
        for _ in range(RECORDS):
            if rng.random() < 0.85:
                ch = rng.randrange(8)
            else:
                ch = rng.choice([8, 255, rng.randrange(256)])
            style = rng.random()
            if style < 0.5:
                body = bytes(rng.randrange(256) for _ in range(62))
            else:
                body = bytes(clip(128 + rng.gauss(0, 6)) for _ in range(62))
            recs.append(bytes([ch, rng.randrange(256)]) + body)
        pages.append(b"".join(recs))
    return pages


# ------------------------------------------------------------- streams ----

def stream_random(seed=1):
    return random_pages(random.Random(seed), 30)


def stream_dtmf(seed=2, windows=240):
    rng = random.Random(seed)
    chans = {}
    for ch in range(8):
        s = []
        while len(s) < 248 * windows:
            s += noise(rng, rng.randrange(60, 900), rng.choice([0.5, 2, 4]))
            digit = rng.choice(DIGITS)
            level = rng.choice([8, 12, 14, 15, 16, 20, 30, 45, 60, 100])
            twist = rng.choice([0.3, 0.34, 0.5, 0.8, 1.0, 1.3, 2.0, 2.9, 3.1])
            n = rng.randrange(300, 2600)
            d = dtmf_digit(digit, n, level, twist, rng, rng.choice([0.5, 2, 6]))
            if rng.random() < 0.3:
                # a third tone that pulls a group's or the pair's purity near its limit
                extra = tones(n, [(rng.choice(LOW + HIGH + (1000, 1100, 600)), level * rng.uniform(0.15, 0.7), 0.0)])
                d = [clip(a + b - 128) for a, b in zip(d, extra)]
            s += d
        chans[ch] = s
    gate = lambda k: 255 if rng.random() < 0.9 else rng.randrange(8)
    return to_pages(chans, rng, "round", 0.02, {ch: gate for ch in range(8)})


def tone_window(amp, phase, extra=None):
    """One 24-block window of 450 Hz (1488 samples)."""
    s = tones(1488, [(450, amp, phase)])
    if extra:
        extra(s)
    return s


# Sample changes (position, step) to a 450 Hz window of amplitude 16.68 and
# phase 0 that bring its rounded power to exactly 99999 and 100000; found
# once by a greedy search over the model's tone detector.
EDGE_99999 = [(926, 1), (192, 1), (1219, 1), (1276, -1), (389, -1), (1228, -1), (1063, -1), (1023, -1),
              (936, 1), (60, -1), (136, -1), (107, 1), (1159, -1), (637, 1), (1318, 1), (1406, 1),
              (1208, -1), (1333, -1)]
EDGE_100000 = [(202, -1), (76, 1), (58, -1), (71, -1), (1406, -1), (1078, 1), (1070, 1), (623, -1),
               (1115, 1), (1097, -1), (1030, -1), (56, -1), (1415, -1), (532, -1), (214, 1)]


def edge_window(mods):
    s = tones(1488, [(450, 16.68, 0.0)])
    for n, d in mods:
        s[n] += d
    return s


def stream_tone(seed=3, edge_windows=None):
    if edge_windows is None:
        edge_windows = [edge_window(EDGE_99999), edge_window(EDGE_100000)]
    rng = random.Random(seed)
    chans = {}
    for ch in range(8):
        s = []
        for _ in range(12):
            if rng.random() < 0.8:
                s += tones(1488, [(450, rng.uniform(16.4, 17.0), rng.random() * 6.3)], rng, rng.choice([0, 0, 0.7]))
            else:
                s += tones(1488, [(rng.choice([425, 440, 460, 480]), rng.uniform(17, 40), rng.random() * 6.3)],
                           rng, rng.choice([0, 2]))
        chans[ch] = s
    for i, w in enumerate(edge_windows):
        chans[i % 8] = chans[i % 8] + w
    return to_pages(chans, rng, "round", 0.01)


def stream_ring(seed=4):
    rng = random.Random(seed)
    chans = {
        # 20 Hz square with cadence 0.4 on / 0.2 off / 0.4 on
        0: cadence([(0.4, True), (0.2, False), (0.4, True), (0.1, False)],
                   lambda n, o: square(n, 400, 400)),
        # clipped 25 Hz sine
        1: cadence([(0.5, True), (0.15, False), (0.3, True)], lambda n, o: clipped_sine(n, 25, 400)),
        # transitions 801 apart keep a run, 802 apart end it
        2: square(8000, 799, 803),
        3: square(8000, 800, 804),
        # 200 Hz square: hundreds of transitions, beyond the 127 cap
        4: square(15000, 40, 40),
        # 32-sample period: groups too fast
        5: square(6000, 16, 16),
        # a fast clipped sine that runs on past 256 transitions
        6: clipped_sine(16000, 230, 500),
        7: noise(rng, 3000, 40) + clipped_sine(6000, 20, 200, 1.0),
        # 25 Hz clipped sine, 1 s on / 4 s off, twice
        8: cadence([(1.0, True), (4.0, False)] * 2, lambda n, o: clipped_sine(n, 25, 300)),
    }
    chans[0] += chans.pop(8)
    return to_pages(chans, rng, "shuffle", 0.02)


def stream_fsk(seed=5, rounds=6):
    rng = random.Random(seed)
    chans = {ch: noise(rng, rng.randrange(10, 400), 2) for ch in range(8)}
    msgs = [
        bytes.fromhex("040F303331353132333035353530313030FE"),
        bytes.fromhex("801801083033313531323330020735353530313030070341424397"),
        single_data(rng, 5), single_data(rng, 6), single_data(rng, 7), single_data(rng, 8),
        single_data(rng, 20, digits=False), with_checksum([4, 3, 1, 2, 3]),
        with_checksum([130, 9] + [0x31] * 9), bytes([4, 10] + [0x32] * 10 + [0]),
        bytes([0, 6, 1, 2, 3, 4, 5, 6, 7]), with_checksum([4, 0]),
        multiple_data(rng, [(1, b"01020304"), (2, b"5551234"), (7, b"A VERY LONG CALLER NAME")]),
        multiple_data(rng, [(0, b"x"), (5, b""), (9, bytes([0x80, 0xC1, 0xFF])), (3, bytes([0xAA, 0x80]))]),
        # a parameter whose data run past the checksum byte
        with_checksum([128, 9, 7, 20, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47]),
        with_checksum([4, 191] + [0x30 + i % 10 for i in range(191)]),
        with_checksum([4, 12] + [0x30, 0x80, 0x31] + [0x32] * 9),
    ] + [random_multiple(rng) for _ in range(7)] + [single_data(rng, rng.randrange(5, 30)) for _ in range(5)]
    msgs += [random_multiple(rng) if rng.random() < 0.5 else single_data(rng, rng.randrange(0, 40))
             for _ in range(rounds * 8)]
    for k, m in enumerate(msgs):
        ch = k % 8
        if k < 2:  # the two examples, clean
            chans[ch] += fsk_burst(rng, m, amp=80, sigma=0)
            continue
        flips = rng.randrange(1, 4) if rng.random() < 0.25 else 0
        chans[ch] += fsk_burst(rng, m, amp=rng.choice([40, 70, 100, 127]), sigma=rng.choice([0, 0, 0.5, 1, 2]),
                               flips=flips, tail_marks=rng.randrange(0, 12), quiet=rng.randrange(10, 200),
                               tail_spaces=rng.choice([0, 1, 2, 2, 3]))
    # The longest single-data message (194 bytes, 1939 bits up to the
    # checksum's last data bit) with idle mark bits after its first byte: 9
    # still fit the 1948-bit store, 10 push the checksum out of it.
    for ch, idle, first in ((5, 9, 0x39), (6, 10, 0x38)):
        body = [first] + [0x30 + i % 10 for i in range(190)]
        bits = framed(with_checksum([4, 191] + body))
        chans[ch] += burst_bits(rng, bits[:10] + [1] * idle + bits[10:])
    # A multiple-data message whose fourth field begins past the 32nd character.
    chans[7] += fsk_burst(rng, multiple_data(rng, [(1, b"12251830"), (2, b"5105550123"),
                                                  (7, b"ABCDEFGHIJKLMNOPQRST"), (3, b"LLLLL")]), amp=80, sigma=0)
    # Two bursts back to back without an invalid interval between them: the
    # first message runs on into the second's seizure and fills the bit store.
    chans[3] += (fsk_burst(rng, single_data(rng, 60), amp=80, sigma=0, quiet=0)[:-300]
                 + fsk_burst(rng, single_data(rng, 60), amp=80, sigma=0))
    return to_pages(chans, rng, "round", 0.01)


def stream_mixed(seed=6, n=40000):
    rng = random.Random(seed)
    chans = {
        0: cadence([(0.3, True), (0.2, False)] * 5, lambda k, o: square(k, 400, 400)),
        1: tones(n, [(450, 20, 0.3)], rng, 1),
        2: sum((dtmf_digit(d, 1200, 30, 1.2, rng, 1) + noise(rng, 400, 1) for d in "5#0D" * 5), []),
        3: sum((fsk_burst(rng, single_data(rng, 14), amp=90, sigma=1) for _ in range(3)), []),
        4: sum((fsk_burst(rng, random_multiple(rng), amp=60, sigma=1) for _ in range(3)), []),
        5: noise(rng, n, 30),
        6: [rng.randrange(256) for _ in range(n)],
        7: tones(n, [(450, 17, 1.0), (941, 25, 0.0), (1336, 25, 0.0)], rng, 0.5),
    }
    gate = lambda k: rng.choice([255, 4, 7, 200, 3, 0]) if rng.random() < 0.1 else 255
    return to_pages(chans, rng, "shuffle", 0.03, {ch: gate for ch in range(8)})


def stream_examples():
    """Signals behind the examples of the report's format: a ring count of 20
    on channel 0, a tone power of 100000 on channel 7 (edge windows), the
    digit 5 held 7 windows on channel 2, CID1 on channel 5 and the
    single-data example on channel 2 later, the multiple-data example on
    channel 1."""
    rng = random.Random(7)
    chans = {
        7: edge_window(EDGE_100000),
        0: square(400 * 2 * 11, 400, 400),
        2: silence(248 * 2) + dtmf_digit("5", 248 * 7, 40, 1.0, rng, 0) + silence(248 * 3)
           + fsk_burst(rng, bytes.fromhex("040F303331353132333035353530313030FE")),
        5: fsk_burst(rng, with_checksum([4, 3, 0x31, 0x32, 0x33])),
        1: fsk_burst(rng, bytes.fromhex("801801083033313531323330020735353530313030070341424397")),
    }
    # DTMF windows aligned with channel 2's blocks: 8 blocks of silence then 28 of the digit
    return to_pages(chans, rng, "round")


def zigzag(intervals, amp=60, plateaus=None):
    """A waveform whose turning points are the given intervals apart: linear
    segments between 128 + amp and 128 - amp.  plateaus, if given, holds a
    number of extra equal samples at the extreme ending each segment (the
    interval then grows by it)."""
    out = []
    top = True
    for k, d in enumerate(intervals):
        flat = plateaus[k] if plateaus else 0
        steps = d - flat
        start = out[-1] if out else 128
        target = 128 + amp if top else 128 - amp
        if steps < 1:
            steps, flat = 1, d - 1
        for i in range(1, steps + 1):
            out.append(int(round(start + (target - start) * i / steps)))
        out += [target] * flat
        top = not top
    return out


def bit_intervals(rng, bits, jitters=(0,) * 8 + (-1, 1, -2, 2, -3, 3, 6, -6)):
    """Turning-point intervals for a bit sequence: each run of n equal bits
    lasts about 13 n samples (jittered by one of `jitters`), in intervals of
    3 and 4 for spaces and 5 to 7 for marks."""
    out = []
    k = 0
    while k < len(bits):
        j = k
        while j < len(bits) and bits[j] == bits[k]:
            j += 1
        total = 13 * (j - k) + rng.choice(jitters)
        # as many intervals as the run's duration holds, as even as can be
        count = max(1, int(round(total / (3.5 if bits[k] == 0 else 6.0))))
        run = [total // count + (1 if i < total % count else 0) for i in range(count)]
        rng.shuffle(run)
        out += run
        k = j
    return out


def stream_fsk_intervals(seed=8, messages=80):
    """Hand-made turning-point spacings: mark runs around 100 half-periods,
    then messages of space (3, 4) and mark (5 to 7) runs, an 8 now and then,
    plateaus, and an interval of 9 or more to end each one."""
    rng = random.Random(seed)
    chans = {}
    for ch in range(8):
        iv = []
        for _ in range(messages // 8):
            iv += [rng.choice([5, 6, 7]) for _ in range(rng.choice([99, 100, 100, 101, 140]))]
            if rng.random() < 0.3:
                iv.append(8)  # a message that starts on an interval of 8
            if rng.random() < 0.6:
                m = random_multiple(rng) if rng.random() < 0.5 else single_data(rng, rng.randrange(5, 30))
                iv += bit_intervals(rng, framed(m) + [1] * rng.randrange(0, 5) + [0])
                iv.append(rng.choice([9, 10, 30, 200]))
                continue
            for _ in range(rng.randrange(20, 260)):
                if rng.random() < 0.5:
                    iv += [rng.choice([3, 4, 4, 3, 2, 1])] * rng.randrange(1, 12)
                else:
                    iv += [rng.choice([5, 6, 7, 6])] * rng.randrange(1, 8)
                if rng.random() < 0.03:
                    iv.append(8)
            iv.append(rng.choice([9, 10, 30, 200]))
        iv += [6, 6]  # the turning point that closes the last long interval
        plate = [rng.randrange(0, 3) if d >= 4 and rng.random() < 0.1 else 0 for d in iv]
        chans[ch] = zigzag(iv, rng.choice([20, 60, 120]), plate)
    return to_pages(chans, rng, "shuffle", 0.02)


def stream_fsk_quiet(seed=11, messages=12):
    """Messages that end on a quiet line: after the last bits (ending in
    marks or in spaces, often without a stop bit) the waveform runs straight
    on for 7 to 200 samples before it turns again, so the line stays steady
    across block ends at every offset from the last turning point."""
    rng = random.Random(seed)
    chans = {}
    for ch in range(8):
        iv = []
        for _ in range(messages):
            iv += [rng.choice([5, 6, 7]) for _ in range(rng.choice([100, 120, 140]))]
            m = random_multiple(rng) if rng.random() < 0.5 else single_data(rng, rng.randrange(5, 30))
            bits = framed(m)
            cut = rng.choice([0, 0, 1, 2])  # without the stop bit and the last data bits
            bits = bits[:len(bits) - cut] + [rng.randrange(2)] * rng.randrange(0, 3)
            iv += bit_intervals(rng, bits, (0, 0, 0, -1, 1, 2))
            iv.append(rng.choice([7, 8, 9, 10, 12, 20, 61, 62, 63, 200]))
        iv += [6, 6]
        chans[ch] = zigzag(iv, rng.choice([20, 60, 120]))
    return to_pages(chans, rng, "shuffle", 0.02)


def stream_ring_edges(seed=9):
    """Square waves whose groups of five transitions span close to 128
    samples, and gaps between transitions close to 800."""
    rng = random.Random(seed)
    chans = {}
    shapes = [(32, 32), (32, 31), (31, 32), (33, 31), (31, 31), (30, 34), (34, 30), (29, 35)]
    for ch, (h, l) in enumerate(shapes):
        chans[ch] = square(5000 + rng.randrange(3000), h, l, start=rng.randrange(64))
        chans[ch] += square(6000, 798 + ch % 3, 802 + ch % 4)
    return to_pages(chans, rng, "round", 0.0)


def stream_soak(seed=10, samples=400000):
    """Every channel a random sequence of all the signals above, with
    random levels, shuffled records, random gates and invalid records."""
    rng = random.Random(seed)
    makers = [
        lambda: noise(rng, rng.randrange(50, 3000), rng.choice([0.5, 3, 20, 60])),
        lambda: [rng.randrange(256) for _ in range(rng.randrange(62, 2000))],
        lambda: dtmf_digit(rng.choice(DIGITS), rng.randrange(200, 3000), rng.uniform(6, 110),
                           rng.uniform(0.25, 3.5), rng, rng.choice([0, 1, 4])),
        lambda: tones(1488 * rng.randrange(1, 4), [(450, rng.uniform(15, 30), rng.random() * 6.3)],
                      rng, rng.choice([0, 1])),
        lambda: square(rng.randrange(2000, 12000), rng.randrange(16, 900), rng.randrange(16, 900)),
        lambda: clipped_sine(rng.randrange(2000, 12000), rng.choice([20, 25, 50, 200]), rng.uniform(100, 600)),
        lambda: fsk_burst(rng, random_multiple(rng) if rng.random() < 0.5 else single_data(rng, rng.randrange(0, 40)),
                          amp=rng.choice([30, 80, 127]), sigma=rng.choice([0, 0.5, 2]),
                          flips=rng.choice([0, 0, 0, 1]), quiet=rng.randrange(0, 150),
                          tail_spaces=rng.choice([0, 2])),
        lambda: zigzag([rng.choice([5, 6, 7]) for _ in range(110)]
                       + [rng.choice([1, 2, 3, 4, 5, 6, 7, 8]) for _ in range(rng.randrange(10, 400))] + [20, 6],
                       rng.choice([10, 60])),
    ]
    chans = {}
    for ch in range(8):
        s = []
        while len(s) < samples:
            s += rng.choice(makers)()
        chans[ch] = s[:samples]
    gate = lambda k: rng.randrange(256) if rng.random() < 0.2 else 255
    return to_pages(chans, rng, "shuffle", 0.02, {ch: gate for ch in range(8)})
