#!/usr/bin/python3
"""Soak run: the headless daemon against loopback servers that keep misbehaving.

One process serves the address lookup (HTTP) and the upload (FTP, pyftpdlib), and walks
through phases drawn from a fixed seed: the lookup answers one of a few addresses, fails
with 500, fails on the chosen service only, stalls or drops the connection; the FTP server
accepts, refuses the login, drops the connection on STOR, drops it part-way through the
data of a STOR or goes silent on it. The daemon runs with Interval=1 the whole time. Each
time the published name gets new content, the FTP server keeps a copy of it. At the end it
checks what both servers saw, every copy against the script for an address served, the
daemon's log, its memory and descriptors, its exit and its settings file, prints the
figures and exits 1 when a check failed.
"""
import argparse
import collections
import configparser
import http.server
import json
import logging
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.ioloop import RetryError
from pyftpdlib.servers import FTPServer

LOOKUP_MODES = [("answer", 6), ("fail", 1), ("fail-chosen", 1), ("stall", 1), ("drop", 1)]
FTP_MODES = [("ok", 5), ("refuse-login", 1), ("drop-stor", 1), ("silent-stor", 1),
             ("drop-mid-stor", 1)]
# Where "drop-mid-stor" breaks off, in turn: before any byte, after the first, half-way,
# one byte short of the end (the stored file then lacks only its last line end).
CUTS = ["at 0 bytes", "after 1 byte", "half-way", "1 byte short"]
# A phase shorter than this hardly gives the daemon a check; longer ones cost soak time.
PHASE_SECONDS = (4.0, 20.0)
# An address counts as "should be published" once the lookup answered it and the FTP
# server accepted for this long without a break: several checks at an interval of 1.
SETTLE_SECONDS = 8.0
# The end of a connection is seen by the server a little after the daemon closed it.
OVERLAP_SLACK = 0.25
RSS_BOUND_KIB = 512
# What the daemon is set to publish, and where.
REMOTE_DIR = "www"
REMOTE_FILE = "ip.js"
COMMENTS = True
SAMPLE_SECONDS = 2.0
WARMUP_SECONDS = 60.0

# The locale's short date ("16 Dec 2026" in C.UTF-8, "12/16/26" elsewhere), then the time
# except at midnight sharp.
TIMESTAMP = (r"(?:\d{1,2} [A-Za-z]{3} \d{4}|\d{1,4}[./-]\d{1,2}[./-]\d{1,4})"
             r"(?: \d{1,2}:\d{2}:\d{2}(?: ?[AP]M)?)?")
SUFFIXES = [
    r" :Connecting",
    r" :CWD .*",
    r" :PUT www/ip\.js   \((?P<put>[0-9.]+)\)",
    r"\+\+\+Error",
    r" :Reason: .+",
    r" :Disconnected",
    r": Update not required",
    r": Internet Connection Lost",
    r": Internet Connection Established",
    r": Check failed: .+",
    r": Lookup service \S+ failed, \S+ answered",
    r": Warning: [0-9.]+ is .+, which visitors cannot reach.*",
    r": Last uploaded IP is same as current",
    r": No Internet connection\.",
    r": No keyring available, the saved password is only obfuscated",
]
LOG_LINE = re.compile("^" + TIMESTAMP + "(?:" + "|".join(SUFFIXES) + ")$")
ADDRESS_IN_FILE = re.compile(rb"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})")
DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")


def script_sent(address, remote_file, comments):
    """The script as the daemon writes it, taken from the golden files the unit tests hold
    the program to, so that the two cannot drift apart."""
    name = "script_comments.js" if comments else "script_plain.js"
    with open(os.path.join(DATA_DIR, name), "rb") as f:
        text = f.read()
    swaps = [(b"203.0.113.7", address.encode())]
    if comments:
        swaps.append((b"[path/]index.js", b"[path/]" + remote_file.encode()))
    for old, new in swaps:
        if text.count(old) != 1:
            raise SystemExit("soak: %s no longer holds %r once: the expected scripts cannot "
                             "be made from it" % (name, old.decode()))
        text = text.replace(old, new)
    return text


def as_stored(sent):
    # The upload goes in TYPE A: pyftpdlib stores its CRLF as the system's line end.
    return sent.replace(b"\r\n", os.linesep.encode())


def describe(data, scripts):
    """What is wrong with a published copy, against the expected script it is nearest to."""
    if not data:
        return "it is empty"
    if b"http://:" in data:
        return "it holds no address (http://:)"
    def common(a, b):
        n = 0
        for x, y in zip(a, b):
            if x != y:
                break
            n += 1
        return n
    address, expected = max(scripts.items(), key=lambda kv: common(data, kv[1]),
                            default=("none", b""))
    at = common(data, expected)
    if at == len(data):
        return "%d bytes, the first %d of the %d of %s's script (truncated)" % (
            len(data), at, len(expected), address)
    return "%d bytes, differing from %s's script (%d bytes) at byte %d: %r instead of %r" % (
        len(data), address, len(expected), at, data[at:at + 24], expected[at:at + 24])


def weighted(rng, choices):
    total = sum(w for _, w in choices)
    pick = rng.uniform(0, total)
    for name, w in choices:
        pick -= w
        if pick <= 0:
            return name
    return choices[-1][0]


def make_phases(seed, seconds):
    """The schedule: (start, end, address, lookup mode, ftp mode), covering [0, seconds]."""
    rng = random.Random(seed)
    pool = ["192.0.2.%d" % rng.randint(1, 254), "198.51.100.%d" % rng.randint(1, 254),
            "203.0.113.%d" % rng.randint(1, 254)]
    phases = []
    t = 0.0
    address = pool[0]
    # The daemon's first check and the last stretch see working servers: the first
    # publishes the start address, the last one whatever was served before the end.
    final_stretch = SETTLE_SECONDS + 6.0
    while t < seconds - final_stretch:
        length = min(rng.uniform(*PHASE_SECONDS), seconds - final_stretch - t)
        if phases:
            lookup, ftp = weighted(rng, LOOKUP_MODES), weighted(rng, FTP_MODES)
            # An FTP fault only shows when there is something to upload: it always comes
            # with a new address. (The draw is made all the same, to keep the sequence.)
            if rng.random() < 0.35 or ftp != "ok":
                address = rng.choice([a for a in pool if a != address])
        else:
            lookup, ftp = "answer", "ok"
        phases.append((t, t + length, address, lookup, ftp))
        t += length
    phases.append((t, float(seconds), address, "answer", "ok"))
    return phases


class Soak:
    def __init__(self, args, workdir):
        self.args = args
        self.dir = workdir
        self.seconds = args.minutes * 60.0
        self.phases = make_phases(args.seed, self.seconds)
        self.lock = threading.Lock()
        self.t0 = None
        self.phase_index = 0
        self.phase_changed = threading.Condition(self.lock)
        self.open_connections = 0
        self.connections = []  # [kind, opened, closed]
        self.lookups = []  # (time, address answered or None)
        self.uploads = []  # (time, address in the file) each time the published name changed
        self.snapshots = []  # (time, how, bytes) of the published name at those moments
        self.unclean = []  # (time, session opened) a clean session left the temporary behind
        self.cuts = 0
        self.cut_sizes = []  # bytes of the temporary copy each cut left on the server
        self.samples = []  # (time, rss KiB, fds, quiet)
        self.silent = []  # FTP sessions held without an answer
        self.stopping = False
        self.stopped_at = None
        self.checks = 0
        self.abandoned = []  # when the daemon hung up before its answer
        self.seen = collections.Counter()  # what the servers did, for the figures

    # -- time and phases

    def now(self):
        return time.monotonic() - self.t0

    def phase(self):
        with self.lock:
            return self.phase_index, self.phases[self.phase_index]

    def advance_phases(self):
        while not self.stopping:
            elapsed = self.now()
            with self.lock:
                index = self.phase_index
                while index + 1 < len(self.phases) and self.phases[index + 1][0] <= elapsed:
                    index += 1
                if index != self.phase_index:
                    self.phase_index = index
                    self.phase_changed.notify_all()
            time.sleep(0.05)

    def count(self, what):
        with self.lock:
            self.seen[what] += 1

    # -- connection book-keeping, shared by both servers

    def opened(self, kind):
        with self.lock:
            self.open_connections += 1
            record = [kind, self.now(), None]
            self.connections.append(record)
            return record

    def closed(self, record):
        with self.lock:
            if record[2] is None:
                record[2] = self.now()
                self.open_connections -= 1

    # -- HTTP lookup server

    def http_server(self):
        soak = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def setup(self):
                self.record = soak.opened("http")
                super().setup()

            def finish(self):
                try:
                    super().finish()
                finally:
                    soak.closed(self.record)

            def do_GET(self):
                index, (_, _, address, mode, _) = soak.phase()
                chosen = self.path.startswith("/whatismyip")
                if chosen:
                    # Each check asks the chosen service first, the other only after a failure.
                    with soak.lock:
                        soak.checks += 1
                if mode == "stall":
                    # Hold the request until the phase is over, then hang up unanswered.
                    with soak.lock:
                        soak.phase_changed.wait_for(
                            lambda: soak.phase_index != index or soak.stopping, timeout=55)
                    self.close_connection = True
                    soak.lookups.append((soak.now(), None))
                    soak.count("lookup stalled")
                    return
                if mode == "drop":
                    self.close_connection = True
                    soak.lookups.append((soak.now(), None))
                    soak.count("lookup dropped")
                    return
                if mode == "fail" or (mode == "fail-chosen" and chosen):
                    self.reply(500, b"<html><body>Internal error</body></html>")
                    soak.lookups.append((soak.now(), None))
                    soak.count("lookup 500")
                    return
                if chosen:
                    body = ("<html><body>Your ip is %s </body></html>" % address).encode()
                else:
                    body = ("<html><body>Current IP Address: %s</body></html>" % address).encode()
                if not self.reply(200, body):
                    return
                soak.lookups.append((soak.now(), address))
                soak.count("lookup answered" if chosen else "lookup answered by the other")

            def reply(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                # No connection kept between checks: a quiet daemon then holds no socket,
                # which keeps its descriptor count comparable over the run.
                self.send_header("Connection", "close")
                self.close_connection = True
                try:
                    self.end_headers()
                    self.wfile.write(body)
                    return True
                except OSError:
                    # The daemon hung up first: it is told to stop, or gave up waiting.
                    soak.abandoned.append(soak.now())
                    return False

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        return server

    # -- FTP upload server

    def ftp_server(self, root):
        soak = self
        # pyftpdlib names files by the root joined with the client's path, the soak by the
        # real path: compare real paths.
        published = os.path.realpath(os.path.join(root, REMOTE_DIR, REMOTE_FILE))
        temporary = os.path.realpath(os.path.join(root, REMOTE_DIR, "." + REMOTE_FILE +
                                                  ".tolvane-part"))
        self.published_path, self.temporary_path = published, temporary

        def snapshot(how):
            with open(published, "rb") as f:
                data = f.read()
            found = ADDRESS_IN_FILE.search(data)
            t = soak.now()
            soak.snapshots.append((t, how, data))
            soak.uploads.append((t, found.group(1).decode() if found else "?"))

        class CuttingDTP(DTPHandler):
            """Takes a STOR's data up to the session's cut, then drops both connections."""

            def handle_read(self):
                cut = self.cmd_channel.cut_at if self.cmd_channel is not None else None
                if cut is None or not self.receive:
                    return DTPHandler.handle_read(self)
                # Read no further than the cut: the rest stays unread in the socket.
                want = cut - self.tot_bytes_received
                if want > 0:
                    try:
                        chunk = self.recv(want)
                    except RetryError:
                        return
                    except socket.error:
                        self.handle_error()
                        return
                    if not chunk:
                        # The file was shorter than the cut and came whole; recv() has
                        # already ended the transfer the usual way.
                        return
                    self.tot_bytes_received += len(chunk)
                    if self._data_wrapper is not None:
                        chunk = self._data_wrapper(chunk)
                    self.file_obj.write(chunk)
                    if self.tot_bytes_received < cut:
                        return
                self.cmd_channel.drop_mid_transfer()

            # The base class binds the old method to the name the loop calls.
            handle_read_event = handle_read

        class Handler(FTPHandler):
            dtp_handler = CuttingDTP

            def on_connect(self):
                self.record = soak.opened("ftp")
                self.cut_at = None
                self.cut_name = None
                # A fault of the soak's acted on this session.
                self.faulted = False

            def on_disconnect(self):
                soak.closed(self.record)

            def close(self):
                # A session that logged in and met no fault either published, which renames
                # the temporary copy away, or removed a copy an earlier failure left.
                if (not self._closed and self.authenticated and not self.faulted and
                        soak.stopped_at is None and os.path.exists(temporary)):
                    soak.unclean.append((soak.now(), self.record[1]))
                super().close()

            def pre_process_command(self, line, cmd, arg):
                _, (_, _, address, _, mode) = soak.phase()
                if mode == "refuse-login" and cmd == "PASS":
                    self.faulted = True
                    self.respond("530 Login refused by the soak server.")
                    soak.count("login refused")
                    return
                if mode == "drop-stor" and cmd == "STOR":
                    self.faulted = True
                    soak.count("STOR dropped")
                    self.close()
                    return
                if mode == "silent-stor" and cmd == "STOR":
                    self.faulted = True
                    soak.silent.append((soak.phase()[0], self))
                    soak.count("STOR unanswered")
                    return
                if mode == "drop-mid-stor" and cmd == "STOR":
                    # The cut is measured on the script for the address served now: the
                    # daemon uploads an older one only across a phase change.
                    size = len(script_sent(address, REMOTE_FILE, COMMENTS))
                    with soak.lock:
                        self.cut_name = CUTS[soak.cuts % len(CUTS)]
                        soak.cuts += 1
                    self.cut_at = {"at 0 bytes": 0, "after 1 byte": 1, "half-way": size // 2,
                                   "1 byte short": size - 1}[self.cut_name]
                super().pre_process_command(line, cmd, arg)

            def drop_mid_transfer(self):
                self.faulted = True
                self.cut_at = None
                soak.count("STOR cut " + self.cut_name)
                # No reply on the control connection: the server is gone, as when it dies
                # or the line breaks.
                if self.data_channel is not None:
                    self.data_channel.close()
                self.close()

            def on_file_received(self, file):
                if os.path.realpath(file) == published:
                    soak.count("STOR onto the published name")
                    snapshot("STOR")
                elif os.path.realpath(file) == temporary:
                    soak.count("temporary received whole")

            def on_incomplete_file_received(self, file):
                # Whatever a broken transfer left under the published name is what
                # visitors get from then on.
                if os.path.realpath(file) == published:
                    soak.count("STOR onto the published name, incomplete")
                    snapshot("incomplete STOR")
                elif os.path.realpath(file) == temporary:
                    soak.cut_sizes.append(os.path.getsize(temporary))

            def ftp_RNTO(self, path):
                renamed = super().ftp_RNTO(path)
                if renamed and os.path.realpath(renamed[1]) == published:
                    snapshot("RNTO from " + os.path.basename(renamed[0]))
                return renamed

            def ftp_DELE(self, path):
                removed = super().ftp_DELE(path)
                if removed and os.path.realpath(removed) == published:
                    soak.count("published name deleted")
                elif removed and os.path.realpath(removed) == temporary:
                    soak.count("temporary deleted")
                return removed

        authorizer = DummyAuthorizer()
        authorizer.add_user("user", "secret", root, perm="elradfmwMT")
        Handler.authorizer = authorizer
        Handler.banner = "Soak server ready."
        Handler.permit_foreign_addresses = False
        Handler.timeout = 300
        Handler.auth_failed_timeout = 0.1
        return FTPServer(("127.0.0.1", 0), Handler)

    def run_ftp(self, server):
        # pyftpdlib is single-threaded: the held sessions are let go from its own loop.
        while not self.stopping:
            server.ioloop.loop(0.1, blocking=False)
            index = self.phase()[0]
            for held in [h for h in self.silent if h[0] != index]:
                self.silent.remove(held)
                held[1].close()
        server.close_all()

    # -- the daemon's memory and descriptors

    def sample(self, pid):
        while not self.stopping and self.stopped_at is None:
            with self.lock:
                quiet_before = self.open_connections == 0
                count_before = len(self.connections)
            try:
                with open("/proc/%d/status" % pid) as f:
                    rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
                fds = len(os.listdir("/proc/%d/fd" % pid))
            except (OSError, AttributeError):
                return
            with self.lock:
                quiet = (quiet_before and self.open_connections == 0 and
                         count_before == len(self.connections))
            self.samples.append((self.now(), rss, fds, quiet))
            time.sleep(SAMPLE_SECONDS)

    # -- the run

    def settings_text(self, http_port, ftp_port):
        return "\r\n".join([
            "[System]",
            "Interval=1",
            "LastUploaded=",
            "CreateJS=1",
            "UseTemplate=0",
            "Comments=%d" % COMMENTS,
            "Router=1",
            "WhatismyIP=1",
            "DynDns=0",
            "LookupFallback=1",
            "WhatismyIPURL=http://127.0.0.1:%d/whatismyip" % http_port,
            "DynDnsURL=http://127.0.0.1:%d/dyndns" % http_port,
            "[Remote]",
            "Host=127.0.0.1:%d" % ftp_port,
            "Username=user",
            "Password=",
            "SavePass=0",
            "Directory=" + REMOTE_DIR,
            "File=" + REMOTE_FILE,
            "Passive=0",
        ]) + "\r\n"

    def wait(self, daemon):
        sampler = threading.Thread(target=self.sample, args=(daemon.pid,), daemon=True)
        sampler.start()
        while self.now() < self.seconds:
            if daemon.poll() is not None:
                return daemon.returncode
            time.sleep(0.2)
        return None

    def run(self):
        root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(root, REMOTE_DIR))
        http_server = self.http_server()
        ftp_server = self.ftp_server(root)
        settings_path = os.path.join(self.dir, "soak.ini")
        with open(settings_path, "w", newline="") as f:
            f.write(self.settings_text(http_server.server_address[1],
                                       ftp_server.socket.getsockname()[1]))
        self.settings_written = configparser.ConfigParser(interpolation=None)
        self.settings_written.optionxform = str
        self.settings_written.read(settings_path)
        password_path = os.path.join(self.dir, "password")
        fd = os.open(password_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, b"secret\n")
        os.close(fd)

        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        # No keyring: a session bus that is not there answers at once.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.dir, "no-bus")
        env["XDG_CACHE_HOME"] = os.path.join(self.dir, "cache")
        env["LC_ALL"] = "C.UTF-8"
        env["LANG"] = "C.UTF-8"

        self.t0 = time.monotonic()
        threads = [threading.Thread(target=http_server.serve_forever, args=(0.1,), daemon=True),
                   threading.Thread(target=self.run_ftp, args=(ftp_server,), daemon=True),
                   threading.Thread(target=self.advance_phases, daemon=True)]
        for t in threads:
            t.start()
        log_path = os.path.join(self.dir, "daemon.log")
        with open(log_path, "wb") as log, open(os.path.join(self.dir, "daemon.err"), "wb") as err:
            daemon = subprocess.Popen([self.args.tolvane, "--headless", "--settings", settings_path,
                                       "--password-file", password_path],
                                      stdout=log, stderr=err, env=env)
            try:
                early_exit = self.wait(daemon)
            except BaseException:
                daemon.kill()
                daemon.wait()
                raise
            self.stopped_at = self.now()
            self.open_at_stop = self.open_connections
            stop_started = time.monotonic()
            exit_code = early_exit
            if early_exit is None:
                daemon.send_signal(signal.SIGTERM)
                try:
                    exit_code = daemon.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    daemon.kill()
                    daemon.wait()
                    exit_code = "killed after 10 s"
            self.stop_seconds = time.monotonic() - stop_started
        self.stopping = True
        with self.lock:
            self.phase_changed.notify_all()
        http_server.shutdown()
        threads[1].join(5)
        with open(log_path, "rb") as f:
            self.log_lines = f.read().decode("utf-8", "replace").splitlines()
        with open(os.path.join(self.dir, "daemon.err"), "rb") as f:
            self.err_text = f.read().decode("utf-8", "replace")
        with open(os.path.join(self.dir, "record.json"), "w") as f:
            json.dump({"phases": self.phases, "connections": self.connections,
                       "lookups": self.lookups, "uploads": self.uploads,
                       "snapshots": [(t, how, data.decode("latin-1"))
                                     for t, how, data in self.snapshots],
                       "samples": self.samples}, f)
        return self.check(early_exit, exit_code, settings_path)

    # -- the checks

    def served_at(self, t):
        for start, end, address, lookup, ftp in self.phases:
            if start <= t < end:
                return address, lookup, ftp
        return self.phases[-1][2:]

    def remote_files(self):
        www = os.path.dirname(self.published_path)
        found = {}
        for name in os.listdir(www):
            with open(os.path.join(www, name), "rb") as f:
                found[name] = f.read()
        return found

    def check(self, early_exit, exit_code, settings_path):
        failures = []

        def fail(text):
            failures.append(text)

        if early_exit is not None:
            fail("the daemon ended by itself after %.0f s with %s" % (self.stopped_at, early_exit))
        if exit_code != 0:
            fail("the daemon's exit on SIGTERM: %s (0 expected)" % exit_code)
        elif self.stop_seconds > 5:
            fail("the daemon took %.1f s to stop on SIGTERM" % self.stop_seconds)

        # No check overlapped another: the daemon never had two connections open at once.
        spans = sorted((c[1], c[2] if c[2] is not None else self.stopped_at, c[0])
                       for c in self.connections)
        overlaps = 0
        last_end, last_kind = -1.0, None
        for start, end, kind in spans:
            if start < last_end - OVERLAP_SLACK:
                overlaps += 1
                if overlaps <= 5:
                    fail("a %s connection at %.2f s opened while a %s one was open until %.2f s"
                         % (kind, start, last_kind, last_end))
            if end > last_end:
                last_end, last_kind = end, kind

        # Every upload carries the address the lookup answered last before it.
        answered = [(t, a) for t, a in self.lookups if a]
        for t, address in self.uploads:
            before = [a for lt, a in answered if lt <= t]
            if not before or before[-1] != address:
                fail("the upload at %.1f s carried %s, the lookup had last answered %s"
                     % (t, address, before[-1] if before else "nothing"))
        # No address published twice in a row.
        for (t1, a1), (t2, a2) in zip(self.uploads, self.uploads[1:]):
            if a1 == a2:
                fail("%s was published at %.1f s and again at %.1f s" % (a1, t1, t2))
        # Every change that had time to settle was published, once.
        epochs = []  # [start, end, address, longest working stretch]
        for start, end, address, lookup, ftp in self.phases:
            if not epochs or epochs[-1][2] != address:
                epochs.append([start, end, address, 0.0, 0.0])
            epoch = epochs[-1]
            epoch[1] = end
            if lookup == "answer" and ftp == "ok":
                epoch[4] += end - start
                epoch[3] = max(epoch[3], epoch[4])
            else:
                epoch[4] = 0.0
        published = None
        missed = 0
        for start, end, address, settled, _ in epochs:
            inside = [a for t, a in self.uploads if start <= t < end + 2.0 and a == address]
            if len(inside) > 1:
                fail("%s was published %d times between %.0f s and %.0f s"
                     % (address, len(inside), start, end))
            if inside:
                published = address
            elif settled >= SETTLE_SECONDS and address != published:
                missed += 1
                fail("%s was served with working servers for %.0f s between %.0f s and %.0f s "
                     "but never published" % (address, settled, start, end))
        final = self.phases[-1][2]
        if not self.uploads or self.uploads[-1][1] != final:
            fail("the last upload was %s, the last address served %s"
                 % (self.uploads[-1][1] if self.uploads else "none", final))

        # Every content the published name took was a whole script for an address served,
        # as the daemon writes it with these settings.
        remote_file = self.settings_written.get("Remote", "File")
        comments = self.settings_written.get("System", "Comments") == "1"
        served = sorted({a for _, a in self.lookups if a})
        scripts = {a: as_stored(script_sent(a, remote_file, comments)) for a in served}
        bad_snapshots = 0
        for n, (t, how, data) in enumerate(self.snapshots, 1):
            if data in scripts.values():
                continue
            bad_snapshots += 1
            fail("www/%s as published at %.1f s (copy %d, by %s) is no whole script for an "
                 "address served: %s" % (remote_file, t, n, how, describe(data, scripts)))
        # What is left under the published name is the last copy, nothing changed it since.
        # A temporary copy may stay only where no clean session came after it (see unclean).
        left = self.remote_files()
        published = left.pop(remote_file, None)
        if published is None:
            fail("no www/%s on the server at the end" % remote_file)
        elif published != scripts.get(final):
            fail("www/%s at the end is no whole script for %s, the last address served: %s"
                 % (remote_file, final, describe(published, {final: scripts.get(final, b"")})))
        self.leftover = left.pop(os.path.basename(self.temporary_path), None) is not None
        if left:
            fail("files in www/ beside %s at the end: %s" % (remote_file, ", ".join(sorted(left))))
        for t, opened in self.unclean[:5]:
            fail("the FTP session from %.1f s to %.1f s logged in, met no fault and left %s"
                 % (opened, t, os.path.basename(self.temporary_path)))
        if len(self.unclean) > 5:
            fail("... and %d more sessions left the temporary copy" % (len(self.unclean) - 5))

        # The log holds only the lines the daemon documents, and says PUT once per upload.
        puts = []
        for line in self.log_lines:
            m = LOG_LINE.match(line)
            if not m:
                fail("a log line outside the documented set: %r" % line)
            elif m.group("put"):
                puts.append(m.group("put"))
        if puts != [a for _, a in self.uploads]:
            fail("the log's PUT lines %s differ from the uploads received %s"
                 % (puts[-5:], [a for _, a in self.uploads][-5:]))
        if self.err_text.strip():
            fail("the daemon wrote to standard error: %r" % self.err_text.strip()[:300])

        # The settings file is whole and keeps the last published address.
        settings = configparser.ConfigParser(interpolation=None)
        settings.optionxform = str
        try:
            settings.read(settings_path)
            for section in self.settings_written.sections():
                for key, value in self.settings_written.items(section):
                    if key == "LastUploaded":
                        continue
                    if settings.get(section, key, fallback=None) != value:
                        fail("the settings file lost or changed %s/%s" % (section, key))
            if settings.get("System", "LastUploaded", fallback=None) != final:
                fail("LastUploaded is %r, the last published address %s"
                     % (settings.get("System", "LastUploaded", fallback=None), final))
        except configparser.Error as e:
            fail("the settings file does not parse: %s" % e)
        # Saving it left no temporary file beside it, and the output file is gone.
        expected = {"soak.ini", "password", "daemon.log", "daemon.err", "record.json", "root",
                    "cache"}
        extra = sorted(set(os.listdir(self.dir)) - expected)
        if extra:
            fail("files left beside the settings file: %s" % ", ".join(extra))
        left = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(self.dir, "cache"))
                for f in files]
        if left:
            fail("files left in the cache folder: %s" % ", ".join(left))

        # Memory and descriptors flat after the first minute.
        warm = [s for s in self.samples if s[0] <= WARMUP_SECONDS]
        later = [s for s in self.samples if s[0] > WARMUP_SECONDS]
        figures = {}
        if warm and later:
            at_minute = warm[-1]
            rss_base = max(s[1] for s in warm)
            rss_peak = max(s[1] for s in later)
            if rss_peak - rss_base > RSS_BOUND_KIB:
                fail("resident memory grew from %d KiB (first minute's peak) to %d KiB"
                     % (rss_base, rss_peak))
            quiet_warm = [s[2] for s in warm if s[3]]
            quiet_later = [s[2] for s in later if s[3]]
            # A socket the daemon has just opened, before the server has taken it, shows in a
            # sample or, on a busy machine where the server falls behind, in a few; a leaked
            # descriptor stays to the end. The last two quiet samples above the first
            # minute's peak are a leak.
            if len(quiet_later) >= 2 and quiet_warm and min(quiet_later[-2:]) > max(quiet_warm):
                fail("open descriptors with no connection grew from %d to %d"
                     % (max(quiet_warm), min(quiet_later[-2:])))
            if not quiet_warm or not quiet_later:
                fail("no quiet moment to count descriptors in (first minute: %d, later: %d)"
                     % (len(quiet_warm), len(quiet_later)))
            figures = {"start": self.samples[0], "minute": at_minute, "end": self.samples[-1],
                       "rss_base": rss_base, "rss_peak": rss_peak,
                       "fd_quiet": (max(quiet_warm, default=-1), max(quiet_later, default=-1))}
        else:
            fail("too few memory samples (%d) for a run of %.0f s"
                 % (len(self.samples), self.stopped_at))

        self.report(figures, epochs, missed, overlaps, bad_snapshots, failures)
        return 1 if failures else 0

    def report(self, figures, epochs, missed, overlaps, bad_snapshots, failures):
        counts = {}
        for _, _, _, lookup, ftp in self.phases:
            counts[lookup] = counts.get(lookup, 0) + 1
            counts["ftp " + ftp] = counts.get("ftp " + ftp, 0) + 1
        checks = self.checks
        print("soak: seed %d, %.1f minutes, %d phases (%s)"
              % (self.args.seed, self.stopped_at / 60, len(self.phases),
                 ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
        print("soak: the servers did: %s" % ", ".join(
            "%s %d" % kv for kv in sorted(self.seen.items())))
        print("soak: %d checks, %d lookup requests, %d FTP sessions, %d uploads, %d address changes, "
              "%d log lines, %d overlapping connections"
              % (checks, sum(1 for c in self.connections if c[0] == "http"),
                 sum(1 for c in self.connections if c[0] == "ftp"), len(self.uploads),
                 len(epochs) - 1, len(self.log_lines), overlaps))
        print("soak: published in order: %s" % " ".join(a for _, a in self.uploads))
        hows = collections.Counter(how for _, how, _ in self.snapshots)
        print("soak: %d copies of the published name kept (%s), %d of them bad; "
              "%d uploads cut mid-transfer (leaving %s bytes); temporary copy left at the end: %s"
              % (len(self.snapshots), ", ".join("%s %d" % kv for kv in sorted(hows.items())),
                 bad_snapshots, sum(n for what, n in self.seen.items()
                                    if what.startswith("STOR cut ")),
                 "%d to %d" % (min(self.cut_sizes), max(self.cut_sizes)) if self.cut_sizes
                 else "no",
                 "no" if not self.leftover else
                 "yes, left by a failure no clean session came after" if not self.unclean
                 else "yes"))
        if figures:
            for name in ("start", "minute", "end"):
                t, rss, fds, quiet = figures[name]
                print("soak: %-6s at %6.0f s: RSS %6d KiB, %3d open descriptors%s"
                      % (name, t, rss, fds, "" if quiet else " (a connection open)"))
            print("soak: RSS first minute's peak %d KiB, later peak %d KiB (bound +%d KiB); "
                  "descriptors with no connection open: first minute %d, later at most %d"
                  % (figures["rss_base"], figures["rss_peak"], RSS_BOUND_KIB,
                     figures["fd_quiet"][0], figures["fd_quiet"][1]))
        if self.abandoned:
            print("soak: the daemon hung up before the lookup's answer at %s s"
                  % ", ".join("%.1f" % t for t in self.abandoned))
        print("soak: SIGTERM to exit: %.2f s" % self.stop_seconds)
        for text in failures[:30]:
            print("soak: FAILED: " + text)
        if len(failures) > 30:
            print("soak: ... and %d more failures" % (len(failures) - 30))
        print("soak: %s" % ("FAILED" if failures else "passed"))


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tolvane", required=True, help="the built program")
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="keep the run's files (log, settings) in this folder")
    args = parser.parse_args()
    # pyftpdlib's line per session would drown the figures.
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING)
    # A SIGTERM to the soak ends it like Ctrl+C: the daemon is killed, the files removed.
    signal.signal(signal.SIGTERM, interrupted)
    workdir = tempfile.mkdtemp(prefix="tolvane-soak-")
    try:
        status = Soak(args, workdir).run()
    finally:
        if args.keep:
            shutil.copytree(workdir, args.keep, dirs_exist_ok=True)
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
