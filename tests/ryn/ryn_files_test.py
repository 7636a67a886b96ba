#!/usr/bin/env python3
"""ryn push, pull and ls end to end against the IP terminal simulator's
file store (spmsim-ip --files DIR), and once over the serial link
(spmsim --terminal --files DIR, through the library's bridge): the bytes that arrive, the listing,
the exit codes and JSON of the failures, no partial file after a failed
download, and the progress bar on a terminal only.

Runs inside tests/run_private.sh like ryn_tool_test.py, whose fixture it
shares. Environment: RYN_TOOL, RYN_SPMSIM_IP, RYN_SPMSIM.
"""
import hashlib
import json
import os
import pty
import signal
import subprocess
import sys
import unittest

from ryn_tool_test import OK, USAGE, NO_TERMINAL, FILE, RYN, SPMSIM, SPMSIM_IP, Tool

TRANSFER, INTERRUPTED = 7, 130  # docs/ryn.md


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@unittest.skipUnless(SPMSIM_IP, "needs spmsim-ip")
class Files(Tool):
    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.home, "store")  # the terminal's files
        os.makedirs(os.path.join(self.store, "HOST"))
        self.local = os.path.join(self.home, "local")
        os.makedirs(self.local)
        self.ryn("activate", "ip", "127.0.0.1", code=OK)

    def simulator(self, files=True):
        extra = ["--files", self.store] if files else []
        return self.spawn([SPMSIM_IP, "--host", "127.0.0.1", "--retry-max", "500", *extra])

    def make(self, name, size):
        path = os.path.join(self.local, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def test_push_ls_and_pull_bring_back_the_same_bytes(self):
        self.simulator()
        big = self.make("firmware.bin", 300_000)  # several chunks
        out = self.ryn_json("push", big, "/HOST", code=OK)
        self.assertEqual((out["path"], out["bytes"], out["port"]), ("/HOST/firmware.bin", 300_000, 5190))
        self.assertEqual(sha256(os.path.join(self.store, "HOST", "firmware.bin")), sha256(big))
        small = self.make("a.txt", 1)
        r = self.ryn("push", small, "/HOST/", code=OK)
        self.assertEqual(r.stdout, f"Sent {small} (1 bytes) to /HOST/a.txt\n")
        self.assertNotIn("\r", r.stdout, "no progress bar into a pipe")

        out = self.ryn_json("ls", "/HOST", code=OK)
        entries = {e["name"]: e for e in out["entries"]}
        self.assertEqual(entries["firmware.bin"],
                         {"name": "firmware.bin", "path": "/HOST/firmware.bin", "directory": False, "size": 300_000})
        self.assertEqual(entries["a.txt"]["size"], 1)
        r = self.ryn("ls", "/", code=OK)
        self.assertIn("dir             -  HOST/\n", r.stdout)

        back = os.path.join(self.home, "back")
        os.makedirs(back)
        out = self.ryn_json("pull", "/HOST/firmware.bin", back, code=OK)
        self.assertEqual((out["file"], out["bytes"]), (os.path.join(back, "firmware.bin"), 300_000))
        self.assertEqual(sha256(os.path.join(back, "firmware.bin")), sha256(big))
        self.assertEqual(os.listdir(back), ["firmware.bin"])

    def test_refusals_have_their_exit_codes(self):
        empty = self.make("empty.bin", 0)
        cases = [  # (arguments, exit code, JSON error code or None for a usage error)
            (["push", os.path.join(self.local, "missing.bin"), "/HOST"], FILE, "file"),
            (["push", empty, "/HOST"], FILE, "file"),
            (["push", self.local, "/HOST"], FILE, "file"),  # a directory
            (["push", empty, "HOST"], USAGE, None),
            (["pull", "/HOST/x.bin", os.path.join(self.home, "nowhere")], FILE, "file"),
            (["pull", "/HOST/", self.local], USAGE, None),
            (["ls", "HOST"], USAGE, None),
            (["push", empty, "/HOST", "--port", "0"], USAGE, None),
        ]
        for args, code, word in cases:
            with self.subTest(args=args):
                r = self.ryn(*args, "--json", code=code)
                if word is None:
                    self.assertEqual(r.stdout, "")
                else:
                    self.assertEqual(json.loads(r.stdout)["error"]["code"], word)

        # Against the terminal: what it does not have.
        self.simulator()
        out = self.ryn_json("pull", "/HOST/none.bin", self.local, code=TRANSFER)
        self.assertEqual(out["error"]["code"], "transfer")
        self.assertIn("no file /HOST/none.bin", out["error"]["message"])
        out = self.ryn_json("ls", "/NOPE", code=TRANSFER)
        self.assertEqual(out["fileSharingError"], "INVALID_PARAMETER")
        self.assertEqual(sorted(os.listdir(self.local)), ["empty.bin"])

    def test_a_failed_transfer_leaves_no_partial_file(self):
        sim = self.simulator()
        original = self.make("log.bin", 200_000)
        self.ryn("push", original, "/HOST", code=OK)
        os.replace(original, os.path.join(self.local, "keep"))
        # An older file of the same name, which a failed download must not touch.
        with open(os.path.join(self.local, "log.bin"), "wb") as f:
            f.write(b"older")

        sim.stdin.write("files drop-after 100000\n")  # the terminal's connection resets mid-file
        sim.stdin.flush()
        out = self.ryn_json("pull", "/HOST/log.bin", self.local, code=TRANSFER)
        self.assertIn("unchanged", out["error"]["message"])
        self.assertEqual(sorted(os.listdir(self.local)), ["keep", "log.bin"])
        with open(os.path.join(self.local, "log.bin"), "rb") as f:
            self.assertEqual(f.read(), b"older")

        sim.stdin.write("files abort-after 50000\n")  # the terminal aborts an upload
        sim.stdin.flush()
        other = self.make("other.bin", 120_000)
        out = self.ryn_json("push", other, "/HOST", code=TRANSFER)
        self.assertEqual(out["fileSharingError"], "ABORTED")
        self.assertNotIn("other.bin", os.listdir(os.path.join(self.store, "HOST")))

    def test_ctrl_c_mid_download(self):
        sim = self.simulator()
        self.ryn("push", self.make("big.bin", 400_000), "/HOST", code=OK)
        into = os.path.join(self.home, "into")
        os.makedirs(into)
        sim.stdin.write("files stall-after 65536\n")  # the terminal pauses 5 s mid-file
        sim.stdin.flush()
        pull = self.spawn([RYN, "pull", "/HOST/big.bin", into, "--json"])
        self.assertTrue(self.wait_line(sim, r"^FILES STALL /HOST/big.bin", 60), sim.seen)
        pull.send_signal(signal.SIGINT)
        self.assertEqual(pull.wait(timeout=60), INTERRUPTED)
        pull.reader.join(timeout=30)
        lines = []
        while not pull.lines.empty():
            lines.append(pull.lines.get())
        out = json.loads(next(line for line in lines if line.startswith("{")))  # stderr comes on the same pipe
        self.assertEqual(out["error"]["code"], "interrupted")
        self.assertEqual(os.listdir(into), [], "no partial file")

    def test_a_terminal_without_file_sharing(self):
        self.simulator(files=False)
        out = self.ryn_json("ls", "/HOST", "--wait", "2", code=NO_TERMINAL)
        self.assertIn("file sharing session on port 5190", out["error"]["message"])

    def test_progress_bar_on_a_terminal(self):
        self.simulator()
        path = self.make("bar.bin", 150_000)
        controller, tty = pty.openpty()
        try:
            p = subprocess.run([RYN, "push", path, "/HOST"], env=self.env, stdout=tty, stderr=subprocess.PIPE,
                               timeout=120)
            os.close(tty)
            tty = -1
            shown = b""
            while True:
                try:
                    chunk = os.read(controller, 65536)
                except OSError:  # EIO: the writer is gone
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(controller)
            if tty >= 0:
                os.close(tty)
        self.assertEqual(p.returncode, OK, p.stderr)
        text = shown.decode()
        self.assertIn("\r  0% [", text)
        self.assertIn("\r100% [########", text)
        self.assertIn("146.5 KiB / 146.5 KiB", text)
        self.assertTrue(text.rstrip().endswith("to /HOST/bar.bin"), text)


@unittest.skipUnless(SPMSIM, "needs spmsim (lwIP's source)")
class SerialFiles(Tool):
    def test_push_and_pull_through_the_bridge(self):
        store = os.path.join(self.home, "store")
        os.makedirs(os.path.join(store, "HOST"))
        link = os.path.join(self.home, "line")
        self.spawn([SPMSIM, "--link", link, "--terminal", "--no-stdin", "--files", store], ready=r"^READY ")
        self.ryn("activate", "serial", link, code=OK)
        path = os.path.join(self.home, "up.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(70_000))
        out = self.ryn_json("push", path, "/HOST", "--wait", "60", code=OK)
        self.assertEqual(out["mode"], "serial")
        back = os.path.join(self.home, "back")
        os.makedirs(back)
        self.ryn("pull", "/HOST/up.bin", back, "--wait", "60", code=OK)
        self.assertEqual(sha256(os.path.join(back, "up.bin")), sha256(path))


if __name__ == "__main__":
    sys.exit(unittest.main())
