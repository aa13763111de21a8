#!/usr/bin/env python3
"""The device unplugged (nxsim, another process) while asiohost streams on the shared
simulated device: the driver releases and closes the device, then asks the host for a reset;
the host stops, disposes, releases and tries a new driver object, which finds no device.
Without --wait-for-device the tool says the device is gone and ends cleanly; with it, the
tool streams again once the device is plugged back in.

usage: removal_test.py ASIOHOST NXSIM
Every wait is bounded; the simulator's request log (NXKD_SIM_LOG) shows the driver's side."""
import os
import subprocess
import sys
import tempfile
import time

CONFIG = """[device 1]
sample_rate = 48000
inputs = 2
outputs = 2
bytes_per_sample = 4
buffer_size = 32 2048 256 32
loopback = 1
clock = realtime
"""
RELEASE, UNREGISTER, POSITION = "0x222124", "0x222154", "0x22213C"
BUDGET = os.environ.get("NX_HOST_DROPOUT_BUDGET", "10")

problems = []


def check(condition, what):
    print(("PASS: " if condition else "FAIL: ") + what)
    if not condition:
        problems.append(what)
    return condition


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


class Run:
    def __init__(self, asiohost, nxsim, work, name, extra):
        self.nxsim, self.work = nxsim, work
        self.config = os.path.join(work, name + ".sim")
        self.log = os.path.join(work, name + ".log")
        self.output = os.path.join(work, name + ".out")
        self.stop = os.path.join(work, name + ".stop")
        with open(self.config, "w") as f:
            f.write(CONFIG)
        self.env = dict(os.environ, NXKD_SIM=self.config, NXKD_SIM_LOG=self.log)
        self.out_file = open(self.output, "w")
        self.host = subprocess.Popen([asiohost, "--seconds", "60", "--until", self.stop, "--allow-dropouts", BUDGET]
                                     + extra, stdout=self.out_file, stderr=subprocess.STDOUT, env=self.env)

    def text(self):
        with open(self.output) as f:
            return f.read()

    def nx(self, *arguments):
        run = subprocess.run([self.nxsim, *arguments], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, env=self.env, timeout=30)
        return run.returncode, run.stdout

    def streaming(self):
        return "streaming in process %d" % self.host.pid in self.nx("show", "1")[1]

    def periods_after(self, seq):
        """Position requests the host made after seq: one per buffer switch."""
        return sum(1 for _, _, code, _ in self.host_requests(seq) if code == POSITION)

    def finish(self, seconds=30):
        try:
            status = self.host.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.host.kill()
            status = self.host.wait()
            problems.append("asiohost did not end within %d s" % seconds)
        self.out_file.close()
        return status

    def entries(self):
        """The complete lines of the request log so far, as (seq, device, pid, code, result)."""
        try:
            with open(self.log) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        result = []
        for line in text.split("\n")[:-1]:  # the last piece may still be being written
            seq, device, pid, code, _, _, verdict = line.split()
            result.append((int(seq), int(device), int(pid), code, verdict))
        return result

    def host_requests(self, after_seq):
        """The host's own log lines after after_seq, as (seq, device, code, result)."""
        return [(seq, device, code, verdict) for seq, device, pid, code, verdict in self.entries()
                if seq > after_seq and pid == self.host.pid]

    def last_seq(self):
        return max((entry[0] for entry in self.entries()), default=0)


def unplug(run, label):
    """Unplugs device 1 under the streaming host and checks what the driver sent after it."""
    if not check(wait_for(lambda: run.periods_after(0) >= 5, 30), label + ": the host streams on device 1"):
        return False
    seq = run.last_seq()
    check(run.nx("unplug", "1")[0] == 0, label + ": nxsim unplug 1")
    check(wait_for(lambda: "The device is gone" in run.text(), 30), label + ": the host says the device is gone")
    codes = [(code, result) for _, device, code, result in run.host_requests(seq) if device == 1]
    # Up to the removal the stream's position requests; then the release of the pending
    # mapping, the unregistration (which the removed device refuses) and the close, in that
    # order; after them only the new driver object's search, whose opens fail.
    released = codes.index((RELEASE, "ok")) if (RELEASE, "ok") in codes else len(codes)
    check(all(code == POSITION for code, _ in codes[:released]), label + ": before the release only streaming")
    after = [code for code, _ in codes[released:]]
    check(after[:3] == [RELEASE, UNREGISTER, "close"],
          label + ": the driver released, unregistered and closed the device: %s" % codes[released:released + 4])
    check(len(after) > 3 and all(code == "open" and result == "fail" for code, result in codes[released + 3:]),
          label + ": then the new driver object's opens of device 1 failed: %s" % codes[released + 3:released + 6])
    return True


def main():
    asiohost, nxsim = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="nx-host-removal.") as work:
        # Without --wait-for-device: the run ends with the device, cleanly.
        run = Run(asiohost, nxsim, work, "ends", [])
        if unplug(run, "ends"):
            status = run.finish()
            text = run.text()
            check(status == 0, "ends: exit status 0 (was %d)" % status)
            for expected in ["Stream 1: ", "ended by reset request",
                             "stop ASE_OK, disposeBuffers ASE_OK, last Release 0",
                             'it was disconnected while streaming (the driver says "Can not found a device. '
                             'Please connect the device.")',
                             "Streaming ended with the device.", "Result: PASS"]:
                check(expected in text, "ends: output holds %r" % expected)
            check("Stream 2:" not in text, "ends: no second stream")
            if problems:
                print(text)
        else:
            run.finish(1)

        # With --wait-for-device: plugged in again, the host streams on a new driver object.
        run = Run(asiohost, nxsim, work, "waits", ["--wait-for-device", "--loopback"])
        if unplug(run, "waits"):
            check(wait_for(lambda: "Waiting for the device to come back" in run.text(), 10),
                  "waits: the host waits for the device")
            check(run.nx("plug", "1")[0] == 0, "waits: nxsim plug 1")
            check(wait_for(lambda: "The device is back: streaming again." in run.text(), 30),
                  "waits: the host sees the device back")
            seq = run.last_seq()
            check(wait_for(lambda: run.periods_after(seq) >= 20, 30), "waits: the host streams again")
            open(run.stop, "w").close()
            status = run.finish()
            text = run.text()
            check(status == 0, "waits: exit status 0 (was %d)" % status)
            for expected in ["Stream 1: ", "ended by reset request", "Stream 2: ", "ended by until file",
                             "0 mismatched", "Result: PASS"]:
                check(expected in text, "waits: output holds %r" % expected)
            if problems:
                print(text)
        else:
            run.finish(1)
    print("%d problem(s)" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
