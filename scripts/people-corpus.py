#!/usr/bin/env python3
"""Key, tempo, meter and bar-line accuracy on music written by people.

The corpus of scripts/music-corpus.py is made by one generator, whose
habits (its voicings, its strings, its drums) every part shares. This one is
of another make: MIDI files of pieces composed by people, as Debian packages
ship them (scripts/people-corpus.tsv names each file, its package and
version, and its SHA-256), with the tempo, time and key signatures their
authors wrote. Nothing of the analysis was ever fitted on its held-out part.

For each file: the packages are fetched with `apt-get download` (or the
installed file is used), each file is checked against its digest, rendered
at 44.1 kHz stereo through the three General MIDI fonts the generated
corpus uses, and its first EXCERPT seconds are analysed by the project's
batch path (build/bench/bench_music_corpus), beside essentia.js (--peer, as
for scripts/music-corpus.py) and `aubio tempo` (--aubio). --cut also
analyses each render cut short at a bar line and half a bar before it, to
show whether the answers change with where a file ends.

The truth, from the file itself:
- tempo: the counted beat (the quarter note; the dotted quarter in 6/8,
  9/8 and 12/8) over the excerpt; a file whose tempo moves by more than
  4 % there is left out of the tempo and bar-line figures, and so is
  one whose notes were played freely, keeping no written tempo (a third
  or more of their onsets off the written sixteenths and triplets);
- meter: the time signature, when one (4/4, 3/4, 6/8 or 12/8, a 12/8
  read as its four counted beats) holds over the whole excerpt;
- bar lines: from the time signatures and the tempo map;
- key: where the key signature and the notes agree: the major key or its
  relative minor, as the signature says, is the one whose profile the
  notes' durations fit best of the 24 (the "sure" keys); other files count
  for no key figure.
Scores: Acc1 (within 4 %), Acc2 (also ×2, ×½, ×3, ×⅓), key exact on the sure
keys, meter, "no steady pulse" answers, and bar lines: of the files whose
tempo and meter are right, those whose grid's bar lines fall within 70 ms
of the true ones, recall and precision each at least 0.9.

Usage: scripts/people-corpus.py [--build build] [--out DIR] [--cache DIR]
         [--part tuning|held-out|held-out-3|all] [--peer DIR] [--aubio] [--cut] [--list]
         [--edits] [--spread MS]
--spread renders each file as played by hand (see `played`), for the
answers' hold on timing that no sequencer quantized; its renders need an
OUT of their own.
A held-out part is scored once, at the end of a pass: "all" leaves it
out, it is run only when named. "held-out" was scored at the end of two
passes and has been looked at since; "held-out-3" (16 files of eight more
packages, the only ones of Debian 12's main archive left that hold
compositions with a steady written tempo and one time signature) was
added after them.
Needs: fluidsynth, timgm6mb-soundfont, fluidr3mono-gm-soundfont,
fluid-soundfont-gm, aubio-tools (test-only); apt-get for the packages.
"""
import argparse
import gzip
import hashlib
import importlib.util
import json
import os
import random
import struct
import subprocess
import sys
import wave
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
EXCERPT = 60.0
SCORED_ONCE = ("held-out", "held-out-3")


def _generated_corpus():
    path = os.path.join(HERE, "music-corpus.py")
    found = importlib.util.spec_from_file_location("music_corpus", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


mc = _generated_corpus()


def vlq_at(b, i):
    v = 0
    while True:
        c = b[i]
        i += 1
        v = (v << 7) | (c & 0x7F)
        if not c & 0x80:
            return v, i


def midi_tracks(data):
    """(ticks per quarter, tracks) of a MIDI file: each track its events as
    (tick, bytes, status), the status byte given in every channel event's
    bytes (0xFF for a meta event, 0xF0 or 0xF7 for a system exclusive one),
    and the tick of its end."""
    head, _, count, division = struct.unpack(">IHHH", data[4:14])
    i, tracks = 8 + head, []
    for _ in range(count):
        while i < len(data) and data[i:i + 4] != b"MTrk":
            i += 1
        if i >= len(data):
            break
        end = i + 8 + struct.unpack(">I", data[i + 4:i + 8])[0]
        j, tick, status, events = i + 8, 0, 0, []
        while j < min(end, len(data)):
            delta, j = vlq_at(data, j)
            tick += delta
            c = data[j]
            if c == 0xFF:
                size, k = vlq_at(data, j + 2)
                if data[j + 1] == 0x2F:
                    break
                events.append((tick, data[j:k + size], c))
                j = k + size
            elif c in (0xF0, 0xF7):
                size, k = vlq_at(data, j + 1)
                events.append((tick, data[j:k + size], c))
                j = k + size
            else:
                if c & 0x80:
                    status = c
                    j += 1
                size = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
                events.append((tick, bytes([status]) + data[j:j + size], status))
                j += size
        tracks.append((events, tick))
        i = end
    return division, tracks


def parse_midi(data):
    """(ticks per quarter, events): events are (tick, kind, a, b) with kind
    "tempo" (µs per quarter), "sig" (numerator, denominator), "key" (sharps,
    minor) and "note" (channel, (key, ticks held))."""
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:4] != b"MThd":
        raise ValueError("not a MIDI file")
    if struct.unpack(">H", data[12:14])[0] & 0x8000:
        raise ValueError("SMPTE time")
    division, tracks = midi_tracks(data)
    events = []
    for track, _ in tracks:
        held = {}
        for tick, raw, status in track:
            if status == 0xFF:
                kind = raw[1]
                size, k = vlq_at(raw, 2)
                body = raw[k:k + size]
                if kind == 0x51 and size == 3:
                    events.append((tick, "tempo", struct.unpack(">I", b"\0" + body)[0], None))
                elif kind == 0x58 and size >= 2:
                    events.append((tick, "sig", body[0], 2 ** body[1]))
                elif kind == 0x59 and size == 2:
                    events.append((tick, "key", struct.unpack("b", body[:1])[0], body[1]))
            elif status < 0xF0:
                hi, ch, args = status & 0xF0, status & 0x0F, raw[1:]
                if hi == 0x90 and args[1] > 0:
                    held[(ch, args[0])] = tick
                elif hi == 0x80 or (hi == 0x90 and args[1] == 0):
                    on = held.pop((ch, args[0]), None)
                    if on is not None:
                        events.append((on, "note", ch, (args[0], tick - on)))
    events.sort(key=lambda e: e[0])
    return division, events


def played(data, spread_ms, seed):
    """The MIDI file as players would play it: each onset of a track (the
    notes of one chord together) moved by a random amount of standard
    deviation `spread_ms`, each note by a further 3 ms, every note keeping
    its length; the tempo map, the signatures and the bar lines as
    written."""
    rng = random.Random(seed)
    division, tracks = midi_tracks(data)
    tempi = [raw for events, _ in tracks for _, raw, status in events if status == 0xFF and raw[1:3] == b"\x51\x03"]
    us = struct.unpack(">I", b"\0" + tempi[0][3:6])[0] if tempi else 500000
    per_ms = division * 1000.0 / us
    head = struct.unpack(">I", data[4:8])[0]
    out = bytearray(data[:8 + head])
    for events, last in tracks:
        onsets, sounding, moved = {}, {}, []
        for n, (tick, raw, status) in enumerate(events):
            t, hi = tick, status & 0xF0
            voice = (status & 0x0F, raw[1]) if status < 0xF0 else None
            if hi == 0x90 and raw[2] > 0:
                if tick not in onsets:
                    onsets[tick] = rng.gauss(0, spread_ms)
                t = max(0, tick + round((onsets[tick] + rng.gauss(0, 3.0)) * per_ms))
                sounding.setdefault(voice, []).append(t - tick)
                moved.append((t, True, n, raw))
                continue
            if hi == 0x80 or hi == 0x90:
                shifts = sounding.get(voice)
                t = max(0, tick + (shifts.pop(0) if shifts else 0))
            moved.append((t, False, n, raw))
        moved.sort(key=lambda m: m[:3])
        body, at = bytearray(), 0
        for t, _, _, raw in moved:
            body += mc.vlq(t - at) + raw
            at = t
        body += mc.vlq(max(last, at) - at) + b"\xff\x2f\x00"
        out += b"MTrk" + struct.pack(">I", len(body)) + body
    return bytes(out)


class Score:
    """A MIDI file's time: ticks to seconds, its signatures and notes."""

    def __init__(self, data):
        self.division, events = parse_midi(data)
        self.tempi = [(t, a) for t, k, a, _ in events if k == "tempo"]
        if not self.tempi or self.tempi[0][0] > 0:
            self.tempi.insert(0, (0, 500000))
        self.sigs = [(t, a, b) for t, k, a, b in events if k == "sig"]
        self.keys = [(t, a, b) for t, k, a, b in events if k == "key"]
        self.notes = [(t, ch, n) for t, k, ch, n in events if k == "note"]
        self.drums = sum(1 for _, ch, _ in self.notes if ch == 9)

    def seconds(self, tick):
        s, last, us = 0.0, 0, 500000
        for t, u in self.tempi:
            if t >= tick:
                break
            s += (t - last) * us / self.division / 1e6
            last, us = t, u
        return s + (tick - last) * us / self.division / 1e6

    def tick_at(self, seconds):
        lo, hi = 0, 1
        while self.seconds(hi) < seconds:
            hi *= 2
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if self.seconds(mid) < seconds else (lo, mid)
        return hi

    def quarter_bpm(self, upto):
        """The excerpt's tempo weighed by time, and the spread of its tempi."""
        end, spans = self.tick_at(upto), []
        for k, (t, u) in enumerate(self.tempi):
            stop = min(self.tempi[k + 1][0] if k + 1 < len(self.tempi) else end, end)
            if stop > t:
                spans.append((self.seconds(stop) - self.seconds(t), 6e7 / u))
        total = sum(s for s, _ in spans)
        bpm = sum(s * b for s, b in spans) / total
        return bpm, max(b for _, b in spans) / min(b for _, b in spans)

    def sig_over(self, upto):
        """The time signature over the excerpt, when one holds (a leading
        bar shorter than a beat, as some files begin with, aside)."""
        end = self.tick_at(upto)
        sigs = [s for s in self.sigs if s[0] < end]
        if sigs and sigs[0][1] * 4 / sigs[0][2] < 1 and len(sigs) > 1:
            sigs = sigs[1:]
        kinds = {(a, b) for _, a, b in sigs}
        return kinds.pop() if len(kinds) == 1 else None

    def bar_lines(self, upto):
        if not self.sigs:
            return None
        out, sigs = [], self.sigs + [(float("inf"), 0, 0)]
        for k in range(len(sigs) - 1):
            t, a, b = sigs[k]
            step = self.division * 4 * a / b
            while t < sigs[k + 1][0]:
                s = self.seconds(round(t))
                if s >= upto:
                    return out
                out.append(s)
                t += step
        return out

    def on_grid(self, upto):
        """The share of the excerpt's note onsets less than a 24th of a
        quarter from the written sixteenths or triplet eighths, the notes all moved by
        the one amount that places most (a file played late throughout keeps
        its grid). Notes played to the written beat, by a sequencer or by
        hand, stand near 1; notes played freely, with the file's tempo left
        as the sequencer's default, stand near a half, where onsets fall by
        chance."""
        end = self.tick_at(upto)
        onsets = {t for t, _, _ in self.notes if t < end}
        if not onsets:
            return 1.0
        q = self.division
        # In 48ths of a tick, so that whether a note is near a place does
        # not hang on rounding: the places of the quarter, the shifts (48ths
        # of a quarter) and the reach (a 24th) are whole numbers.
        places = [48 * q * p // 12 for p in (0, 3, 4, 6, 8, 9, 12)]
        # Onsets a whole number of quarters apart share their place: each
        # place in the quarter is weighed once, by its count.
        counts = {}
        for t in onsets:
            counts[t % q] = counts.get(t % q, 0) + 1

        def share(k):
            near = sum(n for r, n in counts.items()
                       if min(abs((48 * r - k * q) % (48 * q) - p) for p in places) < 2 * q)
            return near / len(onsets)

        return max(share(k) for k in range(48))

    def key(self):
        """The written key when the notes agree with it, else None."""
        if not self.keys or self.keys[0][0] > self.division or len({(a, b) for _, a, b in self.keys}) != 1:
            return None
        sharps, minor = self.keys[0][1], self.keys[0][2] == 1
        tonic = (7 * sharps + (9 if minor else 0)) % 12
        weights = [0.0] * 12
        for _, ch, (key, length) in self.notes:
            if ch != 9:
                weights[key % 12] += length
        best = max(((r, m) for r in range(12) for m in (False, True)),
                   key=lambda k: correlate(weights, PROFILES[k[1]], k[0]))
        return (tonic, minor) if best == (tonic, minor) else None


# Krumhansl and Kessler's profiles, from the tonic up: the textbook symbolic
# key finder, on the score's note durations.
PROFILES = {False: [6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88],
            True: [6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17]}


def correlate(x, profile, shift):
    xs = [x[(k + shift) % 12] for k in range(12)]
    mx, mp = sum(xs) / 12, sum(profile) / 12
    num = sum((a - mx) * (b - mp) for a, b in zip(xs, profile))
    den = (sum((a - mx) ** 2 for a in xs) * sum((b - mp) ** 2 for b in profile)) ** 0.5
    return num / den if den > 0 else 0.0


# The share of onsets on the written grid (Score.on_grid) below which the
# notes keep no written tempo.
FOLLOWS_GRID = 2 / 3

# The written meter each time signature is read as: the counted beats.
METERS = {(4, 4): "4/4", (3, 4): "3/4", (6, 8): "6/8", (12, 8): "4/4"}


def truth(score, seconds):
    bpm, spread = score.quarter_bpm(seconds)
    sig = score.sig_over(seconds)
    if sig and sig[1] == 8 and sig[0] % 3 == 0 and sig[0] >= 6:
        bpm /= 1.5  # the dotted quarter is the counted beat
    free = score.on_grid(seconds) < FOLLOWS_GRID
    steady = spread <= 1.04 and not free
    return {"bpm": bpm if steady else None, "meter": METERS.get(sig), "sig": sig,
            "bars": score.bar_lines(seconds) if steady else None, "key": score.key(),
            "drums": score.drums > 0, "free": free}


def cut_points(bars):
    """Where a render is cut short: at the last bar line of the excerpt but
    two, and half a bar before it."""
    if not bars or len(bars) <= 6:
        return []
    return [("at-bar", bars[-3]), ("mid-bar", (bars[-4] + bars[-3]) / 2)]


def load_list():
    rows = []
    with open(os.path.join(HERE, "people-corpus.tsv")) as f:
        for line in f:
            if not line.startswith("#") and line.strip():
                package, version, path, digest, part = line.rstrip("\n").split("\t")
                rows.append({"package": package, "version": version, "path": path, "sha256": digest, "part": part})
    return rows


def fetch(rows, cache):
    """Each listed file's bytes, from the system or from its package."""
    os.makedirs(cache, exist_ok=True)
    wanted = {(r["package"], r["version"]) for r in rows
              if not os.path.exists(r["path"]) and not os.path.exists(os.path.join(cache, "root" + r["path"]))}
    for package, version in sorted(wanted):
        subprocess.run(["apt-get", "download", f"{package}={version}"], cwd=cache, check=True, capture_output=True)
        deb = next(f for f in os.listdir(cache) if f.startswith(package + "_") and f.endswith(".deb"))
        subprocess.run(["dpkg", "-x", deb, "root"], cwd=cache, check=True)
    out = {}
    for r in rows:
        path = r["path"] if os.path.exists(r["path"]) else os.path.join(cache, "root" + r["path"])
        with open(path, "rb") as f:
            data = f.read()
        if hashlib.sha256(data).hexdigest() != r["sha256"]:
            sys.exit(f"{r['path']} of {r['package']} does not match its digest")
        out[r["path"]] = data
    return out


def trim(src, dst, seconds):
    """The first `seconds` of a WAV file."""
    with wave.open(src) as w:
        params, frames = w.getparams(), w.readframes(int(seconds * w.getframerate()))
    with wave.open(dst, "wb") as w:
        w.setparams(params)
        w.writeframes(frames)


def score(rows, results):
    s = {"n": 0, "acc1": 0, "acc2": 0, "tempo_n": 0, "key": 0, "key_n": 0, "meter": 0, "meter_n": 0,
         "none": 0, "bars": 0, "bars_n": 0, "bar_misses": {}}
    for row in rows:
        t, r = row["truth"], results.get(row["wav"]) or {}
        s["n"] += 1
        bpm = r.get("bpm")
        s["none"] += bpm is None and "bpm" in r
        tempo_ok = False
        if t["bpm"]:
            s["tempo_n"] += 1
            tempo_ok = mc.acc(bpm, t["bpm"], (1,))
            s["acc1"] += tempo_ok
            s["acc2"] += mc.acc(bpm, t["bpm"], (1, 2, 0.5, 3, 1 / 3))
        if t["key"] and r.get("key") in mc.NOTES:
            s["key_n"] += 1
            s["key"] += (mc.NOTES.index(r["key"]), r.get("mode") == "minor") == t["key"]
        elif t["key"]:
            s["key_n"] += 1
        meter_ok = False
        if t["meter"] and "meter" in r:
            s["meter_n"] += 1
            meter_ok = r["meter"] == t["meter"]
            s["meter"] += meter_ok
        if tempo_ok and meter_ok and t["bars"] and "downbeats" in r:
            s["bars_n"] += 1
            right = mc.bars_right(r["downbeats"], t["bars"], row["seconds"])
            s["bars"] += right
            if not right:
                # Whole beats off: the grid's bar lines against the true ones.
                beat = 60 / t["bpm"]
                offs = [round(((f - min(t["bars"], key=lambda u: abs(u - f))) / beat)) for f in r["downbeats"]]
                common = max(set(offs), key=offs.count) if offs else 0
                label = f"beat {common:+d}" if common else "other"
                s["bar_misses"][label] = s["bar_misses"].get(label, 0) + 1
    return s


def classes(row):
    t, out = row["truth"], []
    out.append("drums" if t["drums"] else "drumless")
    if t["meter"]:
        out.append({"4/4": "4/4" if t["sig"] == (4, 4) else "12/8"}.get(t["meter"], t["meter"]))
    if t["bpm"] and t["bpm"] <= 80:
        out.append("slow")
    if t["bpm"] and t["bpm"] >= 150:
        out.append("fast")
    if t["key"]:
        out.append("sure key")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--out", required=True)
    ap.add_argument("--cache", help="where fetched packages are unpacked (default: OUT/packages)")
    ap.add_argument("--part", default="all", choices=["all", "tuning"] + list(SCORED_ONCE))
    ap.add_argument("--peer")
    ap.add_argument("--aubio", action="store_true")
    ap.add_argument("--cut", action="store_true", help="also analyse each render cut short at and between bar lines")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--edits", action="store_true",
                    help="judge the temp edits of each file of one steady tempo against its true bar lines instead")
    ap.add_argument("--spread", type=float, default=0.0, metavar="MS",
                    help="render the files as played by hand, onsets spread by MS ms (into an OUT of its own)")
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    tool = os.path.join(args.build, "bench", "bench_music_corpus")
    if not os.path.exists(tool):
        sys.exit(f"missing {tool}: build the project first")
    fonts = mc.FONTS + [mc.STEREO_FONT]
    missing_fonts = [f for _, f in fonts if not os.path.exists(f)]
    if missing_fonts:
        sys.exit("missing General MIDI fonts: " + ", ".join(missing_fonts))
    os.makedirs(args.out, exist_ok=True)
    listed = [r for r in load_list() if args.part == r["part"] or (args.part == "all" and r["part"] not in SCORED_ONCE)]
    data = fetch(listed, args.cache or os.path.join(args.out, "packages"))
    digest = hashlib.sha256()
    rows = []
    for r in listed:
        raw = data[r["path"]]
        digest.update(raw)
        score_ = Score(raw)
        base = r["package"] + "_" + os.path.basename(r["path"]).split(".")[0]
        mid = os.path.join(args.out, base + ".mid")
        with open(mid, "wb") as f:
            midi = gzip.decompress(raw) if raw[:2] == b"\x1f\x8b" else raw
            f.write(played(midi, args.spread, len(raw)) if args.spread > 0 else midi)
        for font_name, font in fonts:
            whole = os.path.join(args.out, f"{base}_{font_name}_whole.wav")
            rows.append({**r, "name": base, "font": font_name, "whole": whole, "score": score_,
                         "job": (mid, whole, font), "wav": os.path.join(args.out, f"{base}_{font_name}.wav")})

    def prepare(row):
        """Renders the file, keeps its excerpt (and cuts) and drops the rest."""
        done = os.path.join(args.out, row["name"] + "_" + row["font"] + ".length")
        if not os.path.exists(done):
            for attempt in range(2):
                mc.render(*row["job"])
                try:
                    with wave.open(row["whole"]) as w:
                        length = w.getnframes() / w.getframerate()
                    break
                except (wave.Error, EOFError):
                    # fluidsynth left no whole file (seen once on a busy machine): once more.
                    os.remove(row["whole"])
                    if attempt:
                        raise
            trim(row["whole"], row["wav"], min(EXCERPT, length))
            for label, at in cut_points(truth(row["score"], min(EXCERPT, length))["bars"]):
                trim(row["whole"], row["wav"][:-4] + f"_{label}.wav", at)
            os.remove(row["whole"])
            with open(done, "w") as f:
                f.write(str(length))
        with open(done) as f:
            row["seconds"] = min(EXCERPT, float(f.read()))
        row["truth"] = truth(row["score"], row["seconds"])

    with ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(prepare, rows))
    # A file the synthesizer does not play has no music to judge: one of 380
    # tracks comes out of fluidsynth as an empty WAV.
    unplayed = sorted({r["name"] for r in rows if r["seconds"] < 1.0})
    for name in unplayed:
        print(f"left out: {name} (fluidsynth rendered under a second of it)")
    rows = [r for r in rows if r["name"] not in unplayed]
    if args.edits:
        # As the generated corpus's edits are judged (music-corpus.py's
        # run_edits): files whose bar lines keep one length, cut a second
        # after the last whole bar of the excerpt.
        steady = []
        for row in rows:
            t, bars = row["truth"], row["truth"]["bars"]
            if not t["bpm"] or not t["meter"] or not bars or len(bars) < 4:
                continue
            bar = (bars[-1] - bars[0]) / (len(bars) - 1)
            if any(abs(u - bars[0] - k * bar) > 0.005 for k, u in enumerate(bars)):
                continue
            count = len(bars) - 1 if bars[-1] + 1.0 <= row["seconds"] else len(bars) - 2
            steady.append(({"bar_lines": (bars[0], bar, count), "bpm": t["bpm"], "meter": t["meter"]},
                           row["font"], row["wav"]))
        mc.run_edits(tool, steady, args.jobs, args.list)
        return
    cuts = [dict(row, wav=row["wav"][:-4] + f"_{label}.wav", seconds=at, cut=label)
            for row in rows if args.cut for label, at in cut_points(row["truth"]["bars"])]
    wavs = [r["wav"] for r in rows]
    ours = mc.run_ours_parallel(tool, wavs + [c["wav"] for c in cuts], args.jobs)
    peer, aubio = {}, {}
    if args.peer:
        cache = os.path.join(args.out, "peer.json")
        peer = json.load(open(cache)) if os.path.exists(cache) else {}
        missing = [w for w in wavs if w not in peer]
        if missing:
            chunks = [missing[i::args.jobs] for i in range(args.jobs)]
            with ThreadPoolExecutor(args.jobs) as pool:
                for part in pool.map(lambda c: mc.run_peer(args.peer, c), chunks):
                    peer.update(part)
            with open(cache, "w") as f:
                json.dump(peer, f)
    if args.aubio:
        cache = os.path.join(args.out, "aubio.json")
        aubio = json.load(open(cache)) if os.path.exists(cache) else {}
        missing = [w for w in wavs if w not in aubio]
        if missing:
            aubio.update(mc.run_aubio(missing, args.jobs))
            with open(cache, "w") as f:
                json.dump(aubio, f)

    if args.list:
        for row in rows:
            t, o = row["truth"], ours.get(row["wav"], {})
            key = f"{mc.NOTES[t['key'][0]]}{'m' if t['key'][1] else ''}" if t["key"] else "-"
            tb = f"{t['bpm']:.1f}" if t["bpm"] else "free" if t["free"] else "varies"
            recall, precision = mc.bar_lines(o.get("downbeats"), t["bars"], row["seconds"]) if t["bars"] else (0, 0)
            p = mc.peer_as(peer, "edma").get(row["wav"], {})
            print(f"{row['name'][:44]:44} {row['font']:11} truth {key:3} {tb:>6} {str(t['meter']):4}  ours "
                  f"{o.get('key', '-')}{'m' if o.get('mode') == 'minor' else ''} {o.get('keyConfidence', 0):.2f} "
                  f"{o.get('bpm') or 0:6.1f} {o.get('meter', '-'):4} bars {recall:.2f}/{precision:.2f}  peer "
                  f"{p.get('key', '-')}{'m' if p.get('mode') == 'minor' else ''} {p.get('bpm') or 0:.1f}")
        print()
    print(f"corpus: {len(listed)} files, SHA-256 of the files in list order {digest.hexdigest()}")
    whos = [("ours", ours)] + [(f"essentia.js {p}", mc.peer_as(peer, p)) for p in (mc.PEER_PROFILES if peer else ())]
    whos += [("aubio", aubio)] if aubio else []
    print(f"{'class':10} {'who':18} {'n':>4} {'Acc1':>8} {'Acc2':>8} {'key exact':>9} {'meter':>8} {'none':>4} "
          f"{'bar lines':>9}  bar-line misses")

    def line(label, sel):
        for who, res in whos:
            s = score(sel, res)
            f = lambda a, b: f"{s[a]:3}/{s[b]:<3}" if s[b] else "   -   "
            if who.startswith("essentia") and who != "essentia.js " + mc.PEER_PROFILES[0]:
                print(f"{'':10} {who:18} {'':>4} {'':>8} {'':>8} {f('key', 'key_n'):>9}")
                continue
            mine = who == "ours"
            print(f"{label:10} {who:18} {s['n']:4} {f('acc1', 'tempo_n'):>8} {f('acc2', 'tempo_n'):>8} "
                  f"{f('key', 'key_n') if who != 'aubio' else '':>9} {f('meter', 'meter_n') if mine else '':>8} "
                  f"{s['none'] if who != 'aubio' else '':>4} {f('bars', 'bars_n') if mine else '':>9}  "
                  + (", ".join(f"{k} {v}" for k, v in sorted(s["bar_misses"].items())) if mine else ""))

    for part in ("tuning",) + SCORED_ONCE:
        sel = [r for r in rows if r["part"] == part]
        if not sel:
            continue
        print(f"\n{part}, every font:")
        line("all", sel)
        for cls in ("drums", "drumless", "4/4", "3/4", "6/8", "12/8", "slow", "fast", "sure key"):
            chosen = [r for r in sel if cls in classes(r)]
            if chosen:
                line(cls, chosen)
    if cuts:
        print("\nthe same renders cut short (at a bar line, and half a bar before one): answers that change")
        for label in ("at-bar", "mid-bar"):
            changed = {"tempo": 0, "meter": 0, "key": 0, "pulse": 0}
            for c in (c for c in cuts if c["cut"] == label):
                a, b = ours.get(c["wav"], {}), ours.get(c["wav"][: -len(label) - 5] + ".wav", {})
                changed["pulse"] += (a.get("bpm") is None) != (b.get("bpm") is None)
                changed["tempo"] += not mc.acc(a.get("bpm"), b.get("bpm") or 0, (1,)) if b.get("bpm") else 0
                changed["meter"] += a.get("meter") != b.get("meter")
                changed["key"] += (a.get("key"), a.get("mode")) != (b.get("key"), b.get("mode"))
            print(f"  {label}: of {sum(1 for c in cuts if c['cut'] == label)}: "
                  + ", ".join(f"{k} {v}" for k, v in changed.items()))


if __name__ == "__main__":
    main()
