#!/usr/bin/env python3
"""The ryn tool end to end: every command's output and exit code, against
the IP terminal simulator (spmsim-ip) and the serial one (spmsim
--terminal, lwIP's PPP on a pseudo-terminal), with --json parsed by
Python's own json module.

Runs inside private mount and network namespaces (tests/run_private.sh):
the fixed ports, /tmp/RYNLog.txt and the home directory are private.
Environment: RYN_TOOL (the ryn binary), RYN_SPMSIM_IP, RYN_SPMSIM.
Arguments: unittest's, e.g. "IP" or "Serial" for one suite.
"""
import json
import os
import re
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

RYN = os.environ["RYN_TOOL"]
SPMSIM_IP = os.environ.get("RYN_SPMSIM_IP")
SPMSIM = os.environ.get("RYN_SPMSIM")
LOG = "/tmp/RYNLog.txt"

# Exit codes, as documented in docs/ryn.md.
OK, FAILED, USAGE, DECLINED, NOT_ACTIVATED, NO_TERMINAL, FILE = 0, 1, 2, 3, 4, 5, 6


class Tool(unittest.TestCase):
    """A private home for each test; helpers to run ryn and parse its JSON."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ryn-home-")
        self.env = dict(os.environ, RYN_HOME=self.home)
        self.env.pop("NO_COLOR", None)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
            p.reader.join(timeout=30)
            p.stdin.close()
            p.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def ryn(self, *args, code=None, timeout=120):
        r = subprocess.run([RYN, *args], env=self.env, capture_output=True, text=True, timeout=timeout)
        if code is not None:
            self.assertEqual(r.returncode, code, f"ryn {' '.join(args)}\nstdout: {r.stdout}\nstderr: {r.stderr}")
        return r

    def ryn_json(self, *args, code):
        r = self.ryn(*args, "--json", code=code)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 1, f"one JSON document expected: {r.stdout!r}")
        return json.loads(lines[0])

    def activation(self):
        with open(os.path.join(self.home, ".CalvorinKestova", "KestovaLinux.txt")) as f:
            return f.read()

    def spawn(self, argv, ready=None):
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, env=self.env)
        self.procs.append(p)
        # A reader thread: select() on a buffered pipe would miss lines already read ahead.
        p.lines = queue.Queue()
        p.seen = []
        p.reader = threading.Thread(target=lambda: [p.lines.put(line) for line in p.stdout], daemon=True)
        p.reader.start()
        if ready:
            self.assertTrue(self.wait_line(p, ready, 30), f"{argv[0]} did not print {ready!r}")
        return p

    @staticmethod
    def wait_line(proc, pattern, seconds):
        """The first line of proc's output from here on that matches; every line read is kept on proc.seen."""
        end = time.monotonic() + seconds
        while True:
            try:
                line = proc.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                return None
            proc.seen.append(line)
            if re.search(pattern, line):
                return line


@unittest.skipUnless(SPMSIM_IP, "needs spmsim-ip")
class IP(Tool):
    def simulator(self, *extra):
        return self.spawn([SPMSIM_IP, "--host", "127.0.0.1", "--retry-max", "500", *extra])

    def test_activate_writes_the_file_and_refuses_what_the_service_cannot_use(self):
        out = self.ryn_json("activate", "ip", "10.0.0.20", "--name", "lane 3", "--tls", code=OK)
        self.assertEqual(out["mode"], "ip")
        self.assertEqual(out["terminal"], {"name": "lane 3", "type": 3, "address": "10.0.0.20", "tls": True})
        self.assertEqual(self.activation(), "Type=3;AddrIP=10.0.0.20;Name=lane 3;UseSsl=1")
        r = self.ryn("activate", "ip", "10.0.0.21", code=OK)
        self.assertIn("10.0.0.21", r.stdout)
        self.assertEqual(self.activation(), "Type=3;AddrIP=10.0.0.21;Name=10.0.0.21;UseSsl=0")

        r = self.ryn("activate", "serial", "/dev/no-such-tty", code=OK)
        self.assertIn("does not exist", r.stderr)  # a warning: the terminal may be plugged in later
        self.assertEqual(self.activation(), "Name=/dev/no-such-tty;Type=0")

        for bad in (["ip", "300.1.1.1"], ["ip", "10.0.0.1;UseSsl=1"], ["serial", "ttyACM0"],
                    ["usb", "/dev/ttyACM0"], ["serial", "/dev/ttyACM0", "--tls"], ["ip", "10.0.0.1", "--name", "a;b"]):
            r = self.ryn("activate", *bad, code=USAGE)
            self.assertTrue(r.stderr.startswith("ryn: "), r.stderr)
        self.assertEqual(self.activation(), "Name=/dev/no-such-tty;Type=0", "a refused activation changes nothing")
        # A usage error under --json prints no JSON; a failure after parsing does.
        self.assertEqual(self.ryn("activate", "ip", "x", "--json", code=USAGE).stdout, "")

    def test_status_and_pay_need_an_activation(self):
        for args in (["status"], ["pay", "1.00"], ["info"]):
            out = self.ryn_json(*args, code=NOT_ACTIVATED)
            self.assertEqual(out["error"]["code"], "not-activated")
            self.assertFalse(out["activated"])
            self.assertTrue(out["activationFile"].startswith(self.home))

    def test_status_without_a_terminal_gives_a_hint(self):
        self.ryn("activate", "ip", "127.0.0.1", code=OK)
        out = self.ryn_json("status", "--wait", "1", code=NO_TERMINAL)
        self.assertFalse(out["connected"])
        self.assertEqual(out["error"]["code"], "no-terminal")
        self.assertIn("5188", out["hint"])
        out = self.ryn_json("pay", "1.00", "--wait", "1", code=NO_TERMINAL)
        self.assertIn("5188", out["hint"])
        self.assertNotIn("result", out)
        r = self.ryn("status", "--wait", "1", code=NO_TERMINAL)
        self.assertIn("Connected:   no, not within 1 s", r.stdout)
        self.assertIn("Hint:", r.stdout)

    def test_status_pay_and_log_against_the_terminal(self):
        self.ryn("activate", "ip", "127.0.0.1", "--name", "LANE 1", code=OK)
        self.simulator()
        out = self.ryn_json("status", code=OK)
        self.assertEqual((out["mode"], out["link"], out["connected"], out["hint"]), ("ip", "lan", True, None))
        self.assertEqual(out["addresses"], {"host": "127.0.0.1", "terminal": "127.0.0.1"})
        self.assertEqual(out["terminal"]["name"], "LANE 1")
        r = self.ryn("status", code=OK)
        for text in ("Mode:        terminal on the LAN", "Terminal:    127.0.0.1 (LANE 1)", "Connected:   yes"):
            self.assertIn(text, r.stdout)

        out = self.ryn_json("pay", "25.00", code=OK)
        self.assertEqual((out["result"], out["approved"], out["code"]), ("approved", True, "0000"))
        self.assertEqual((out["amount"], out["amountMinor"], out["currency"]), ("25.00", "000000002500", "978"))
        self.assertIn("AMOUNT 25.00 978", out["receipt"])
        self.assertIn("APPROVED", out["receipt"])
        self.assertEqual(out["receipts"], 1)

        r = self.ryn("pay", "250.13", "--currency", "826", code=DECLINED)  # ends in 13: declined
        self.assertRegex(r.stdout, r"^Payment DECLINED: 250\.13, currency 826, terminal \d+, code 0001")
        self.assertIn("  DECLINED", r.stdout)

        out = self.ryn_json("info", code=OK)
        self.assertEqual((out["serialNumber"], out["productNumber"], out["fullSerialNumber"]),
                         (1234567, 0x0A51, "SPMSIM-0001234567"))
        self.assertEqual(out["batteryPercent"], 87)
        self.assertRegex(out["clock"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")
        r = self.ryn("info", code=OK)
        self.assertIn("Serial number:   1234567 (SPMSIM-0001234567)", r.stdout)
        self.assertIn("Product:         0x0A51", r.stdout)
        self.assertIn("Battery:         87 %", r.stdout)

        for bad in (["pay", "25.001"], ["pay", "0"], ["pay", "-5"], ["pay", "5", "--currency", "EUR"],
                    ["pay", "5", "--wait", "soon"]):
            self.assertEqual(self.ryn(*bad, code=USAGE).stdout, "")

        # The trace of these runs, oldest first, as JSON lines and as text.
        r = self.ryn("log", "--json", code=OK)
        records = [json.loads(line) for line in r.stdout.splitlines()]
        levels = {rec["level"] for rec in records}
        self.assertTrue(levels <= {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "SEND", "RECEIVE", "BINARY",
                                   "UNKNOWN", None}, levels)
        messages = [rec.get("message", "") for rec in records]
        starts = [i for i, m in enumerate(messages) if m.startswith("startRynService")]
        self.assertGreaterEqual(len(starts), 6)  # status, pay and info twice each
        self.assertTrue(all(isinstance(rec.get("deltaMs", 0), int) for rec in records))
        self.assertEqual(len(self.ryn("log", "-n", "5", code=OK).stdout.splitlines()), 5)
        coloured = self.ryn("log", "--color=always", "-n", "50", code=OK).stdout
        self.assertIn("\x1b[32mINFO:    \x1b[0m", coloured)
        self.assertNotIn("\x1b", self.ryn("log", "-n", "50", code=OK).stdout, "no colour into a pipe")
        self.assertEqual(self.ryn("log", "--file", "/tmp/none", code=FILE).stdout, "")

    def test_log_follow_shows_records_as_they_are_written(self):
        self.ryn("activate", "ip", "127.0.0.1", code=OK)
        self.simulator()
        self.ryn("status", code=OK)  # the trace exists
        follower = self.spawn([RYN, "log", "--follow", "--json"])
        self.assertTrue(self.wait_line(follower, r"DllMain detached", 30), "the last records are shown first")
        self.ryn("pay", "7.00", code=OK)
        self.assertTrue(self.wait_line(follower, r'"message":"startRynService', 30))
        self.assertTrue(self.wait_line(follower, r'"message":"stopRynService', 30))
        for line in follower.seen:
            json.loads(line)
        follower.send_signal(signal.SIGINT)
        self.assertEqual(follower.wait(timeout=30), 0)

    def test_capture_needs_a_serial_terminal_and_a_file_of_its_own(self):
        self.ryn("capture", code=USAGE)
        self.ryn("capture", "x.pcap", "--seconds", "0", code=USAGE)
        self.ryn("activate", "ip", "127.0.0.1", code=OK)
        out = self.ryn_json("capture", os.path.join(self.home, "x.pcap"), code=FAILED)
        self.assertIn("on the LAN", out["error"]["message"])
        self.assertFalse(os.path.exists(os.path.join(self.home, "x.pcap")))
        # Any file but a capture is left as it is.
        self.ryn("activate", "serial", "/dev/ttyRYN-missing", code=OK)
        notes = os.path.join(self.home, "notes.txt")
        with open(notes, "w") as f:
            f.write("the customer's notes, not a capture")
        out = self.ryn_json("capture", notes, "--seconds", "1", code=FILE)
        self.assertEqual(out["error"]["code"], "file")
        self.assertIn("not a capture written by this library", out["error"]["message"])
        with open(notes) as f:
            self.assertEqual(f.read(), "the customer's notes, not a capture")

    def test_a_running_service_is_left_alone(self):
        self.ryn("activate", "ip", "127.0.0.1", code=OK)
        with socket.socket() as other:  # the service port of an application already running
            other.bind(("127.0.0.1", 5186))
            other.listen()
            for args in (["status"], ["pay", "1.00"]):
                out = self.ryn_json(*args, code=FAILED)
                self.assertIn("port 5186 is in use", out["error"]["message"])

    def test_tls_terminal(self):
        self.ryn("activate", "ip", "127.0.0.1", "--tls", code=OK)
        r = self.ryn("status", code=USAGE)
        self.assertIn("--tls-dir", r.stderr)
        tls = os.path.join(self.home, "tls")
        make_certificates(tls)
        self.simulator("--tls", "--ca", f"{tls}/ca.pem", "--cert", f"{tls}/terminal.pem", "--key",
                       f"{tls}/terminal.key")
        out = self.ryn_json("pay", "12.00", "--tls-dir", tls, code=OK)
        self.assertTrue(out["approved"])
        self.assertTrue(out["terminal"]["tls"])


@unittest.skipUnless(SPMSIM, "needs spmsim (lwIP's source)")
class Serial(Tool):
    def test_status_and_pay_over_ppp(self):
        link = os.path.join(self.home, "terminal")
        self.spawn([SPMSIM, "--link", link, "--terminal", "--no-stdin"], ready=r"^READY ")
        self.ryn("activate", "serial", link, code=OK)
        self.assertEqual(self.activation(), f"Name={link};Type=0")
        out = self.ryn_json("status", "--wait", "60", code=OK)
        self.assertEqual((out["mode"], out["link"], out["connected"]), ("serial", "up", True))
        self.assertEqual(out["addresses"], {"host": "1.1.1.1", "terminal": "1.1.1.2", "netmask": "255.255.255.252"})
        r = self.ryn("status", "--wait", "60", code=OK)
        self.assertIn("Link:        up (PPP)", r.stdout)
        self.assertIn("Addresses:   this computer 1.1.1.1, terminal 1.1.1.2", r.stdout)

        out = self.ryn_json("pay", "12.34", "--wait", "60", code=OK)
        self.assertTrue(out["approved"])
        self.assertIn("AMOUNT 12.34 978", out["receipt"])

    def test_capture_until_ctrl_c_then_appended_to(self):
        link = os.path.join(self.home, "terminal")
        self.spawn([SPMSIM, "--link", link, "--terminal", "--no-stdin", "--pap", "bredliwat:bredliwat"],
                   ready=r"^READY ")
        self.ryn("activate", "serial", link, code=OK)
        pcap = os.path.join(self.home, "link.pcap")
        # Ctrl-C is how a capture normally ends: exit code 0 and the summary.
        cap = subprocess.Popen([RYN, "capture", pcap], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
        self.procs_wait_for(lambda: os.path.exists(pcap) and os.path.getsize(pcap) > 24, 60)
        cap.send_signal(signal.SIGINT)
        stdout, stderr = cap.communicate(timeout=60)
        self.assertEqual(cap.returncode, 0, stderr)
        self.assertIn("Recording the link into " + pcap + " until Ctrl-C", stderr)
        self.assertIn("Capture:     " + pcap, stdout)
        self.assertRegex(stdout, r"Frames:      \d+ \(\d+ from the terminal, \d+ to it\)")
        self.assertIn("Read it:     tshark -r " + pcap, stdout)
        self.assertEqual(os.stat(pcap).st_mode & 0o777, 0o600)
        first = os.path.getsize(pcap)

        out = self.ryn_json("capture", pcap, "--seconds", "8", code=OK)
        self.assertTrue(out["linkUp"], out)
        self.assertIsNone(out["hint"])
        self.assertEqual(out["bytes"], os.path.getsize(pcap))
        self.assertGreater(out["bytes"], first)
        self.assertGreater(out["fromTerminal"], 0)
        self.assertGreater(out["toTerminal"], 0)
        self.assertEqual(out["frames"], out["fromTerminal"] + out["toTerminal"])
        if shutil.which("tshark"):
            r = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "frame.protocols", "-e", "pap.password"],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            rows = [line.split("\t") for line in r.stdout.splitlines()]
            self.assertGreater(len(rows), out["frames"], "both runs are in the file")
            self.assertTrue(any(p == "ppp:pap" and pw == "*********" for p, pw in rows), rows)
            self.assertFalse(any(pw == "bredliwat" for _, pw in rows))

    @staticmethod
    def procs_wait_for(condition, seconds):
        end = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > end:
                raise AssertionError("condition not met in time")
            time.sleep(0.05)

    def test_a_missing_device_is_named(self):
        self.ryn("activate", "serial", "/dev/ttyRYN-missing", code=OK)
        out = self.ryn_json("status", "--wait", "2", code=NO_TERMINAL)
        self.assertEqual(out["link"], "down")
        self.assertIn("/dev/ttyRYN-missing does not exist", out["hint"])


def make_certificates(d):
    """A CA, a host and a terminal certificate, and DH parameters, as scripts/demo.sh makes them."""
    os.makedirs(d)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=test-ca", "-keyout",
            "ca.key", "-out", "ca.pem")
    for n in ("host", "terminal"):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={n}", "-keyout", f"{n}.key", "-out", f"{n}.csr")
        openssl("x509", "-req", "-days", "1", "-in", f"{n}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{n}.pem")
    openssl("genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out", "dh.pem")


if __name__ == "__main__":
    unittest.main()
