#!/usr/bin/python3
"""Writes docs/datasheet.md and its plots from the sweep's CSV files.

    report.py CSV_DIR DOCS_DIR

Run by make datasheet after pavrino-datasheet; needs Debian's
python3-matplotlib (hence /usr/bin/python3).
"""

import collections
import csv
import math
import os
import statistics
import sys
import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

CSV_DIR, DOCS = sys.argv[1], sys.argv[2]
PLOTS = os.path.join(DOCS, "datasheet")
os.makedirs(PLOTS, exist_ok=True)

SEED = next(csv.DictReader(open(os.path.join(CSV_DIR, "run.csv"))))["seed"]
LEVELS = "0 dBm0 = a sine of peak 88.73 sample steps (full scale, 128 steps, is +3.14 dBm0)"
OURS, SPANDSP = "ours", "spandsp"
HEARD = {"0": "correct", "1": "wrong text accepted", "2": "error text", "3": "nothing"}


def rows(name):
    return list(csv.DictReader(open(os.path.join(CSV_DIR, name))))


def pct(k, n):
    return 100.0 * k / n if n else float("nan")


def footer(fig, trials, extra=""):
    width = int(fig.get_figwidth() * 19)  # characters of 6.5 pt per line
    text = textwrap.fill("%s; seed %s; %s%s" % (trials, SEED, LEVELS, extra), width)
    fig.text(0.01, 0.005, text, fontsize=6.5, color="0.3", ha="left", va="bottom")


def save(fig, name):
    path = os.path.join(PLOTS, name)
    fig.savefig(path, dpi=80)
    plt.close(fig)
    return "datasheet/" + name


STYLE = {  # (receiver, source) -> line style
    (OURS, "ours"): dict(color="C0", ls="-", marker="o", ms=3),
    (OURS, "spandsp"): dict(color="C0", ls="--", marker="s", ms=3),
    (SPANDSP, "ours"): dict(color="C3", ls="-", marker="o", ms=3),
    (SPANDSP, "spandsp"): dict(color="C3", ls="--", marker="s", ms=3),
}
SOURCE = {"ours": "our synthesis", "spandsp": "spandsp transmitter", "adsi_tx": "spandsp adsi_tx as it is"}
RECEIVER = {OURS: "PavrinoDevice", SPANDSP: "spandsp"}

md = []


def out(*lines):
    md.extend(lines)


def table(header, body):
    out("| " + " | ".join(header) + " |", "|" + "---|" * len(header))
    for r in body:
        out("| " + " | ".join(str(x) for x in r) + " |")
    out("")


# ------------------------------------------------------------- caller ID

def cid_groups(data, keys):
    """keys -> receiver -> Counter of outcomes (and delays of correct reports)."""
    g = collections.defaultdict(lambda: {OURS: collections.Counter(), SPANDSP: collections.Counter(),
                                         "delay_" + OURS: [], "delay_" + SPANDSP: []})
    for r in data:
        k = tuple(r[x] for x in keys)
        for rx in (OURS, SPANDSP):
            g[k][rx][r[rx]] += 1
            if r[rx] == "0":
                g[k]["delay_" + rx].append(float(r[rx + "_delay_ms"]))
    return g


def floor_words(rms):
    """A noise floor in steps RMS, with its level and the burst's SNR (50 steps peak)."""
    if float(rms) == 0:
        return "dead silence"
    level = 20 * math.log10(float(rms) / (88.73 / math.sqrt(2)))
    return "%s (%.0f dBm0, SNR %.0f dB)" % (rms, level, 20 * math.log10(50 / math.sqrt(2) / float(rms)))


def rate(counter):
    n = sum(counter.values())
    return pct(counter["0"], n)


snr = rows("callerid_snr.csv")
baud = rows("callerid_baud.csv")
amp = rows("callerid_amplitude.csv")
floor = rows("callerid_floor.csv")
cid_trials = {name: len(d) // 2 // len({(r["source"], r["format"], r["baud"], r["amplitude"], r["noise"],
                                         r["snr_db"], r["floor_rms"]) for r in d})
              for name, d in (("snr", snr), ("baud", baud), ("amp", amp), ("floor", floor))}

# SNR figure: formats and both messages pooled.
g = cid_groups(snr, ["noise", "source", "snr_db"])
fig, axes = plt.subplots(1, 2, figsize=(9, 3.6), sharey=True)
for ax, noise, title in ((axes[0], "white", "white noise (0-8 kHz)"), (axes[1], "band", "noise 300-3400 Hz")):
    for rx in (OURS, SPANDSP):
        for src in ("ours", "spandsp"):
            pts = sorted((float(k[2]), rate(v[rx])) for k, v in g.items() if k[0] == noise and k[1] == src)
            ax.plot([p[0] for p in pts], [p[1] for p in pts], label="%s, %s" % (RECEIVER[rx], SOURCE[src]),
                    **STYLE[(rx, src)])
    ax.set_title("Caller ID, %s" % title, fontsize=10)
    ax.set_xlabel("SNR (dB), burst RMS over noise RMS")
    ax.invert_xaxis()
    ax.grid(alpha=0.3)
axes[0].set_ylabel("messages decoded correctly (%)")
axes[1].legend(fontsize=7, loc="lower left")
footer(fig, "%d trials per point, each 2 messages (SDMF and MDMF pooled), 1200 bit/s, 50 steps peak"
       % (2 * cid_trials["snr"]))
fig.tight_layout(rect=(0, 0.07, 1, 1))
fig_snr = save(fig, "callerid_snr.png")

# Amplitude figure.
g = cid_groups(amp, ["source", "amplitude"])
fig, ax = plt.subplots(figsize=(6, 3.6))
for rx in (OURS, SPANDSP):
    for src in ("ours", "spandsp"):
        pts = sorted((float(k[1]), rate(v[rx])) for k, v in g.items() if k[0] == src)
        ax.plot([p[0] for p in pts], [p[1] for p in pts], label="%s, %s" % (RECEIVER[rx], SOURCE[src]),
                **STYLE[(rx, src)])
ax.set_xlabel("burst amplitude (steps peak), white noise 40 dB below")
ax.set_ylabel("messages decoded correctly (%)")
ax.set_title("Caller ID against amplitude", fontsize=10)
ax.grid(alpha=0.3)
ax.legend(fontsize=7, loc="lower right")
footer(fig, "%d trials per point, each 2 messages (formats pooled), 1200 bit/s" % (2 * cid_trials["amp"]))
fig.tight_layout(rect=(0, 0.09, 1, 1))
fig_amp = save(fig, "callerid_amplitude.png")

# Delay figure: correct reports on a dead-silent line, with noise of 0.5 steps RMS and at 30 dB.
fig, ax = plt.subplots(figsize=(8, 3.4))
sets = [("dead silence", [r for r in floor if r["floor_rms"] == "0"]),
        ("noise 0.5 steps RMS (-42 dBm0)", [r for r in floor if r["floor_rms"] == "0.5"]),
        ("white noise, SNR 30 dB", [r for r in snr if r["noise"] == "white" and r["snr_db"] == "30"])]
delay_rows = []
for (label, data), color, dashes in zip(sets, ("C0", "C1", "C2"), ("--", ":", "-.")):
    for rx, ls in ((OURS, "-"), (SPANDSP, dashes)):
        d = sorted(float(r[rx + "_delay_ms"]) for r in data if r[rx] == "0")
        if not d:
            continue
        ax.plot(d, [100.0 * (i + 1) / len(d) for i in range(len(d))], ls=ls, color=color if rx == OURS else "C3",
                label="%s, %s" % (RECEIVER[rx], label))
        delay_rows.append((RECEIVER[rx], label, len(d), "%.1f" % statistics.median(d),
                           "%.1f" % d[int(0.95 * (len(d) - 1))], "%.1f" % d[-1]))
ax.set_xscale("symlog", linthresh=10)
ax.set_xlabel("delay from the end of the last stop bit to the report (ms)")
ax.set_ylabel("reports within (%)")
ax.set_title("Caller ID: delay of the report", fontsize=10)
ax.grid(alpha=0.3)
ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1.0))
footer(fig, "correct reports of %d + %d + %d trials of 2 messages"
       % (cid_trials["floor"] * 4, cid_trials["floor"] * 4, cid_trials["snr"] * 4))
fig.tight_layout(rect=(0, 0.09, 1, 1))
fig_delay = save(fig, "callerid_delay.png")

# ------------------------------------------------------------- DTMF

def dtmf(name, key):
    d = collections.defaultdict(dict)
    trials = 0
    for r in rows(name):
        trials = int(r["trials"])
        d[r[key[0]]][float(r[key[1]])] = r
    return d, trials


panels = [("dtmf_level.csv", "level_dbm0", "level per tone (dBm0)", "Level"),
          ("dtmf_twist.csv", "twist_db", "twist, high tone over low tone (dB)", "Twist (-8 dBm0 mean)"),
          ("dtmf_offset.csv", "offset_percent", "frequency offset of both tones (%)", "Frequency offset"),
          ("dtmf_snr.csv", "snr_db", "SNR (dB), white noise", "Noise"),
          ("dtmf_length.csv", "tone_ms", "tone length (ms)", "Tone length")]
fig, axes = plt.subplots(2, 3, figsize=(10, 6))
dtmf_tables = {}
for ax, (name, key, xlabel, title) in zip(axes.flat, panels):
    d, trials = dtmf(name, ("source", key))
    dtmf_tables[name] = (d, trials)
    for rx in (OURS, SPANDSP):
        for src in ("ours", "spandsp"):
            pts = sorted(d[src].items())
            ax.plot([p[0] for p in pts], [pct(int(p[1][rx + "_correct"]), trials) for p in pts],
                    label="%s, %s" % (RECEIVER[rx], SOURCE[src]), **STYLE[(rx, src)])
    ax.set_title(title, fontsize=9)
    ax.set_xlabel(xlabel, fontsize=8)
    ax.tick_params(labelsize=7)
    ax.grid(alpha=0.3)
    if key == "snr_db":
        ax.invert_xaxis()
axes.flat[0].set_ylabel("digits detected (%)")
axes.flat[3].set_ylabel("digits detected (%)")
handles, labels = axes.flat[0].get_legend_handles_labels()
axes.flat[5].axis("off")
axes.flat[5].legend(handles, labels, fontsize=8, loc="center")
footer(fig, "%d trials per point, one random digit each, -8 dBm0 per tone and 80 ms unless varied; spandsp's "
       "transmitter: dtmf_tx, tone_gen for twist and offsets" % dtmf_tables["dtmf_level.csv"][1])
fig.tight_layout(rect=(0, 0.05, 1, 1))
fig_dtmf = save(fig, "dtmf.png")

# Adaptive threshold.
d, adaptive_trials = dtmf("dtmf_adaptive.csv", ("loud_dbm0", "level_dbm0"))
fig, ax = plt.subplots(figsize=(6, 3.6))
for loud, color in (("none", "C0"), ("-12", "C1"), ("-6", "C2"), ("-3", "C3")):
    pts = sorted(d[loud].items())
    ax.plot([p[0] for p in pts], [pct(int(p[1]["ours_correct"]), adaptive_trials) for p in pts], color=color,
            marker="o", ms=3, label="after reset" if loud == "none" else "after 10 digits at %s dBm0" % loud)
pts = sorted(d["-3"].items())
ax.plot([p[0] for p in pts], [pct(int(p[1]["spandsp_correct"]), adaptive_trials) for p in pts], color="0.4",
        ls=":", label="spandsp, after 10 digits at -3 dBm0")
ax.set_xlabel("level of the digit under test, per tone (dBm0)")
ax.set_ylabel("digits detected (%)")
ax.set_title("DTMF: the threshold after loud digits", fontsize=10)
ax.grid(alpha=0.3)
ax.legend(fontsize=7, loc="upper left")
footer(fig, "%d trials per point" % adaptive_trials)
fig.tight_layout(rect=(0, 0.09, 1, 1))
fig_adaptive = save(fig, "dtmf_adaptive.png")

# ------------------------------------------------------------- false events
fe = rows("false_events.csv")
speech_clips = sorted({r["clip"] for r in fe if not r["clip"].startswith("chords")})
fe_levels = sorted({float(r["level_dbm0"]) for r in fe})


def per_minute(kind, field, level):
    sel = [r for r in fe if float(r["level_dbm0"]) == level and (r["clip"].startswith("chords") == (kind == "chords"))]
    secs = sum(float(r["seconds"]) for r in sel)
    return 60.0 * sum(int(r[field]) for r in sel) / secs if secs else float("nan"), secs


def false_rate_rows(ours, theirs):
    """One row per level: false events per minute on speech and on chords, ours beside theirs."""
    body = []
    for lv_ in fe_levels:
        row = ["%g" % lv_]
        for kind in ("speech", "chords"):
            for field in (ours, theirs):
                row.append("%.2f" % per_minute(kind, field, lv_)[0] if (kind == "chords" or speech_clips) else "-")
        body.append(row)
    return body


fig, ax = plt.subplots(figsize=(6, 3.6))
for kind, color in (("speech", "C0"), ("chords", "C2")):
    if kind == "speech" and not speech_clips:
        continue
    for field, ls, who in (("ours_digits", "-", "PavrinoDevice"), ("spandsp_digits", "--", "spandsp")):
        ax.plot(fe_levels, [per_minute(kind, field, lv)[0] for lv in fe_levels], color=color, ls=ls, marker="o", ms=3,
                label="%s on %s" % (who, kind))
ax.set_xlabel("audio level, RMS (dBm0)")
ax.set_ylabel("false digits per minute")
ax.set_title("DTMF talk-off", fontsize=10)
ax.grid(alpha=0.3)
ax.legend(fontsize=7, loc="upper left")
speech_secs = per_minute("speech", "ours_digits", fe_levels[0])[1]
chord_secs = per_minute("chords", "ours_digits", fe_levels[0])[1]
footer(fig, "%.0f s of speech (%d espeak-ng voices) and %.0f s of chords per level" %
       (speech_secs, len(speech_clips), chord_secs))
fig.tight_layout(rect=(0, 0.09, 1, 1))
fig_talkoff = save(fig, "dtmf_talkoff.png")

# ------------------------------------------------------------- 450 Hz
tone = rows("tone.csv")
tone_trials = int(tone[0]["trials"])
fig, axes = plt.subplots(1, 2, figsize=(10, 3.8), sharey=True)
amps = sorted({float(r["amplitude"]) for r in tone if r["source"] != "level"})
for ax, who, num, den in ((axes[0], "PavrinoDevice", "ours_reported", "windows"),
                          (axes[1], "reference check (spandsp Goertzel)", "ref_reported", "ref_windows")):
    for i, a in enumerate(amps):
        for src, ls in (("ours", "-"), ("spandsp", "--")):
            pts = sorted((float(r["hz"]), pct(int(r[num]), int(r[den]))) for r in tone
                         if r["source"] == src and float(r["amplitude"]) == a)
            ax.plot([p[0] for p in pts], [p[1] for p in pts], color="C%d" % i, ls=ls, lw=1,
                    label="%g steps (%.1f dBm0)%s" % (a, 20 * math.log10(a / 88.73),
                                                      "" if src == "ours" else ", tone_gen"))
    ax.set_title("450 Hz: %s" % who, fontsize=10)
    ax.set_xlabel("tone frequency (Hz)")
    ax.grid(alpha=0.3)
axes[0].set_ylabel("windows reported (%)")
axes[1].legend(fontsize=6, loc="upper right", ncol=1)
footer(fig, "%d trials per point, each about 15 windows of 93 ms; solid: our sine, dashed: spandsp tone_gen"
       % tone_trials)
fig.tight_layout(rect=(0, 0.07, 1, 1))
fig_tone = save(fig, "tone_response.png")


def band_ranges(src, a, num, den):
    """The frequencies with every window reported, as runs of consecutive 1 Hz steps."""
    hz = sorted(int(float(r["hz"])) for r in tone if r["source"] == src and float(r["amplitude"]) == a
                and int(r[num]) == int(r[den]) and int(r[num]) > 0)
    runs = []
    for f in hz:
        if runs and f == runs[-1][1] + 1:
            runs[-1][1] = f
        else:
            runs.append([f, f])
    if not runs:
        return "none"
    words = ["%d to %d" % (lo, hi) if lo != hi else "%d" % lo for lo, hi in runs]
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def band(src, a, num, den, full=True):
    hz = [float(r["hz"]) for r in tone if r["source"] == src and float(r["amplitude"]) == a
          and int(r[num]) == (int(r[den]) if full else int(r[num])) and int(r[num]) > 0]
    return (min(hz), max(hz)) if hz else None


level_rows = sorted((float(r["amplitude"]), r) for r in tone if r["source"] == "level")
lowest = next((a for a, r in level_rows if int(r["ours_reported"]) == int(r["windows"])), None)
highest_missed = max((a for a, r in level_rows if int(r["ours_reported"]) == 0), default=None)

# ------------------------------------------------------------- ring
ring = rows("ring.csv")
ring_trials = int(ring[0]["trials"])
rw = [r for r in ring if r["signal"] == "ring"]
freqs = sorted({float(r["hz"]) for r in rw})
ramps = sorted({float(r["amplitude"]) for r in rw})
grid = [[pct(int(next(r for r in rw if float(r["hz"]) == f and float(r["amplitude"]) == a)["reported"]), ring_trials)
         for f in freqs] for a in ramps]
fig, ax = plt.subplots(figsize=(7, 3.4))
im = ax.imshow(grid, aspect="auto", origin="lower", cmap="viridis", vmin=0, vmax=100,
               extent=(freqs[0] - 1.25, freqs[-1] + 1.25, -0.5, len(ramps) - 0.5))
ax.set_yticks(range(len(ramps)))
ax.set_yticklabels(["%g" % a for a in ramps])
ax.set_xlabel("ringing frequency (Hz)")
ax.set_ylabel("amplitude (steps peak)")
ax.set_title("Ring: 1 s bursts reported (%)", fontsize=10)
fig.colorbar(im, ax=ax)
footer(fig, "%d trials per point, random start; amplitudes above 128 steps are clipped" % ring_trials)
fig.tight_layout(rect=(0, 0.09, 1, 1))
fig_ring = save(fig, "ring.png")

# ------------------------------------------------------------- the document
out("# PavrinoDevice datasheet: what the detectors hear",
    "",
    "Measured by `make datasheet` (tools/datasheet): every line condition is synthesized, quantized to the "
    "device's 8-bit samples at 16000 samples/s and walked through the poll, one trial after another, each "
    "starting from the detector resets of a device open. The very same 8-bit audio, resampled to 8000 "
    "samples/s with libsamplerate, goes to spandsp's receivers (`adsi_rx` for caller ID, `dtmf_rx` for DTMF) "
    "and, for the 450 Hz tone, to a reference check built on spandsp's Goertzel filter. Signals come from our "
    "own synthesis (testsupport) and, as an independent source, from spandsp's transmitters (`fsk_tx` with "
    "Bell 202 tones and `adsi_tx` for caller ID, `dtmf_tx` and `tone_gen` for tones). Speech comes from "
    "espeak-ng in several voices and languages.",
    "",
    "**Levels.** %s. A sample step is 256 units of spandsp's 16-bit scale, so the two agree. A sine of A "
    "steps peak lies at 20 log10(A / 88.73) dBm0: 17 steps is -14.4 dBm0, 50 steps -5.0 dBm0. The RMS of "
    "speech and chords is given as the RMS of the sine of that level. SNR is the signal's RMS over the noise's "
    "RMS." % LEVELS,
    "",
    "**Seed and trials.** Sweep seed %s; every trial has a seed of its own derived from it, so the numbers "
    "do not depend on how many processes ran them. Each figure states its trial count." % SEED,
    "")

# Caller ID
out("## Caller ID", "",
    "Each trial is a line carrying two random messages 0.6 s apart (the second is the \"after an earlier "
    "message\" case): SDMF or MDMF, a random date, a number of 7 to 15 digits or P/O (private, unavailable), "
    "and for MDMF a name of 1 to 15 characters or P/O. Bursts carry 300 bits of channel seizure, 180 mark "
    "bits, the framed bytes and 10 trailing mark bits. A message counts as decoded when the report is exactly "
    "the text its fields give; spandsp counts when `adsi_rx` delivers the message's bytes.", "")
out("![Caller ID against noise](%s)" % fig_snr, "")

g = cid_groups(baud, ["source", "format", "baud", "message"])
body = []
for src in ("ours", "spandsp", "adsi_tx"):
    for fmt in ("SDMF", "MDMF"):
        for b in ("1188", "1200", "1212"):
            if (src, fmt, b, "0") not in g:
                continue
            first, second = g[(src, fmt, b, "0")], g[(src, fmt, b, "1")]
            body.append((SOURCE[src], fmt, b, "%.1f" % rate(first[OURS]), "%.1f" % rate(second[OURS]),
                         "%.1f" % rate(first[SPANDSP]), "%.1f" % rate(second[SPANDSP])))
out("**Bit rate, first message and the one after it** (white noise of 0.5 steps RMS on the whole line, "
    "-42 dBm0 and 37 dB below the burst of 50 steps peak, %d trials per row; %% decoded). spandsp's transmitter is its FSK modulator (`fsk_tx`, Bell 202) "
    "at the given rate with our preamble; `adsi_tx` as it is sends 80 mark bits and about 5 trailing ones:"
    % cid_trials["baud"], "")
table(["transmitter", "format", "bit/s", "ours, first", "ours, second", "spandsp, first", "spandsp, second"], body)
out("The demodulator's rounding carry starts at zero with each message, so a message after an earlier one "
    "decodes as it would first on the line; the two columns differ only by the random content of the "
    "messages.", "")

def amp_span():
    ga = cid_groups(amp, ["source", "amplitude"])
    r = {src: [rate(v[OURS]) for k, v in ga.items() if k[0] == src] for src in ("ours", "spandsp")}
    span = lambda v: "%.0f %%" % v[0] if round(min(v)) == round(max(v)) else "%.0f to %.0f %%" % (min(v), max(v))
    return span(r["ours"]), span(r["spandsp"])


g = cid_groups(floor, ["source", "floor_rms", "message"])
body = []
for src in ("ours", "spandsp"):
    for rms in ("0", "0.1", "0.25", "0.5", "1", "2"):
        first, second = g[(src, rms, "0")], g[(src, rms, "1")]
        n = sum(first[OURS].values())
        body.append((SOURCE[src], floor_words(rms), "%.1f" % rate(first[OURS]),
                     "%.1f" % rate(second[OURS]), "%.1f" % pct(first[OURS]["3"] + second[OURS]["3"], 2 * n),
                     "%.1f" % pct(first[OURS]["2"] + second[OURS]["2"], 2 * n),
                     "%.1f" % rate(first[SPANDSP] + second[SPANDSP])))
out("**What the line carries around the bursts** (1200 bit/s, 50 steps peak, formats pooled, %d trials per "
    "row; %%):" % (2 * cid_trials["floor"]), "")
table(["transmitter", "noise floor (steps RMS)", "ours, first", "ours, second", "ours, nothing", "ours, error text",
       "spandsp, both"], body)
out("The noise lies on the whole line, the bursts included, so each row is also the burst's SNR: the rows of 1 "
    "and 2 steps RMS lose their messages inside the burst, as on the SNR figure, not at its end. A real idle "
    "line is quieter than every noisy row here (-60 dBm0 is 0.06 steps RMS), so its samples after a burst are "
    "mostly exactly 128, as on the dead-silent row. A message ends in the block after its burst's last "
    "turning point once the line has been steady for more than 8 samples, and the bits of its last run count; "
    "with spandsp's transmitter the messages that fail on a quiet line are error texts from the bit length "
    "(see below), not unfinished ones.", "")
out("![Caller ID against amplitude](%s)" % fig_amp, "",
    "With the noise 40 dB below the burst, our synthesis decodes %s of its messages from 10 to 100 steps "
    "peak; spandsp's transmitter at 1200 bit/s, whose bits are longer than the demodulator's 13 samples, %s."
    % amp_span(), "")
out("![Caller ID report delay](%s)" % fig_delay, "")
table(["receiver", "line", "reports", "median (ms)", "95 % (ms)", "longest (ms)"], delay_rows)

alld = snr + baud + amp + floor


def snr_of(r):
    """The SNR of a trial's line: the condition's, or the burst's RMS over the noise floor's."""
    if r["noise"] != "quiet":
        return float(r["snr_db"])
    rms = float(r["floor_rms"])
    return float("inf") if rms == 0 else 20 * math.log10(float(r["amplitude"]) / math.sqrt(2) / rms)


wrong = {rx: [snr_of(r) for r in alld if r[rx] == "1"] for rx in (OURS, SPANDSP)}
errors = sum(1 for r in alld if r[OURS] == "2")


def snr_span(v):
    return "at SNRs of %.0f to %.0f dB" % (min(v), max(v)) if v else "nowhere"


out("**Wrong texts that pass the checksum.** Over all %d messages of the caller-ID sweeps, our decoder "
    "reported %d wrong texts as valid caller ID (%s) and %d error texts (CID1, CID2, CID3); spandsp delivered "
    "%d wrong messages (%s). An 8-bit sum lets about one corrupted message in 256 through. Ours come from "
    "the edge of the noise and bit rates it copes with: at lower SNRs its messages no longer complete at all and give no "
    "text." % (len(alld), len(wrong[OURS]), snr_span(wrong[OURS]), errors, len(wrong[SPANDSP]),
               snr_span(wrong[SPANDSP])), "")

# DTMF
lv, lv_trials = dtmf_tables["dtmf_level.csv"]


def lowest_full(d, src, rx, trials):
    ok = sorted(x for x, r in d[src].items() if int(r[rx + "_correct"]) == trials)
    return ok[0] if ok else None


out("## DTMF", "",
    "One random digit per trial after 0.1 s of silence at a random offset to the detector's windows, 80 ms "
    "long at -8 dBm0 per tone unless the condition varies it; counted as detected when that digit alone is "
    "reported once.", "")
out("![DTMF conditions](%s)" % fig_dtmf, "")
body = []
for src in ("ours", "spandsp"):
    body.append((SOURCE[src], "%g" % lowest_full(lv, src, OURS, lv_trials),
                 "%g" % lowest_full(lv, src, SPANDSP, lv_trials)))
out("**Lowest level with every digit detected** (dBm0 per tone, %d trials per level). Above -3 dBm0 per "
    "tone the two tones together pass the full scale and are clipped; spandsp's `dtmf_tx` gives no digit "
    "either receiver takes from -1 dBm0 on:" % lv_trials, "")
table(["transmitter", "PavrinoDevice", "spandsp"], body)
ln, ln_trials = dtmf_tables["dtmf_length.csv"]
body = [(SOURCE[s], "%g" % lowest_full(ln, s, OURS, ln_trials), "%g" % lowest_full(ln, s, SPANDSP, ln_trials))
        for s in ("ours", "spandsp")]
out("**Shortest tone with every digit detected** (ms):", "")
table(["transmitter", "PavrinoDevice", "spandsp"], body)
out("![DTMF threshold after loud digits](%s)" % fig_adaptive, "")
body = []
for loud in ("none", "-12", "-6", "-3"):
    body.append(("after reset" if loud == "none" else "10 digits at %s dBm0" % loud,
                 "%g" % lowest_full(d, loud, OURS, adaptive_trials)))
out("**Lowest level of a later digit with every one detected** (dBm0 per tone, %d trials):" % adaptive_trials, "")
table(["before it", "PavrinoDevice"], body)
out("![DTMF talk-off](%s)" % fig_talkoff, "")
body = false_rate_rows("ours_digits", "spandsp_digits")
out("**False digits per minute** (speech: %s):" % ", ".join(speech_clips or ["none given"]), "")
table(["RMS level (dBm0)", "speech, ours", "speech, spandsp", "chords, ours", "chords, spandsp"], body)

# Tone
out("## 450 Hz tone", "",
    "A steady tone of 1.5 s at a random phase and start; the share of the detector's 93 ms windows lying "
    "wholly inside the tone that were reported. The reference check passes a 93 ms window (744 samples at "
    "8000 samples/s) when spandsp's Goertzel filter finds the 450 Hz component at -30 dBm0 or more and "
    "holding at least half of the window's energy.", "")
out("![450 Hz response](%s)" % fig_tone, "")
body = []
for a in amps:
    body.append(("%g (%.1f dBm0)" % (a, 20 * math.log10(a / 88.73)),
                 band_ranges("ours", a, "ours_reported", "windows"), band_ranges("ours", a, "ref_reported", "ref_windows")))
out("**Frequencies with every window reported** (Hz, our sine, 1 Hz steps):", "")
table(["amplitude (steps)", "PavrinoDevice", "reference check"], body)
out("**Lowest level reported.** At 450 Hz every window is reported from %s steps peak (%.1f dBm0) and none "
    "at %s steps or less (0.5-step sweep); the detector's scale, 357 A^2 against 100,000, puts the edge "
    "between 16 and 17 steps." % (lowest, 20 * math.log10(lowest / 88.73), highest_missed), "")
body = false_rate_rows("ours_tones", "ref_tones")
out("**False 450 Hz reports per minute:**", "")
table(["RMS level (dBm0)", "speech, ours", "speech, reference", "chords, ours", "chords, reference"], body)

# Ring
out("## Ring", "",
    "A 1 s burst of ringing (a sine, clipped to the sample range) at a random start; reported when any ring "
    "entry comes.", "")
out("![Ring](%s)" % fig_ring, "")
hum = [r for r in ring if r["signal"] == "hum"]
body = []
for hz in ("50", "60"):
    sel = sorted(((float(r["amplitude"]), r) for r in hum if r["hz"] == hz))
    first = next((a for a, r in sel if int(r["reported"]) > 0), None)
    body.append((hz, "%g" % first if first else "none up to %g" % sel[-1][0],
                 ", ".join("%g: %d/%d" % (a, int(r["reported"]), ring_trials) for a, r in sel)))
out("**Mains hum** (2 s of a steady sine; %d trials per amplitude):" % ring_trials, "")
table(["Hz", "lowest amplitude reported as ring (steps)", "trials reported, by amplitude"], body)
body = []
for lv_ in fe_levels:
    body.append(("%g" % lv_, "%.2f" % per_minute("speech", "ours_rings", lv_)[0] if speech_clips else "-",
                 "%.2f" % per_minute("chords", "ours_rings", lv_)[0]))
out("**False rings per minute** (runs reaching a count of 17):", "")
table(["RMS level (dBm0)", "speech", "chords"], body)

# ------------------------------------------------------------- weak points
g = cid_groups([r for r in snr if r["noise"] == "white"], ["source", "snr_db"])


def snr_rate(rx, src, db):
    return rate(g[(src, db)][rx])


good_snr = [float(db) for (src, db), v in g.items() if src == "ours" and rate(v[OURS]) >= 90.0]
gb = cid_groups(baud, ["source", "baud"])
fl = cid_groups(floor, ["source", "floor_rms"])
ad = {loud: lowest_full(d, loud, OURS, adaptive_trials) for loud in ("none", "-12", "-6", "-3")}
ln40 = {s_: pct(int(ln[s_][40.0]["ours_correct"]), ln_trials) for s_ in ("ours", "spandsp")}
hum_first = {hz: next((float(r["amplitude"]) for r in sorted(hum, key=lambda r: float(r["amplitude"]))
                       if r["hz"] == hz and int(r["reported"]) > 0), None) for hz in ("50", "60")}
b17, b50 = band("ours", 17.0, "ours_reported", "windows"), band("ours", 50.0, "ours_reported", "windows")
speech_rings = max((per_minute("speech", "ours_rings", lv_)[0] for lv_ in fe_levels), default=0) if speech_clips else 0
chord_digits = max(per_minute("chords", "ours_digits", lv_)[0] for lv_ in fe_levels)
out("## Where the design is weak", "",
    "These are the detectors' designed behaviour, measured, not faults of this build; a host should plan for "
    "them rather than work around them in the library.", "",
    "- **The FSK demodulator does no filtering.** It judges the spacing of the waveform's turning points, so "
    "noise in the band moves them: with our synthesis, caller ID decodes at 90 %% or more only down to an SNR "
    "of %s dB, and it is lost below about 25 dB, while spandsp decodes %.0f %% of the same audio at 10 dB "
    "(white noise)." % ("%g" % min(good_snr) if good_snr else "(none)", snr_rate(SPANDSP, "ours", "10")),
    "- **Noise of 1 step RMS and more.** On a dead-silent line and under faint noise (up to 0.5 steps RMS, "
    "-42 dBm0) a message ends in the block after its burst: %.0f %% of first and %.0f %% of later messages "
    "decode on dead silence, %.0f %% at 0.5 steps RMS (our synthesis). Noise of 1 step RMS (-36 dBm0, 31 dB "
    "below the burst) already costs half of them (%.0f %%), 2 steps RMS (25 dB) all (%.0f %%). Under noise a "
    "message ends only when a spacing longer than 8 samples comes, or 9 steady samples at the end of a "
    "block, so the delay of its report has no bound: the longest delays measured are the trials' line end, "
    "0.6 s after the burst." % (rate(cid_groups(floor, ["source", "floor_rms", "message"])[("ours", "0", "0")][OURS]),
                                 rate(cid_groups(floor, ["source", "floor_rms", "message"])[("ours", "0", "1")][OURS]),
                                 rate(fl[("ours", "0.5")][OURS]), rate(fl[("ours", "1")][OURS]),
                                 rate(fl[("ours", "2")][OURS])),
    "- **Fixed 13 samples per bit.** The demodulator counts 13 samples per bit, 1230.8 bit/s, against the "
    "1200 bit/s the line sends, so a run of equal bits lasts longer than the bits it holds, and the rounding "
    "carry takes up only half of each error. With spandsp's transmitter "
    "%.0f %% of messages decode at 1188 bit/s, %.0f %% at 1200 and %.0f %% at 1212 (noise 37 dB below the "
    "burst), and %.0f %% at 1200 bit/s on a dead-silent line, most of the rest as error texts; spandsp "
    "decodes all of them." % (rate(gb[("spandsp", "1188")][OURS]), rate(gb[("spandsp", "1200")][OURS]),
                              rate(gb[("spandsp", "1212")][OURS]), rate(fl[("spandsp", "0")][OURS])),
    "- **The DTMF minimum level after reset.** Both tones must exceed 12,000, 40 %% of the threshold of "
    "30,000 that every device open sets: about -16 dBm0 per tone (every digit from %g dBm0), where spandsp "
    "hears every digit down to %g dBm0 and below." % (lowest_full(lv, "ours", OURS, lv_trials),
                                                    lowest_full(lv, "ours", SPANDSP, lv_trials)),
    "- **The DTMF threshold rises after loud digits and never falls until the next open.** Each digit moves "
    "it a quarter of the way toward its weaker tone's power, without an upper limit; after ten digits at "
    "-3 dBm0 a later digit needs %g dBm0 per tone (after reset: %g dBm0). A line with a loud caller then "
    "misses a quieter one until the device is opened again." % (ad["-3"], ad["none"]),
    "- **40 ms tones.** A digit must fill three 15.5 ms windows (46.5 ms): %.0f %% of 40 ms digits are "
    "detected, and every digit only from %g ms, where spandsp takes every digit from %g ms."
    % (ln40["ours"], lowest_full(ln, "ours", OURS, ln_trials), lowest_full(ln, "ours", SPANDSP, ln_trials)),
    "- **The ring detector has no frequency check.** It counts level changes of a 6.75 ms moving average, "
    "so mains hum is ringing to it: 50 Hz from %g steps and 60 Hz from %g steps peak is reported as a ring, "
    "and so are loud chords and speech (up to %.1f false rings per minute on speech). Ringing at 10 Hz is "
    "never reported: its level changes come about 800 samples apart, and more than 800 samples without "
    "one end the run." % (hum_first["50"], hum_first["60"], speech_rings),
    "- **The narrow tone band.** The 93 ms Goertzel window passes 450 Hz %s at 17 steps (the lowest "
    "level, -14.4 dBm0) and %s at 50 steps; call-progress tones of 425 or 440 Hz, and 450 Hz tones below "
    "-14.4 dBm0, are never reported, while at high levels the window's side lobes report tones 15 Hz away."
    % (("only at %g Hz itself (1 Hz steps)" % b17[0] if b17[0] == b17[1] else "only within %g to %g Hz" % b17)
       if b17 else "nowhere", "%g to %g Hz" % b50 if b50 else "nowhere"),
    "- **Talk-off.** The DTMF tests (purity, twist) keep false digits rare on speech, but music-like chords "
    "give up to %.1f false digits per minute at loud levels, where spandsp gives none." % chord_digits,
    "")
out("## Reproducing", "",
    "`make datasheet` installs what it needs (espeak-ng, python3-matplotlib), builds `pavrino-datasheet`, "
    "speaks the test sentences with espeak-ng into a temporary folder, runs the sweep (a few minutes on 15 "
    "cores) and rewrites this file and docs/datasheet/*.png. `make test` runs a smoke run of the same program "
    "and the seeded sweep tests in tests/sweep_test.cpp.", "")

open(os.path.join(DOCS, "datasheet.md"), "w").write("\n".join(md) + "\n")
print("report.py: wrote %s and %d plots" % (os.path.join(DOCS, "datasheet.md"), len(os.listdir(PLOTS))))
