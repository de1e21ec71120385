"""Second, independent model of the four line detectors and the poll's walk.

Written in plain Python from the rules of the detectors alone, so that the
library's C++ can be compared with it record by record.  32-bit float
rounding goes through array('f'); 64-bit doubles are Python floats; every
expression is evaluated in the order the rule writes it, left to right.

Behaviours where the library deliberately departs from the original device
driver's rules (and this model with it):
  * a ring result is the latest count above 16 in the block, capped at 127;
  * a caller-ID field is appended at the true end of the text;
  * multiple-data parameter data are cut after the checksum byte;
  * a single-data message with L = 5 or 6 takes its T field from bytes 2..L+2;
  * no byte collected leaves the text empty;
  * there is no second (7-bit, CRC-16) framing;
  * when a message ends, the run open at that moment is stored first, like a
    run closed by a change of level, and only then are the bits decoded;
  * a message also ends when a block's last sample lies more than the highest
    valid interval after the latest turning point (a line gone quiet).
"""

import math
from array import array

SLOTS = 64
SAMPLES = 62
RECORD = 64
RECORDS = 256
PAGE = RECORD * RECORDS

_f32 = array('f', [0.0])


def f32(x):
    """Round a double to the nearest 32-bit float (ties to even)."""
    _f32[0] = x
    return _f32[0]


def trunc_i32(x):
    """Truncate a double toward zero to a signed 32-bit integer."""
    return int(x)  # int() truncates toward zero; values here stay in range


def s8(v):
    """Low eight bits read as a signed 8-bit value."""
    v &= 0xFF
    return v - 256 if v >= 128 else v


# ---------------------------------------------------------------- ring ----

class Ring:
    def __init__(self):
        self.transitionCount = [0] * SLOTS
        self.groupStart = [0] * SLOTS
        self.lastTransition = [0] * SLOTS
        self.sampleCount = [0] * SLOTS
        self.state = [0] * SLOTS
        self.history = [[0] * 108 for _ in range(SLOTS)]
        self.runningSum = [0] * SLOTS
        self.historyIndex = [0] * SLOTS

    def reset(self):
        for s in range(SLOTS):
            self.transitionCount[s] = 0
            self.groupStart[s] = 0
            self.lastTransition[s] = 0
            self.sampleCount[s] = 0
            self.history[s] = [0] * 108
            self.runningSum[s] = 0
            self.historyIndex[s] = 107
            # state is kept across a reset

    def feed(self, slot, block):
        result = 0
        count = self.transitionCount[slot]
        group = self.groupStart[slot]
        last = self.lastTransition[slot]
        base = self.sampleCount[slot]
        state = self.state[slot]
        hist = self.history[slot]
        total = self.runningSum[slot]
        idx = self.historyIndex[slot]
        for i in range(SAMPLES):
            x = block[i]
            idx += 1
            if idx > 107:
                idx = 0
            total += x
            total -= hist[idx]
            hist[idx] = x
            mean = total // 108  # never negative: floor equals truncation
            pos = base + i
            if (state == 1 and mean < 118) or (state == 0 and mean > 133):
                count += 1
                last = pos
                state = 1 - state
                if count > 16:
                    result = count
                if count % 5 == 1:
                    group = last
                if count > 0 and count % 5 == 0:
                    span = pos - group
                    q = int(span / 4) if span < 0 else span // 4
                    if q < 32:
                        count = 0
            if pos - last > 800:
                count = 0
        self.transitionCount[slot] = count
        self.groupStart[slot] = group
        self.lastTransition[slot] = last
        self.sampleCount[slot] = base + SAMPLES
        self.state[slot] = state
        self.runningSum[slot] = total
        self.historyIndex[slot] = idx
        if result > 127:
            result = 127
        return result


# ---------------------------------------------------------------- tone ----

class Hz:
    # How the power is scaled: "mul" multiplies by the double 1/1550, the
    # module's normalisation constant; "div" divides by 1550.  The two can
    # differ only when the power lies within an ulp of a rounding boundary.
    def __init__(self, scaling="mul"):
        self.scaling = scaling
        self.blockCount = [0] * SLOTS
        self.s0 = [0.0] * SLOTS
        self.s1 = [0.0] * SLOTS
        self.s2 = [0.0] * SLOTS
        self.coef = 0.0

    def reset(self):
        for s in range(SLOTS):
            self.blockCount[s] = 0
            self.s0[s] = self.s1[s] = self.s2[s] = 0.0
        self.coef = 2 * math.cos(0.17671458375)

    def feed(self, slot, block):
        if self.blockCount[slot] == 0:
            self.s0[slot] = self.s1[slot] = self.s2[slot] = 0.0
        c = self.coef
        s0 = self.s0[slot]
        s1 = self.s1[slot]
        s2 = self.s2[slot]
        fa = _f32
        for x in block:
            s2 = s1
            s1 = s0
            fa[0] = c * s1 - s2 + (x - 128)
            s0 = fa[0]
        self.s0[slot], self.s1[slot], self.s2[slot] = s0, s1, s2
        self.blockCount[slot] += 1
        if self.blockCount[slot] != 24:
            return 0
        x = s1 * s1 + s2 * s2 - c * s1 * s2
        power = x / 1550 if self.scaling == "div" else x * (1 / 1550)
        p = trunc_i32(abs(power) + 0.5)
        self.blockCount[slot] = 0
        return p if p >= 100000 else 0


# ---------------------------------------------------------------- DTMF ----

DTMF_FREQS = (697, 770, 852, 941, 1209, 1336, 1477, 1633)
DTMF_DIGITS = ("123A", "456B", "789C", "*0#D")


class Dtmf:
    # "mul" scales the power by multiplying with 1/248, "div" divides by 248;
    # either is allowed, and they can differ by one unit in rare windows.
    def __init__(self, scaling="mul"):
        self.scaling = scaling
        self.digit = [0] * SLOTS
        self.holdCount = [0] * SLOTS
        self.blockIndex = [0] * SLOTS
        self.window = [[0] * 248 for _ in range(SLOTS)]
        self.threshold = [0] * SLOTS
        self.coef = [0.0] * 8

    def reset(self):
        self.coef = [2 * math.cos(f * 3.1415926 / 8000) for f in DTMF_FREQS]
        for s in range(SLOTS):
            self.blockIndex[s] = 0
            self.threshold[s] = 30000
            self.digit[s] = 0
            self.holdCount[s] = 0

    def power(self, c, slot):
        w = self.window[slot]
        s1 = 0.0
        s2 = 0.0
        for n in range(247):
            s0 = c * s1 - s2 + (w[n] - 128)
            s2 = s1
            s1 = s0
        x = s1 * s1 + s2 * s2 - c * s1 * s2
        p = x / 248 if self.scaling == "div" else x * (1 / 248)
        return trunc_i32(abs(p))

    def classify(self, slot):
        thr = self.threshold[slot]
        minimum = trunc_i32(thr * 0.4)
        P = [self.power(self.coef[k], slot) for k in range(4)]
        low = 0
        for k in (1, 2, 3):
            if P[k] > P[low]:
                low = k
        if not P[low] > minimum:
            return 0
        P += [self.power(self.coef[k], slot) for k in range(4, 8)]
        high = 4
        for k in (5, 6, 7):
            if P[k] > P[high]:
                high = k
        if not P[high] > minimum:
            return 0
        pl, ph = P[low], P[high]
        if pl * 100 // (P[0] + P[1] + P[2] + P[3]) <= 85:
            return 0
        if ph * 100 // (P[4] + P[5] + P[6] + P[7]) <= 85:
            return 0
        if (pl + ph) * 100 // sum(P) <= 90:
            return 0
        larger, smaller = (pl, ph) if pl >= ph else (ph, pl)
        if larger // smaller >= 9:
            return 0
        d = ord(DTMF_DIGITS[low][high - 4])
        if self.holdCount[slot] == 2:
            thr = (smaller + 3 * thr) // 4
        if 5 * thr < 30000:
            thr = 30000
        self.threshold[slot] = thr
        return d

    def feed(self, slot, gate, block):
        """Returns (digit character code or 0, hold count or None)."""
        b = self.blockIndex[slot]
        self.window[slot][62 * b:62 * b + 62] = block
        b += 1
        self.blockIndex[slot] = b
        if b < 4:
            return 0, None
        self.blockIndex[slot] = 0
        d = self.classify(slot) if gate >= 4 else 0
        if d:
            self.digit[slot] = d
            self.holdCount[slot] += 1
            return 0, None
        if self.digit[slot] == 0:
            return 0, None
        result, hold = 0, None
        if self.holdCount[slot] >= 3:
            result, hold = self.digit[slot], self.holdCount[slot]
        self.digit[slot] = 0
        self.holdCount[slot] = 0
        return result, hold


# ----------------------------------------------------------- caller ID ----

_TAGS = {1: 'T', 2: 'R', 3: 'L', 4: 'R', 6: 'N', 7: 'N', 8: 'N'}


def caller_id_text(bits):
    """The caller-ID text (bytes) that a message of these bits gives."""
    msg = {}
    c = 0
    b = 0
    L = 0
    last = -1
    for x in bits:
        ph = c % 10
        if (ph == 0 and x == 1) or (ph == 9 and x == 0):
            continue
        if 1 <= ph <= 8:
            b = (b >> 1) | (x << 7)
        if ph == 8:
            j = c // 10
            msg[j] = b
            last = j
            if j == 1:
                L = b
            if L > 0 and j == L + 2:
                break
            b = 0
        c += 1
    if last < 0 or last < L + 2:
        return b""
    if L < 5:
        return b"CID1"
    if msg[0] not in (4, 128):
        return b"CID2-%d" % msg[0]
    if sum(msg[j] for j in range(L + 3)) & 0xFF:
        return b"CID3"
    text = bytearray()

    def field(tag, first, end):
        nonlocal text
        mask = 0x7F if tag in "TR" else 0xFF
        data = bytes(msg[j] & mask for j in range(first, end))
        text += b"|" + tag.encode() + data
        z = text.find(0)
        if z >= 0:
            del text[z:]

    if msg[0] == 4:
        field('T', 2, min(10, L + 3))
        field('R', 10, L + 2)
    else:
        i = 2
        while i < L + 2:
            m = msg[i + 1]
            field(_TAGS.get(msg[i], 'R'), i + 2, min(i + 2 + m, L + 3))
            i = i + 2 + m
    return bytes(text)


class Fsk:
    def __init__(self):
        self.lastTurnPos = [0] * SLOTS
        self.runStartPos = [0] * SLOTS
        self.samplePos = [0] * SLOTS
        self.level = [0] * SLOTS
        self.lastValue = [0] * SLOTS
        self.prevValue = [0] * SLOTS
        self.text = [b""] * SLOTS
        self.bits = [[] for _ in range(SLOTS)]  # bit store, bitCount = len
        self.inMessage = [0] * SLOTS
        self.markRun = [0] * SLOTS
        self.carry = [0.0] * SLOTS
        self.space = self.mark = self.tol = 0
        self.spb = 0.0

    def reset(self):
        self.space, self.tol, self.mark, self.spb = 3, 1, 6, 13.0
        for s in range(SLOTS):
            self.markRun[s] = 0
            self.inMessage[s] = 0

    def feed(self, slot, block):
        base = self.samplePos[slot]
        if base == 0:
            self.lastValue[slot] = self.prevValue[slot] = block[0]
        last = self.lastValue[slot]
        prev = self.prevValue[slot]
        lo = self.space - 2 * self.tol
        hi = self.mark + 2 * self.tol
        mlo = self.mark - 2 * self.tol
        up = self.space + self.tol
        down = self.mark - self.tol
        for i in range(SAMPLES):
            s = block[i]
            if (s < last and last >= prev) or (s > last and last <= prev):
                p = base + i
                d = p - self.lastTurnPos[slot]
                if d < lo or d > hi:
                    if self.inMessage[slot]:
                        self.end_message(slot)
                    self.inMessage[slot] = 0
                    self.markRun[slot] = 0
                else:
                    if not self.inMessage[slot]:
                        if mlo < d < hi:
                            self.markRun[slot] += 1
                        elif self.markRun[slot] >= 100:
                            self.inMessage[slot] = 1
                            self.bits[slot] = []
                            self.runStartPos[slot] = self.lastTurnPos[slot]
                            self.level[slot] = 0
                            # Each message rounds its runs from a carry of 0.
                            self.carry[slot] = 0.0
                        else:
                            self.markRun[slot] = 0
                    if self.inMessage[slot]:
                        lv = self.level[slot]
                        if (lv == 0 and d > up) or (lv == 1 and d < down):
                            self.close_run(slot)
                self.lastTurnPos[slot] = p
            if s != last:
                prev = last
                last = s
        self.lastValue[slot] = last
        self.prevValue[slot] = prev
        # No turning point can follow within the highest valid interval of
        # the block's last sample: the next one could only end the message.
        if self.inMessage[slot] and base + SAMPLES - 1 - self.lastTurnPos[slot] > hi:
            self.end_message(slot)
            self.inMessage[slot] = 0
            self.markRun[slot] = 0
        self.samplePos[slot] = base + SAMPLES

    def end_message(self, slot):
        # The run of the level current at the end counts like any other.
        self.store_run(slot)
        self.text[slot] = caller_id_text(self.bits[slot])

    def close_run(self, slot):
        self.store_run(slot)
        self.level[slot] = 1 - self.level[slot]
        self.runStartPos[slot] = self.lastTurnPos[slot]

    def store_run(self, slot):
        duration = self.lastTurnPos[slot] - self.runStartPos[slot]
        A = f32(duration / self.spb)
        carry = self.carry[slot]
        n = trunc_i32(A - carry + 0.5)
        if n < 1:
            n = 1
        self.carry[slot] = f32((n - A) * 0.5)
        store = self.bits[slot]
        room = 1948 - len(store)
        if n > room:
            n = room
        store.extend([self.level[slot]] * n)


# ---------------------------------------------------------------- poll ----

class Model:
    def __init__(self, hz_scaling="mul", dtmf_scaling="mul"):
        self.ring = Ring()
        self.hz = Hz(hz_scaling)
        self.dtmf = Dtmf(dtmf_scaling)
        self.fsk = Fsk()

    def reset(self):
        self.ring.reset()
        self.hz.reset()
        self.dtmf.reset()
        self.fsk.reset()

    def poll_page(self, page, device=0):
        """Walks one 16384-byte page; returns (valid records, report bytes)."""
        report = bytearray()
        count = 0
        for r in range(RECORDS):
            off = RECORD * r
            c = page[off]
            g = page[off + 1]
            if c >= 8:
                continue
            slot = device * 8 + c
            block = page[off + 2:off + RECORD]
            ring = s8(self.ring.feed(slot, block))
            if ring > 0:
                report += b".%d3%d" % (c, ring)
            tone = self.hz.feed(slot, block)
            if tone > 0:
                report += b".%d4%d" % (c, tone)
            d, hold = self.dtmf.feed(slot, g, block)
            if s8(d) > 0:
                report += b".%d2%c%d" % (c, d, hold)
            self.fsk.feed(slot, block)
            text = self.fsk.text[slot]
            if text and s8(text[0]) > 0:
                report += b".%d1" % c + text
            self.fsk.text[slot] = b""  # first byte set to 0
            count += 1
        return count, bytes(report)


def escape(report):
    """The report as one printable line: bytes outside 0x21..0x7E and the
    backslash as \\xHH (the replay driver writes the same form)."""
    out = []
    for b in report:
        if 0x21 <= b <= 0x7E and b != 0x5C:
            out.append(chr(b))
        else:
            out.append("\\x%02X" % b)
    return "".join(out)


def replay_lines(pages, device=0, **kw):
    """One line per page, "<valid records> <escaped report>", after a reset."""
    m = Model(**kw)
    m.reset()
    lines = []
    for page in pages:
        n, rep = m.poll_page(page, device)
        lines.append("%d %s" % (n, escape(rep)))
    return lines
