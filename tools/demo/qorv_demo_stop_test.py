#!/usr/bin/env python3
"""The demo's list of running stacks and its stop command.

- Starts and stops of several stacks at once (processes side by side) all
  keep the list readable and none of them fails on it.
- `stop` without --state stops the stack of the default folder only: a
  stack recorded from another folder (another clone's) goes on, and the
  user is told that none runs from the default folder.
"""
import importlib.util
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "qorv_demo.py")
ROOT = os.path.dirname(os.path.dirname(HERE))


def load_demo(runtime_dir):
    os.environ["XDG_RUNTIME_DIR"] = runtime_dir
    spec = importlib.util.spec_from_file_location("qorv_demo_under_test", SCRIPT)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def churn(runtime_dir, path, rounds, errors):
    demo = load_demo(runtime_dir)
    try:
        for _ in range(rounds):
            demo.record_running(path, True)
            demo.running_stacks()
            demo.record_running(path, False)
    except Exception as e:  # what a user would have seen as a traceback
        errors.put("%s: %r" % (path, e))


def fake_stack(folder, pid):
    """A state folder whose start process is `pid`."""
    os.makedirs(os.path.join(folder, "run"))
    with open("/proc/%d/stat" % pid) as f:
        started = f.read().rsplit(")", 1)[1].split()[19]
    with open(os.path.join(folder, "run", "demo.json"), "w") as f:
        json.dump({"pid": pid, "started": started}, f)


class RunningStacks(unittest.TestCase):
    def test_side_by_side_starts_and_stops_keep_the_list(self):
        with tempfile.TemporaryDirectory() as rt:
            errors = multiprocessing.Queue()
            procs = [multiprocessing.Process(target=churn, args=(rt, "/nowhere/stack%d" % i, 40, errors))
                     for i in range(8)]
            for p in procs:
                p.start()
            for p in procs:
                p.join(120)
                self.assertEqual(p.exitcode, 0)
            found = []
            while not errors.empty():
                found.append(errors.get())
            self.assertEqual(found, [])
            demo = load_demo(rt)
            self.assertEqual(demo.running_stacks(), [])
            # Nothing half-written is left beside the list.
            self.assertEqual(sorted(n for n in os.listdir(os.path.join(rt, "qorv-demo")) if n != "running.lock"),
                             ["running"])


class Stop(unittest.TestCase):
    def test_stop_without_state_leaves_other_folders_stacks_alone(self):
        default = os.path.join(ROOT, ".demo")
        with tempfile.TemporaryDirectory() as rt:
            demo = load_demo(rt)
            if demo.demo_pid(default):
                self.skipTest("a demo stack runs from %s" % default)
            with tempfile.TemporaryDirectory() as other:
                # The other stack's start process, not a child of this test
                # (init reaps it once it is stopped).
                pid = int(subprocess.run(["sh", "-c", "sleep 120 >/dev/null 2>&1 & echo $!"], capture_output=True,
                                         text=True, check=True).stdout)
                try:
                    fake_stack(os.path.join(other, "state"), pid)
                    demo.record_running(os.path.join(other, "state"), True)
                    env = dict(os.environ, XDG_RUNTIME_DIR=rt)
                    r = subprocess.run([sys.executable, SCRIPT, "stop"], capture_output=True, text=True, env=env,
                                       timeout=60)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("no stack runs from %s" % default, r.stdout + r.stderr)
                    self.assertTrue(demo.demo_pid(os.path.join(other, "state")), "the other folder's stack was stopped")
                    self.assertIn(os.path.join(other, "state"), demo.running_stacks())
                    # Named, it is stopped.
                    r = subprocess.run([sys.executable, SCRIPT, "stop", "--state", os.path.join(other, "state")],
                                       capture_output=True, text=True, env=env, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("stopped the stack of %s" % os.path.join(other, "state"), r.stdout + r.stderr)
                    self.assertIsNone(demo.demo_pid(os.path.join(other, "state")))
                finally:
                    try:
                        os.kill(pid, 9)
                    except OSError:
                        pass

if __name__ == "__main__":
    unittest.main()
