#!/usr/bin/env python3
"""The check's judges of a trick play (backward play, seek, pause) over
recorded runs.

tests/trick_runs/ beside this file holds good plays recorded from a running
demo (rtsp_trick's --log file, tokens replaced, audio lines left out; the
PLAY answer it printed): each passes its judge.  Bad runs are made from
them, each as a server or a player gone wrong would give it, and each must
fail with its own problem named.
"""
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qorv_demo as demo  # noqa: E402

RUNS = os.path.join(HERE, "tests", "trick_runs")
CLOCK = demo.RTP_CLOCK
DECODE_ERROR = "[h264 @ 0x5581] error while decoding MB 12 7, bytestream -5\n"


def load(name):
    with open(os.path.join(RUNS, name + ".log")) as f:
        log = f.read().splitlines()
    with open(os.path.join(RUNS, name + ".out")) as f:
        out = f.read()
    return out, log


def frames(log):
    """Indexes of the video frame lines."""
    return [i for i, l in enumerate(log) if l.startswith("rtp ") and l.split()[2] == "video"]


def frame(t, ts, key):
    return "rtp %.3f video %d %d" % (t, ts % (1 << 32), key)


def fields(line):
    _, t, _, ts, key = line.split()
    return float(t), int(ts), int(key)


def edit_frames(log, change, which=None):
    """The log with change(t, ts, key) -> (t, ts, key) applied to its video
    frames (those whose index among the frames `which` accepts)."""
    log = list(log)
    for n, i in enumerate(frames(log)):
        if which is None or which(n):
            log[i] = frame(*change(*fields(log[i])))
    return log


def forward_gops(log):
    """Each key frame followed by the rest of its group of pictures, played
    forward (non-key frames 40 ms apart, timestamps rising)."""
    out = []
    for l in log:
        out.append(l)
        if l.startswith("rtp "):
            t, ts, _ = fields(l)
            out += [frame(t + 0.04 * k, ts + 3600 * k, 0) for k in (1, 2, 3)]
    return out


def reversed_order(log):
    """The key frames arriving oldest first (timestamps rising)."""
    idx = frames(log)
    got = [fields(log[i]) for i in idx]
    log = list(log)
    for i, (t, _, _), (_, ts, key) in zip(idx, got, reversed(got)):
        log[i] = frame(t, ts, key)
    return log


def pause_times(log):
    sent = {l.split()[2]: float(l.split()[1]) for l in log if l.startswith("sent ")}
    answer = next(float(l.split()[1]) for l in log if l.startswith("answer ") and float(l.split()[1]) >= sent["PAUSE"])
    return answer, sent["PLAY"]


def frames_while_paused(log):
    paused, resumed = pause_times(log)
    last = fields(log[[i for i in frames(log) if fields(log[i])[0] <= paused][-1]])
    extra = [frame(paused + 1.0 + 0.04 * k, last[1] + 3600 * (k + 1), 0) for k in range(5)]
    cut = next(i for i in frames(log) if fields(log[i])[0] >= resumed)
    return log[:cut] + extra + log[cut:]


def resumed_elsewhere(log):
    """The resumed frames 20 s later in the recording than the pause."""
    _, resumed = pause_times(log)
    return [frame(*fields(l)[:1], fields(l)[1] + 20 * CLOCK, fields(l)[2])
            if l.startswith("rtp ") and fields(l)[0] >= resumed else l for l in log]


def without_pause_answer(log):
    paused, _ = pause_times(log)
    return [l for l in log if not (l.startswith("answer ") and float(l.split()[1]) == paused)]


def frame_gap(log):
    """Two seconds of frames lost in the middle."""
    idx = frames(log)
    mid = len(idx) // 2
    return edit_frames(log, lambda t, ts, k: (t, ts + 2 * CLOCK, k), which=lambda n: n >= mid)


# (run, judge, what goes wrong, how the log changes, the player's errors,
# the problem named: a pattern, or patterns all of which must be named)
BAD_RUNS = [
    ("backward", demo.judge_backward, "forward GOPs in reverse play", forward_gops, "",
     (r"^27 of 36 frames are not key frames$", r"^27 frames not earlier than the one before \(by up to \+0\.04 s\)$")),
    ("backward", demo.judge_backward, "key frames oldest first", reversed_order, "",
     r"^\d+ frames not earlier than the one before \(by up to \+\d+\.\d\d s\)$"),
    ("backward", demo.judge_backward, "non-key frames",
     lambda log: edit_frames(log, lambda t, ts, k: (t, ts, 0), which=lambda n: n % 2), "",
     r"^\d+ of \d+ frames are not key frames$"),
    ("backward", demo.judge_backward, "backward at 4x", lambda log: edit_frames(log, lambda t, ts, k: (t / 4, ts, k)),
     "", r"not about 1x\)$"),
    ("seek", demo.judge_seek, "a seek that starts at 0",
     lambda log: edit_frames(log, lambda t, ts, k: (t, ts - 37 * CLOCK, k)), "",
     r"^the first frame is -3\d\.\d\d s from the asked time$"),
    ("seek", demo.judge_seek, "a first frame that is not a key frame",
     lambda log: edit_frames(log, lambda t, ts, k: (t, ts, 0), which=lambda n: n == 0), "",
     r"^the first frame is not a key frame$"),
    ("seek", demo.judge_seek, "two seconds lost", frame_gap, "", r"^a frame \+2\.\d{3} s after the one before$"),
    ("seek", demo.judge_seek, "decode errors", lambda log: log, DECODE_ERROR * 3,
     r"^3 decode or timestamp errors \(\[h264 @ 0x5581\] error while decoding MB 12 7"),
    ("pause", demo.judge_pause, "frames during the pause", frames_while_paused, "", r"^5 frames came while paused$"),
    ("pause", demo.judge_pause, "a resume from elsewhere", resumed_elsewhere, "",
     r"^the resumed play is \+\d\d\.\d\d s from where it paused$"),
    ("pause", demo.judge_pause, "no answer to the PAUSE", without_pause_answer, "",
     r"^no 200 answer to the PAUSE \("),
    ("pause", demo.judge_pause, "decode errors", lambda log: log, "[h264 @ 0x5581] concealing 40 DC errors\n",
     r"^1 decode or timestamp errors \(\[h264 @ 0x5581\] concealing 40"),
]

JUDGES = {"backward": demo.judge_backward, "seek": demo.judge_seek, "pause": demo.judge_pause}


def problems_of(judge, out, stderr, log):
    problems, errors, ok_text = judge(demo.TrickPlay.recorded(out, stderr, log))
    if errors:
        problems = problems + ["%d decode or timestamp errors (%s)" % (len(errors), "; ".join(errors[:2]))]
    return problems, ok_text


class Judges(unittest.TestCase):
    def test_good_runs_pass(self):
        for name, judge in JUDGES.items():
            with self.subTest(run=name):
                out, log = load(name)
                problems, ok_text = problems_of(judge, out, "", log)
                self.assertEqual(problems, [])
                self.assertTrue(ok_text())

    def test_each_bad_run_fails_with_its_problem(self):
        for name, judge, what, change, stderr, problem in BAD_RUNS:
            with self.subTest(run=name, what=what):
                out, log = load(name)
                problems, _ = problems_of(judge, out, stderr, change(log))
                for pattern in (problem,) if isinstance(problem, str) else problem:
                    self.assertTrue(any(re.search(pattern, p) for p in problems), (pattern, problems))

    def test_a_refused_play_fails(self):
        for name, judge in JUDGES.items():
            with self.subTest(run=name):
                out, log = load(name)
                problems, _ = problems_of(judge, "PLAY: RTSP/1.0 501 Not Implemented\n", "",
                                          [l for l in log if l.startswith("play ")])
                self.assertTrue(problems)

    def test_the_verdict_says_the_outcome(self):
        out, log = load("seek")
        problems, errors, ok_text = demo.judge_seek(demo.TrickPlay.recorded(out, DECODE_ERROR, log))
        self.assertEqual(demo.verdict("seek to 37 s", problems, errors, ok_text), 1)
        out, log = load("seek")
        self.assertEqual(demo.verdict("seek to 37 s", *demo.judge_seek(demo.TrickPlay.recorded(out, "", log))), 0)


if __name__ == "__main__":
    unittest.main()
