#!/usr/bin/env python3
"""Soak and fault harness for sentryd.

Runs the real server for a set time under a random mix of CONNECT, BIND and UDP ASSOCIATE
clients while injecting faults, then checks that nothing was lost:

  destinations  echo (the normal case), reset mid-transfer, half-close (banner, then the end
                of its stream, still reading), answer after the client's end of stream,
                stall, vanish mid-transfer, refuse (no listener), and one the policy denies
  clients       version 5, version 4a (a name after the user id), half-closing ones, UDP
                associations naming their port and RFC 1928 ones asking for 0.0.0.0:0
  hostile       clients sending one byte a second, never finishing the negotiation,
                flooding garbage, all from a second loopback address (127.0.0.2), whose
                share of the slots ("Negotiating Per Host") they fill while the ordinary
                clients (127.0.0.1) are served
  monitor       a traffic monitor that reads, then stops accepting, then is absent
  accounting    on a small tmpfs that is filled up for a while (root only; skipped otherwise)
  reconfigure   SIGHUP every second with a policy file flipping between two versions
  limits        a low RLIMIT_NOFILE on every other server start (not for a server with the
                UBSan runtime, which needs free descriptors itself), a small slot table
  restarts      SIGKILL and start again at intervals

At the end: the server never died on its own; after the load, the last server's descriptor
and thread counts are back at their idle values and its memory near idle; every relayed
byte arrived intact (SHA-256 per connection and direction, checked at both ends); every
connection that finished while no fault window was open has its accounting record with the
byte counts the client saw; a failed accounting write was logged once per failure run; no
client ever reached the denied destination.

  soak.py --build BUILD-DIR [--seconds N] [--report FILE] [--keep]

Exit status 0 when every check held, 1 otherwise, 77 when the harness cannot run here.
Everything the harness starts is its own child and is stopped by its pid at the end.
"""

import argparse
import ctypes
import hashlib
import json
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SERVER_KEY = "Software\\Quorvane\\Socks5\\Server"
MONITOR_KEY = "Software\\Quorvane\\Socks5\\Traffic Monitor"
COMMON_KEY = "Software\\Quorvane\\Socks5\\Common"
SKIP = 77


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


# ---- small socket helpers ----------------------------------------------------------------


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return bytes(out)


def recv_all(s, limit=1 << 26):
    out = bytearray()
    while len(out) < limit:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    return bytes(out)


def listener(kind=socket.SOCK_STREAM, port=0):
    s = socket.socket(socket.AF_INET, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    if kind == socket.SOCK_STREAM:
        s.listen(256)
    return s


def free_port():
    s = listener()
    port = s.getsockname()[1]
    s.close()
    return port


def server_port():
    """A free port below the ephemeral range: while the server is down between a kill and its
    restart, a client's own socket must not take its port."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError):
        pass
    for _ in range(200):
        port = random.randrange(max(1024, low - 12000), low)
        try:
            listener(port=port).close()
            return port
        except OSError:
            continue
    return free_port()


def payload(n, rng):
    return rng.randbytes(n)


def quietly(fn, *args):
    """For helper threads: a failed send shows in what the other side receives."""
    try:
        fn(*args)
    except OSError:
        pass


# ---- shared record of everything that happened --------------------------------------------


class Record:
    """What one client saw. outcome: ok, refused (the server answered with an error or closed
    before its reply), fault (an injected fault ended it as expected), interrupted (a server
    kill or a full file system window overlapped it), error (something the harness cannot
    explain)."""

    __slots__ = ("kind", "dest", "client_port", "dest_port", "sent", "received", "outcome",
                 "detail", "start", "end", "generation", "corrupt", "granted")

    def __init__(self, kind, dest):
        self.kind, self.dest = kind, dest
        self.client_port = self.dest_port = 0
        self.sent = self.received = 0
        self.outcome, self.detail = "error", ""
        self.start, self.end = time.monotonic(), 0.0
        self.generation = 0
        self.corrupt = False
        self.granted = False  # the server answered the request with success


class Journal:
    def __init__(self):
        self.lock = threading.Lock()
        self.records = []
        self.windows = []  # (start, end) monotonic: kills and full file system periods
        self.dest_digests = {}  # token -> (sha256 of what the destination received, length)
        self.denied_reached = 0
        self.udp_sent = self.udp_back = self.udp_corrupt = self.udp_foreign = 0
        self.banners = 0  # half-closing destinations whose whole banner arrived

    def add(self, r):
        r.end = time.monotonic()
        with self.lock:
            self.records.append(r)

    def window(self, start, end):
        with self.lock:
            self.windows.append((start, end))

    def overlaps(self, r, margin=2.0):
        with self.lock:
            return any(r.start - margin <= e and s <= r.end + margin for s, e in self.windows)


# ---- destinations --------------------------------------------------------------------------

BANNER = random.Random(7).randbytes(8192)


class Destinations:
    """Loopback servers the clients reach through the proxy. Every stream destination reads a
    16-byte token first, so that what it received can be matched to the client."""

    def __init__(self, journal, stop):
        self.journal, self.stop = journal, stop
        self.sockets = {}
        self.threads = []
        for name in ("echo", "answer", "reset", "halfclose", "stall", "vanish", "denied",
                     "upstream"):
            s = listener()
            self.sockets[name] = s
            self._serve(s, getattr(self, "_" + name))
        # The destination behind the upstream: an echo on a port of its own, so that a proxy
        # line can send its port, and only its port, through the upstream.
        s = listener()
        self.sockets["chained"] = s
        self._serve(s, self._echo)
        self.upstream_modes = {}
        self.udp = listener(socket.SOCK_DGRAM)
        t = threading.Thread(target=self._udp_echo, daemon=True)
        t.start()
        self.threads.append(t)
        self.refused_port = free_port()  # nobody listens there

    def port(self, name):
        if name == "udp":
            return self.udp.getsockname()[1]
        if name == "refused":
            return self.refused_port
        return self.sockets[name].getsockname()[1]

    def _serve(self, s, handler):
        def loop():
            s.settimeout(0.5)
            while not self.stop.is_set():
                try:
                    c, _ = s.accept()
                except (socket.timeout, OSError):
                    continue
                c.settimeout(60)
                threading.Thread(target=self._guard, args=(handler, c), daemon=True).start()

        t = threading.Thread(target=loop, daemon=True)
        t.start()
        self.threads.append(t)

    def _guard(self, handler, c):
        try:
            handler(c)
        except (OSError, EOFError):
            pass
        finally:
            c.close()

    def _note(self, token, data):
        with self.journal.lock:
            self.journal.dest_digests[token] = (hashlib.sha256(data).hexdigest(), len(data))

    def _echo(self, c):
        token = recv_exact(c, 16)
        got = bytearray(token)
        c.sendall(token)
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
            c.sendall(chunk)
        self._note(token, bytes(got))
        c.shutdown(socket.SHUT_WR)

    def _answer(self, c):
        # For clients that end their sending side first: takes everything to the end of the
        # stream, then sends it all back and ends its own.
        got = recv_all(c)
        self._note(got[:16], got)
        c.sendall(got)
        c.shutdown(socket.SHUT_WR)

    def _reset(self, c):
        recv_exact(c, 16)
        data = c.recv(4096)
        c.sendall(data)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def _halfclose(self, c):
        # Sends the banner and ends its sending side at once, still reading: the client must
        # get the whole banner, and everything it sends after the end must still arrive here.
        c.sendall(BANNER)
        c.shutdown(socket.SHUT_WR)
        got = recv_all(c)
        self._note(got[:16], got)

    def _stall(self, c):
        end = time.monotonic() + 30
        while time.monotonic() < end and not self.stop.is_set():
            try:
                c.settimeout(0.5)
                if c.recv(1, socket.MSG_PEEK) == b"":
                    return
                time.sleep(0.5)  # never reads
            except socket.timeout:
                continue

    def _vanish(self, c):
        recv_exact(c, 16)
        c.recv(1024)
        # Closing with unread data makes the kernel reset the connection.

    def _upstream(self, c):
        """A version-5 upstream server. Most connections it serves; the others it resets,
        stalls, drops after the method choice, or answers with garbage."""
        mode = random.choice(["serve"] * 6 + ["reset", "stall", "vanish", "garbage"])
        with self.journal.lock:
            self.upstream_modes[mode] = self.upstream_modes.get(mode, 0) + 1
        head = recv_exact(c, 2)
        recv_exact(c, head[1])
        c.sendall(b"\x05\x00")
        if mode == "vanish":
            return
        req = recv_exact(c, 4)
        if req[3] == 1:
            host = socket.inet_ntoa(recv_exact(c, 4))
        elif req[3] == 3:
            host = recv_exact(c, recv_exact(c, 1)[0]).decode("latin-1")
        else:
            return
        port = struct.unpack(">H", recv_exact(c, 2))[0]
        if mode == "reset":
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if mode == "stall":
            self._stall(c)
            return
        if mode == "garbage":
            c.sendall(random.randbytes(random.randrange(1, 64)))
            return
        try:
            d = socket.create_connection((host, port), timeout=30)
        except OSError:
            c.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        with d:
            a = d.getsockname()
            c.sendall(b"\x05\x00\x00\x01" + socket.inet_aton(a[0]) + struct.pack(">H", a[1]))

            def pump(src, dst):
                try:
                    while True:
                        chunk = src.recv(65536)
                        if not chunk:
                            break
                        dst.sendall(chunk)
                except OSError:
                    pass
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

            t = threading.Thread(target=pump, args=(d, c), daemon=True)
            t.start()
            pump(c, d)
            t.join(60)

    def _denied(self, c):
        with self.journal.lock:
            self.journal.denied_reached += 1

    def _udp_echo(self):
        self.udp.settimeout(0.5)
        while not self.stop.is_set():
            try:
                data, peer = self.udp.recvfrom(65536)
                self.udp.sendto(data, peer)
            except (socket.timeout, OSError):
                continue


# ---- SOCKS 5 client ------------------------------------------------------------------------


class Refused(Exception):
    pass


HOSTILE_HOST = "127.0.0.2"


def socks_connect(port, timeout=20, source=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    return s


def negotiate(s):
    s.sendall(b"\x05\x01\x00")
    reply = recv_exact(s, 2)
    if reply != b"\x05\x00":
        raise Refused("method reply %r" % reply)


def request(s, command, port, host="127.0.0.1"):
    s.sendall(b"\x05" + bytes([command]) + b"\x00\x01" + socket.inet_aton(host) +
              struct.pack(">H", port))
    return read_reply(s)


def read_reply(s):
    head = recv_exact(s, 4)
    if head[0] != 5:
        raise Refused("reply version %d" % head[0])
    if head[3] == 1:
        rest = recv_exact(s, 6)
        host, port = socket.inet_ntoa(rest[:4]), struct.unpack(">H", rest[4:])[0]
    elif head[3] == 3:
        n = recv_exact(s, 1)[0]
        rest = recv_exact(s, n + 2)
        host, port = rest[:n].decode("latin-1"), struct.unpack(">H", rest[n:])[0]
    else:
        raise Refused("reply address type %d" % head[3])
    if head[1] != 0:
        raise Refused("reply code %d" % head[1])
    return host, port


# ---- the server ----------------------------------------------------------------------------


class Server:
    def __init__(self, build, root, env, port, journal, low_fd_limit, max_connections):
        self.build, self.root, self.env, self.port = build, root, env, port
        self.journal = journal
        self.low_fd_limit, self.max_connections = low_fd_limit, max_connections
        self.proc = None
        self.generation = 0
        self.lock = threading.Lock()
        self.crashes = []
        self.expected_exit = False
        self.log_path = os.path.join(root, "server.log")
        self.log = open(self.log_path, "ab", buffering=0)

    def reg(self, key, name, kind, value):
        subprocess.run([os.path.join(self.build, "bin", "sentryd-reg"), "set", key, name, kind,
                        str(value)], env=self.env, check=True, capture_output=True)

    def start(self, low_fd=False):
        with self.lock:
            self.generation += 1
            limit = self.low_fd_limit if low_fd else 4096
            self.log.write(b"=== harness: start %d, RLIMIT_NOFILE %d\n" % (self.generation, limit))

            def limits():
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                # The server dies with the harness, however the harness ends.
                ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

            self.expected_exit = False
            self.proc = subprocess.Popen([os.path.join(self.build, "bin", "sentryd"), "debug"],
                                         env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=self.log, stderr=self.log, preexec_fn=limits,
                                         cwd=self.root)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("sentryd ended at start with %s" % self.proc.returncode)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("sentryd did not listen on %d" % self.port)

    def pid(self):
        p = self.proc
        return p.pid if p and p.poll() is None else None

    def check_alive(self):
        """Records an exit nobody asked for. True while the process runs."""
        with self.lock:
            if self.proc and self.proc.poll() is not None and not self.expected_exit:
                self.crashes.append((self.generation, self.proc.returncode))
                self.expected_exit = True
            return self.proc is not None and self.proc.poll() is None

    def kill_and_restart(self, low_fd):
        start = time.monotonic()
        with self.lock:
            self.expected_exit = True
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(30)
        self.start(low_fd)
        self.journal.window(start, time.monotonic())

    def hup(self):
        pid = self.pid()
        if pid:
            os.kill(pid, signal.SIGHUP)

    def stop(self):
        with self.lock:
            self.expected_exit = True
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return -9

    def runtimes(self):
        """The sanitizer runtimes the running server carries (its memory then grows by design:
        shadow memory, quarantine)."""
        pid = self.pid()
        if pid is None:
            return set()
        with open("/proc/%d/maps" % pid) as f:
            maps = f.read()
        return {name for name in ("libasan", "libtsan", "libubsan") if name in maps}

    def counts(self):
        pid = self.pid()
        if pid is None:
            return None
        fds = len(os.listdir("/proc/%d/fd" % pid))
        tasks = len(os.listdir("/proc/%d/task" % pid))
        rss = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return {"fds": fds, "threads": tasks, "rss_kb": rss}


# ---- policy --------------------------------------------------------------------------------


def policies(audit, dests):
    deny = "deny - - - - - %d\n" % dests.port("denied")
    deny += "sentryd - %d 127.0.0.1 %d\n" % (dests.port("chained"), dests.port("upstream"))
    common = ("set SOCKS5_AUDIT_ROOT %s\nset SOCKS5_NOREVERSEMAP 1\nset SOCKS5_NOSERVICENAME 1\n"
              "timeout 60s\n" % audit)
    a = common + ("auth 127.0.0.0/255.0.0.0 - null\nban - -\n" + deny +
                  "permit null connect,bind,udp 127.0.0.0/255.0.0.0 - - -\ndeny - - - - - -\n")
    b = common + ("alias time always days Mon,Tue,Wed,Thu,Fri,Sat,Sun 00:00:00 - 23:59:59\n"
                  "alias network loop 127.0.0.0/255.0.0.0\n"
                  "auth 127.0.0.0/255.0.0.0 - null\nban - -\n" + deny +
                  "permit - udp 127.0.0.0/255.0.0.0 127.0.0.1 - - - always\n"
                  "permit null connect,bind,udp 127.0.0.0/255.0.0.0 - - -\ndeny - - - - - -\n")
    return a, b


def write_whole(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


# ---- the clients ---------------------------------------------------------------------------


class Clients:
    def __init__(self, server, dests, journal, stop, seed, max_size):
        self.server, self.dests, self.journal, self.stop = server, dests, journal, stop
        self.seed, self.max_size = seed, max_size

    def run_worker(self, index):
        rng = random.Random(self.seed * 1000 + index)
        choices = ([self.connect_echo] * 10 + [self.bind] * 3 + [self.udp] * 3 +
                   [self.fault] * 3 + [self.chained] * 2 + [self.refused] + [self.denied] +
                   [self.half_closing_client] * 2 + [self.half_closing_destination] * 2 +
                   [self.socks4a] * 2 + [self.udp_rfc] * 2)
        while not self.stop.is_set():
            job = rng.choice(choices)
            before = len(self.journal.records)
            try:
                job(rng)
            except Exception as e:  # a harness fault must not end the run silently
                r = Record("harness", "")
                r.detail = "%s: %r" % (job.__name__, e)
                self.journal.add(r)
            with self.journal.lock:
                last = self.journal.records[-1] if len(self.journal.records) > before else None
            if last is not None and last.outcome == "error" and not last.granted:
                self.stop.wait(rng.uniform(0.05, 0.3))  # turned away: the table is full

    def run_hostile(self, index):
        rng = random.Random(self.seed * 7000 + index)
        while not self.stop.is_set():
            rng.choice([self.slow, self.stuck, self.garbage, self.hoard])(rng)

    # Each job fills a Record and adds it.

    def _open(self, r):
        s = socks_connect(self.server.port)
        r.generation = self.server.generation
        r.client_port = s.getsockname()[1]
        negotiate(s)
        return s

    def _finish(self, r, fn):
        s = None
        try:
            s = fn()
        except Refused as e:
            r.outcome, r.detail = "refused", str(e)
        except (OSError, EOFError) as e:
            r.outcome, r.detail = "error", "%s: %s" % (type(e).__name__, e)
        finally:
            if s is not None:
                s.close()
            self.journal.add(r)

    def _open4a(self, r, name):
        # A version-4a CONNECT: 0.0.0.1, an empty user id, the destination's name.
        s = socks_connect(self.server.port)
        r.generation = self.server.generation
        r.client_port = s.getsockname()[1]
        s.sendall(b"\x04\x01" + struct.pack(">H", r.dest_port) + b"\x00\x00\x00\x01\x00" +
                  name.encode() + b"\x00")
        reply = recv_exact(s, 8)
        if reply[:2] != b"\x00\x5a":
            raise Refused("version-4 reply %r" % reply[:2])
        return s

    def chained(self, rng):
        self.connect_echo(rng, "chained")

    def socks4a(self, rng):
        self.connect_echo(rng, "echo", name="localhost")

    def connect_echo(self, rng, dest="echo", name=None):
        r = Record("connect", dest if name is None else dest + " 4a")
        r.dest_port = self.dests.port(dest)
        size = rng.choice([rng.randrange(1, 2048), rng.randrange(1, self.max_size)])
        data = rng.randbytes(16) + payload(size, rng)

        def go():
            if name is None:
                s = self._open(r)
                request(s, 1, r.dest_port)
            else:
                s = self._open4a(r, name)
            s.settimeout(30)
            r.granted = True
            sender = threading.Thread(target=quietly, args=(s.sendall, data))
            sender.start()
            got = bytearray()
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
                if len(got) == len(data):
                    break
            sender.join()
            r.sent = len(data)
            s.shutdown(socket.SHUT_WR)
            got += recv_all(s)
            r.received = len(got)
            if bytes(got) != data:
                r.corrupt = not data.startswith(bytes(got))
                r.outcome, r.detail = "error", "echo %s (%d of %d bytes)" % (
                    "differs" if r.corrupt else "cut short", len(got), len(data))
                return s
            r.outcome = "ok"
            self._check_dest(r, data[:16], data)
            return s

        self._finish(r, go)

    def _check_dest(self, r, token, expected):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            with self.journal.lock:
                seen = self.journal.dest_digests.pop(token, None)
            if seen is not None:
                if seen != (hashlib.sha256(expected).hexdigest(), len(expected)):
                    r.corrupt = True
                    r.outcome, r.detail = "error", "destination received other bytes"
                return
            time.sleep(0.05)
        r.outcome, r.detail = "error", "destination never reported its bytes"

    def half_closing_client(self, rng):
        # Sends its request, ends its sending side and reads the answer to its end (what
        # nc -N and upload tools do): the whole answer must arrive.
        r = Record("connect", "answer")
        r.dest_port = self.dests.port("answer")
        data = rng.randbytes(16) + payload(rng.randrange(1, min(self.max_size, 1 << 18)), rng)

        def go():
            s = self._open(r)
            request(s, 1, r.dest_port)
            s.settimeout(30)
            r.granted = True
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            r.sent = len(data)
            got = recv_all(s)
            r.received = len(got)
            if got != data:
                r.corrupt = not data.startswith(got)
                r.outcome, r.detail = "error", "answer after the end %s (%d of %d bytes)" % (
                    "differs" if r.corrupt else "cut short", len(got), len(data))
                return s
            r.outcome = "ok"
            self._check_dest(r, data[:16], data)
            return s

        self._finish(r, go)

    def half_closing_destination(self, rng):
        # The destination sends its banner and ends its sending side first; the client reads
        # the banner to its end, then sends the rest and ends too. Nothing may be lost either
        # way.
        r = Record("connect", "halfclose")
        r.dest_port = self.dests.port("halfclose")
        data = rng.randbytes(16) + payload(rng.randrange(1, 1 << 16), rng)

        def go():
            s = self._open(r)
            request(s, 1, r.dest_port)
            s.settimeout(30)
            r.granted = True
            got = recv_all(s)
            r.received = len(got)
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            r.sent = len(data)
            recv_all(s)  # until the proxy lets go
            if got != BANNER:
                r.corrupt = not BANNER.startswith(got)
                r.outcome, r.detail = "error", "banner %s (%d of %d bytes)" % (
                    "differs" if r.corrupt else "cut short", len(got), len(BANNER))
                return s
            with self.journal.lock:
                self.journal.banners += 1
            r.outcome = "ok"
            self._check_dest(r, data[:16], data)
            return s

        self._finish(r, go)

    def fault(self, rng):
        kind = rng.choice(["reset", "stall", "vanish"])
        r = Record("connect", kind)
        r.dest_port = self.dests.port(kind)
        data = rng.randbytes(16) + payload(rng.randrange(8192, 262144), rng)

        def go():
            s = self._open(r)
            request(s, 1, r.dest_port)
            r.granted = True
            s.settimeout(3 if kind == "stall" else 30)
            got = bytearray()
            try:
                sender = threading.Thread(target=quietly, args=(s.sendall, data))
                sender.start()
                got += recv_all(s)
                sender.join()
            except (OSError, EOFError):
                pass
            r.received = len(got)
            # Whatever came back must be the start of what the destination sent (the echoing
            # ones do not send the token back).
            if not data[16:].startswith(bytes(got)):
                r.corrupt = True
                r.outcome, r.detail = "error", "%s returned other bytes" % kind
            else:
                r.outcome = "fault"
            return s

        self._finish(r, go)

    def refused(self, rng):
        self._never_granted("refused", "connected to a port nobody listens on")

    def denied(self, rng):
        self._never_granted("denied", "the denied destination was granted")

    def _never_granted(self, kind, granted):
        """A CONNECT that must get a failure reply; a success reply is an error."""
        r = Record("connect", kind)
        r.dest_port = self.dests.port(kind)

        def go():
            s = self._open(r)
            request(s, 1, r.dest_port)
            r.outcome, r.detail = "error", granted
            return s

        self._finish(r, go)

    def bind(self, rng):
        """The peer that connects to the bound port sends a greeting and then echoes: the
        client gets greeting + its own bytes back, and closes only after that (a side that
        closes ends the relay)."""
        r = Record("bind", "peer")
        a = rng.randbytes(rng.randrange(1, self.max_size // 4 + 2))
        b = rng.randbytes(rng.randrange(1, 65536))

        def go():
            s = self._open(r)
            _, port = request(s, 2, 0)
            s.settimeout(30)
            peer = socket.create_connection(("127.0.0.1", port), timeout=30)
            try:
                r.dest_port = peer.getsockname()[1]
                read_reply(s)
                r.granted = True
                at_peer = bytearray()

                def echo():
                    peer.sendall(b)
                    while True:
                        chunk = peer.recv(65536)
                        if not chunk:
                            break
                        at_peer.extend(chunk)
                        peer.sendall(chunk)

                t1 = threading.Thread(target=quietly, args=(s.sendall, a))
                t2 = threading.Thread(target=quietly, args=(echo,))
                t1.start()
                t2.start()
                want = b + a
                got = bytearray()
                while len(got) < len(want):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                t1.join()
                s.shutdown(socket.SHUT_WR)
                t2.join(30)
            finally:
                peer.close()
            r.sent, r.received = len(a), len(got)
            if bytes(got) != want or bytes(at_peer) != a:
                r.corrupt = not (want.startswith(bytes(got)) and a.startswith(bytes(at_peer)))
                r.outcome, r.detail = "error", "bind relay %s (%d of %d bytes)" % (
                    "differs" if r.corrupt else "cut short", len(got), len(want))
            else:
                r.outcome = "ok"
            return s

        self._finish(r, go)

    def udp_rfc(self, rng):
        self.udp(rng, rfc=True)

    def udp(self, rng, rfc=False):
        # rfc: the request names 0.0.0.0 port 0, as an RFC 1928 client that does not know its
        # source yet; its first datagram fixes the port.
        r = Record("udp", "udp rfc" if rfc else "udp")
        target = self.dests.port("udp")

        def go():
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                u.bind(("127.0.0.1", 0))
                s = self._open(r)
                if rfc:
                    host, relay = request(s, 3, 0, "0.0.0.0")
                else:
                    host, relay = request(s, 3, u.getsockname()[1])
                r.granted = True
                u.settimeout(2)
                sent = {}
                lost = 0
                for i in range(rng.randrange(1, 20)):
                    body = struct.pack(">I", i) + rng.randbytes(rng.randrange(1, 8000))
                    header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + \
                        struct.pack(">H", target)
                    u.sendto(header + body, ("127.0.0.1", relay))
                    sent[i] = body
                    with self.journal.lock:
                        self.journal.udp_sent += 1
                    try:
                        while True:
                            back, src = u.recvfrom(65536)
                            if src != ("127.0.0.1", relay):
                                continue
                            break
                    except socket.timeout:
                        lost += 1
                        continue
                    ok = (back[:4] == b"\x00\x00\x00\x01" and back[4:8] == socket.inet_aton(
                        "127.0.0.1") and struct.unpack(">H", back[8:10])[0] == target)
                    with self.journal.lock:
                        if not ok:
                            self.journal.udp_foreign += 1
                        elif back[10:] != sent.get(struct.unpack(">I", back[10:14])[0]):
                            self.journal.udp_corrupt += 1
                            r.corrupt = True
                        else:
                            self.journal.udp_back += 1
                    r.sent += len(body)
                    r.received += len(back) - 10
                r.outcome = "error" if r.corrupt else "ok"
                r.detail = "%d datagrams lost" % lost if lost else ""
                return s
            finally:
                u.close()

        self._finish(r, go)

    # Hostile clients: the server must survive them and keep serving the others.

    def slow(self, rng):
        """A whole CONNECT and a few bytes of data, one byte a second. The server may give up
        on it (fault); if it does not, the bytes must come back intact."""
        r = Record("hostile", "slow")
        port = self.dests.port("echo")
        token = rng.randbytes(16)
        steps = [b"\x05\x01\x00", b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                 struct.pack(">H", port), token + b"abcd"]
        r.outcome = "fault"
        try:
            s = socks_connect(self.server.port, timeout=20, source=HOSTILE_HOST)
            try:
                for n, step in enumerate(steps):
                    for i in range(len(step)):
                        if self.stop.wait(1):
                            return
                        s.sendall(step[i:i + 1])
                    if n == 0 and recv_exact(s, 2) != b"\x05\x00":
                        return
                    if n == 1:
                        read_reply(s)
                        r.granted = True
                # Read the echo before closing: a side that closes ends the relay.
                want = token + b"abcd"
                back = bytearray()
                while len(back) < len(want):
                    chunk = s.recv(len(want) - len(back))
                    if not chunk:
                        break
                    back += chunk
                if bytes(back) == want:
                    r.outcome = "ok"
                elif not want.startswith(bytes(back)):
                    r.corrupt = True
                    r.outcome, r.detail = "error", "slow client got other bytes back"
            finally:
                s.close()
        except (OSError, EOFError, Refused):
            pass
        finally:
            self.journal.add(r)

    def stuck(self, rng):
        r = Record("hostile", "stuck")
        try:
            s = socks_connect(self.server.port, timeout=20, source=HOSTILE_HOST)
            s.sendall(rng.choice([b"\x05", b"\x05\x02\x00", b"\x05\x01\x00", b"\x04\x01"]))
            s.settimeout(1)
            end = time.monotonic() + rng.randrange(5, 20)
            while time.monotonic() < end and not self.stop.is_set():
                try:
                    if s.recv(4096) == b"":
                        break
                except socket.timeout:
                    pass
            s.close()
        except OSError:
            pass
        r.outcome = "fault"
        self.journal.add(r)

    def hoard(self, rng):
        """More silent connections at once than the host's share of the slots, held a few
        seconds: the ones beyond the share are closed at once."""
        r = Record("hostile", "hoard")
        held = []
        try:
            for _ in range(self.server.max_connections // 4 + 2):
                held.append(socks_connect(self.server.port, timeout=20, source=HOSTILE_HOST))
            self.stop.wait(rng.uniform(2, 6))
        except OSError:
            pass
        for s in held:
            s.close()
        r.outcome = "fault"
        self.journal.add(r)

    def garbage(self, rng):
        r = Record("hostile", "garbage")
        try:
            s = socks_connect(self.server.port, timeout=20, source=HOSTILE_HOST)
            s.settimeout(5)
            first = rng.choice([b"", b"\x05", b"\x04", b"\x05\xff", b"GET / HTTP/1.0\r\n"])
            s.sendall(first + rng.randbytes(rng.randrange(1, 65536)))
            try:
                recv_all(s, 1 << 20)
            except OSError:
                pass
            s.close()
        except OSError:
            pass
        r.outcome = "fault"
        self.journal.add(r)


# ---- monitor -------------------------------------------------------------------------------


class Monitor:
    """A traffic monitor socket that reads every frame, then stops accepting (its backlog
    fills), then is not there at all, in turn."""

    def __init__(self, path, stop):
        self.path, self.stop = path, stop
        self.frames = 0
        self.mode = "reading"
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        modes = ["reading", "stalled", "absent"]
        i = 0
        while not self.stop.is_set():
            self.mode = modes[i % 3]
            i += 1
            end = time.monotonic() + 8
            if self.mode == "absent":
                self.stop.wait(8)
                continue
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
            s.bind(self.path)
            os.chmod(self.path, 0o600)
            s.listen(1)
            s.settimeout(0.2)
            while time.monotonic() < end and not self.stop.is_set():
                if self.mode == "stalled":
                    time.sleep(0.2)
                    continue
                try:
                    c, _ = s.accept()
                except socket.timeout:
                    continue
                c.settimeout(2)
                try:
                    if recv_all(c):
                        self.frames += 1
                except OSError:
                    pass
                c.close()
            s.close()
            os.unlink(self.path)


# ---- full file system ----------------------------------------------------------------------


class FullDisk:
    """The accounting directory on a small tmpfs of its own, filled up for a few seconds at a
    time. Only as root; otherwise the directory is an ordinary one and nothing is filled."""

    def __init__(self, path, journal, stop, seconds):
        self.path, self.journal, self.stop = path, journal, stop
        os.makedirs(path, exist_ok=True)
        self.mounted = False
        self.episodes = []  # (log offset at start, log offset at end)
        if os.geteuid() == 0:
            # Room for every record of the run (a few hundred a second, about 100 bytes each):
            # between the fills the file system must not run full by itself.
            size_kb = 2048 + seconds * 256
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0700" % size_kb,
                                "tmpfs", path], capture_output=True)
            self.mounted = r.returncode == 0
            if not self.mounted:
                log("tmpfs not mounted (%s): full file system fault skipped" %
                    r.stderr.decode().strip())
        else:
            log("not root: full file system fault skipped")

    def fill(self, seconds, server):
        if not self.mounted:
            return
        filler = os.path.join(self.path, ".filler")
        start = time.monotonic()
        offset = os.path.getsize(server.log_path)
        try:
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            try:
                block = b"\0" * 65536
                while os.write(fd, block) > 0:
                    pass
            except OSError:
                pass  # full
            finally:
                os.close(fd)
            self.stop.wait(seconds)
        finally:
            try:
                os.unlink(filler)
            except (FileNotFoundError, OSError):
                pass
        time.sleep(0.5)
        self.episodes.append((offset, os.path.getsize(server.log_path), server.generation))
        self.journal.window(start, time.monotonic())

    def release(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.path], capture_output=True)


# ---- accounting check ----------------------------------------------------------------------


def parse_accounting(text):
    """client port -> (command, dest port, bytes in, bytes out) of the connection records."""
    out = {}
    for line in text.splitlines():
        parts = line.split(" ")
        try:
            client = parts[0].rsplit(":", 1)
            version = next(i for i, p in enumerate(parts) if p.startswith("v") and p[1:].isdigit())
            command, dest = parts[version + 1], parts[version + 2]
            bytes_in, bytes_out = int(parts[version + 4]), int(parts[version + 5])
            dest_port = dest.rsplit(":", 1)[1]
            # A connection turned away before its request has no destination (":").
            out.setdefault(int(client[1]), []).append(
                (command, int(dest_port) if dest_port else 0, bytes_in, bytes_out))
        except (ValueError, IndexError, StopIteration):
            out.setdefault(-1, []).append(line)
    return out


# ---- main ----------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="build directory with bin/sentryd")
    ap.add_argument("--seconds", type=int, default=45)
    ap.add_argument("--workers", type=int, default=16)
    ap.add_argument("--hostile", type=int, default=6)
    ap.add_argument("--max-size", type=int, default=262144, help="largest payload per transfer")
    ap.add_argument("--kill-every", type=float, default=0, help="seconds between SIGKILLs "
                    "(default: a third of the run, at most 300)")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--report", help="write the figures as JSON here")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()

    def stopped(signo, frame):  # a test runner's time-out: clean up as after a failure
        raise SystemExit("stopped by signal %d" % signo)

    signal.signal(signal.SIGTERM, stopped)

    build = os.path.abspath(args.build)
    if not os.access(os.path.join(build, "bin", "sentryd"), os.X_OK):
        print("no %s/bin/sentryd" % build, file=sys.stderr)
        return SKIP
    log("seed %d, %d s, %d workers, %d hostile" % (args.seed, args.seconds, args.workers,
                                                   args.hostile))
    root = tempfile.mkdtemp(prefix="sentryd-soak-")
    env = dict(os.environ)
    env["SENTRYD_REGISTRY"] = os.path.join(root, "registry")
    env["SENTRYD_RUNDIR"] = os.path.join(root, "run")
    os.makedirs(env["SENTRYD_REGISTRY"])
    os.makedirs(env["SENTRYD_RUNDIR"])

    stop = threading.Event()  # ends the load
    dests_stop = threading.Event()  # ends the destinations, after the last checks
    journal = Journal()
    dests = Destinations(journal, dests_stop)
    audit = os.path.join(root, "audit")
    disk = FullDisk(audit, journal, stop, args.seconds)
    policy_path = os.path.join(root, "sentryd.conf")
    policy_a, policy_b = policies(audit, dests)
    write_whole(policy_path, policy_a)

    port = server_port()
    # Fewer slots than clients: with the hostile ones holding theirs, the table fills.
    max_connections = max(4, args.workers)
    server = Server(build, root, env, port, journal, low_fd_limit=32,
                    max_connections=max_connections)
    server.reg(SERVER_KEY, "Port", "dword", port)
    server.reg(SERVER_KEY, "Configuration File", "sz", policy_path)
    server.reg(SERVER_KEY, "Maximum Connections", "dword", max_connections)
    # The clients share the server's host: out sockets cannot take the client's own port.
    server.reg(COMMON_KEY, "UDP Bind", "dword", 0)
    monitor_path = os.path.join(env["SENTRYD_RUNDIR"], "monitor.sock")
    server.reg(MONITOR_KEY, "NamedPipe File", "sz", monitor_path)

    failures = []
    figures = {"seed": args.seed, "seconds": args.seconds, "workers": args.workers,
               "hostile": args.hostile, "full_fs": disk.mounted}
    threads = []
    try:
        server.start()
        # Idle figures after a few connections have warmed the allocator and the thread pool.
        warm = Clients(server, dests, journal, threading.Event(), args.seed, 4096)
        for _ in range(4):
            warm.connect_echo(random.Random(1))
        time.sleep(1.5)
        idle = server.counts()
        figures["idle"] = idle
        runtimes = server.runtimes()
        sanitized = bool(runtimes)
        log("idle", idle, "(sanitizer runtime)" if sanitized else "")
        # UBSan's vptr check opens a pipe to probe memory on its slow path; with no descriptor
        # free it reports every object as having an invalid vptr and the server halts. The
        # descriptor limit is therefore left to the builds without it.
        low_fd_starts = "libubsan" not in runtimes
        if not low_fd_starts:
            log("no starts under RLIMIT_NOFILE %d: the UBSan runtime needs descriptors"
                % server.low_fd_limit)
        journal.records.clear()

        monitor = Monitor(monitor_path, stop)
        clients = Clients(server, dests, journal, stop, args.seed, args.max_size)
        for i in range(args.workers):
            threads.append(threading.Thread(target=clients.run_worker, args=(i,), daemon=True))
        for i in range(args.hostile):
            threads.append(threading.Thread(target=clients.run_hostile, args=(i,), daemon=True))
        for t in threads:
            t.start()

        t0 = time.monotonic()
        deadline = t0 + args.seconds
        kill_every = args.kill_every or min(300.0, max(10.0, args.seconds / 3))
        next_kill = t0 + kill_every
        fill_every = max(15.0, min(120.0, args.seconds / 3))
        next_fill = t0 + fill_every / 2
        flips = kills = 0
        low = False
        peak = dict(idle)
        while time.monotonic() < deadline:
            time.sleep(1)
            if not server.check_alive():
                log("server died unasked: restarting")
                server.start(low)
            flips += 1
            write_whole(policy_path, policy_b if flips % 2 else policy_a)
            server.hup()
            c = server.counts()
            if c:
                for k in peak:
                    peak[k] = max(peak[k], c[k])
            now = time.monotonic()
            # The last stretch runs without kills, so that the final server has carried load.
            if now >= next_kill and now < deadline - kill_every / 2:
                low = not low and low_fd_starts
                kills += 1
                log("SIGKILL %d, next start with RLIMIT_NOFILE %s" % (kills,
                    server.low_fd_limit if low else 4096))
                server.kill_and_restart(low)
                next_kill = time.monotonic() + kill_every
            if now >= next_fill and now < deadline - 10:
                log("accounting file system full for 5 s")
                disk.fill(5, server)
                next_fill = time.monotonic() + fill_every
        log("load ends")
        stop.set()
        for t in threads:
            t.join(60)
        figures["running_workers_at_end"] = sum(t.is_alive() for t in threads)
        server.check_alive()
        # Back to idle: connections end within their own time-outs; give them a bounded time.
        settled = None
        for _ in range(60):
            settled = server.counts()
            if settled and settled["fds"] <= idle["fds"] and settled["threads"] <= idle["threads"]:
                break
            time.sleep(1)
        figures["end"] = settled
        figures["peak"] = peak
        figures["reconfigures"], figures["kills"] = flips, kills
        figures["monitor_frames"] = monitor.frames
        log("end", settled, "peak", peak)
        # Still serving after the load, the faults and a descriptor shortage.
        probe = Clients(server, dests, journal, threading.Event(), args.seed, 65536)
        before = len(journal.records)
        for i in range(3):
            probe.connect_echo(random.Random(i))
        with journal.lock:
            after = journal.records[before:]
            del journal.records[before:]
        if any(r.outcome != "ok" for r in after):
            failures.append("the server no longer serves after the load: %s" %
                            [r.detail for r in after if r.outcome != "ok"])
        status = server.stop()
        if status != 0:
            failures.append("sentryd stopped with status %s" % status)
        if settled is None:
            failures.append("no server to measure at the end")
        else:
            if settled["fds"] > idle["fds"]:
                failures.append("descriptors: %d at idle, %d at the end" % (idle["fds"],
                                                                           settled["fds"]))
            if settled["threads"] > idle["threads"]:
                failures.append("threads: %d at idle, %d at the end" % (idle["threads"],
                                                                       settled["threads"]))
            # Freed memory need not go back to the system; a leak of a few bytes per
            # connection over thousands of connections still shows above this bound.
            if sanitized:
                figures["memory_check"] = "skipped: sanitizer runtime"
            elif settled["rss_kb"] > max(idle["rss_kb"] * 3, idle["rss_kb"] + 65536):
                failures.append("memory: %d kB at idle, %d kB at the end" % (idle["rss_kb"],
                                                                            settled["rss_kb"]))
        for generation, code in server.crashes:
            failures.append("sentryd start %d ended by itself with status %s" % (generation, code))

        # Records.
        with journal.lock:
            records = list(journal.records)
        by = {}
        for r in records:
            key = "%s/%s/%s" % (r.kind, r.dest, r.outcome)
            by[key] = by.get(key, 0) + 1
        figures["outcomes"] = dict(sorted(by.items()))
        details = {}
        for r in records:
            if r.outcome in ("error", "refused"):
                key = "%s/%s: %s%s" % (r.kind, r.dest, "granted, " if r.granted else "",
                                        r.detail[:70])
                details[key] = details.get(key, 0) + 1
        figures["error_details"] = dict(sorted(details.items(), key=lambda kv: -kv[1])[:12])
        corrupt = [r for r in records if r.corrupt]
        figures["corrupt"] = len(corrupt)
        for r in corrupt[:10]:
            failures.append("bytes differ: %s %s: %s" % (r.kind, r.dest, r.detail))
        # A client closed before its reply met the full slot table or the low descriptor
        # limit: a refusal the server chose. Failing after a success reply is not one.
        early = [r for r in records if r.outcome == "error" and not r.granted]
        figures["closed_before_reply"] = len(early)
        broken = [r for r in records if r.outcome == "error" and r.granted and not r.corrupt and
                  not journal.overlaps(r)]
        figures["broken_after_reply"] = len(broken)
        for r in broken[:10]:
            failures.append("%s %s failed after its reply: %s" % (r.kind, r.dest, r.detail))
        harness = [r for r in records if r.kind == "harness"]
        for r in harness[:5]:
            failures.append("harness: " + r.detail)
        if journal.denied_reached:
            failures.append("the denied destination was reached %d times" % journal.denied_reached)
        figures["whole_banners"] = journal.banners
        figures["upstream_modes"] = dict(dests.upstream_modes)
        figures["udp"] = {"sent": journal.udp_sent, "back": journal.udp_back,
                          "corrupt": journal.udp_corrupt, "foreign": journal.udp_foreign}
        if journal.udp_corrupt or journal.udp_foreign:
            failures.append("udp: %d corrupt, %d from elsewhere" % (journal.udp_corrupt,
                                                                   journal.udp_foreign))
        bytes_total = sum(r.sent + r.received for r in records if r.outcome == "ok")
        figures["bytes_relayed_ok"] = bytes_total
        figures["connections"] = len(records)

        # Accounting: every finished connection outside the fault windows has its record.
        accounting = parse_accounting(open(os.path.join(audit, "accounting"),
                                           errors="replace").read())
        if accounting.get(-1):
            failures.append("accounting: %d unreadable lines, first %r" % (
                len(accounting[-1]), accounting[-1][0]))
        checked = missing = wrong = 0
        for r in records:
            if r.outcome != "ok" or r.kind not in ("connect", "bind") or journal.overlaps(r):
                continue
            checked += 1
            found = [e for e in accounting.get(r.client_port, [])
                     if e[0] == r.kind and (r.kind == "bind" or e[1] == r.dest_port)]
            if not found:
                missing += 1
                if missing <= 5:
                    log("no accounting record: %s %s client port %d" % (r.kind, r.dest,
                                                                        r.client_port))
                continue
            if r.kind == "connect" and r.dest in ("echo", "echo 4a", "chained") and not any(
                    e[2] == r.received and e[3] == r.sent for e in found):
                wrong += 1
                if wrong <= 5:
                    log("accounting counts differ: %r, client saw in %d out %d" % (
                        found, r.received, r.sent))
        figures["accounting"] = {"checked": checked, "missing": missing, "wrong_counts": wrong}
        if missing:
            failures.append("accounting: %d of %d finished connections have no record" % (
                missing, checked))
        if wrong:
            failures.append("accounting: %d records with other byte counts" % wrong)
        security = open(os.path.join(audit, "security"), errors="replace").read()
        figures["security_records"] = security.count("Denied due to access control violation")
        denied_ok = sum(1 for r in records if r.dest == "denied" and r.outcome == "refused")
        if denied_ok and not figures["security_records"]:
            failures.append("no security record for %d denied requests" % denied_ok)

        # Failed accounting writes: one message per failure run and file.
        text = open(server.log_path, "rb").read()
        figures["write_failure_messages"] = text.count(b" 1016: ")
        # A sanitizer report of any server start (a killed one cannot say so by its status).
        for marker in (b"WARNING: ThreadSanitizer", b"ERROR: AddressSanitizer",
                       b"ERROR: LeakSanitizer", b"runtime error: "):
            if marker in text:
                at = text.index(marker)
                failures.append("sanitizer report in the server log: %r" %
                                text[at:at + 300].decode(errors="replace"))
        ids = {}
        for line in text.split(b"\n"):
            word = line.split(b": ", 1)[0].rsplit(b" ", 1)[-1]
            if word.isdigit():
                ids[word.decode()] = ids.get(word.decode(), 0) + 1
        figures["messages"] = dict(sorted(ids.items()))
        figures["too_many_open_files"] = text.count(b"Too many open files")
        # Refusals for a host with too many connections still negotiating: the hostile host
        # meets its limit; the ordinary clients, which negotiate at once, should not.
        figures["host_refusals"] = {
            host: text.count(b"Too many connections negotiating from %s " % host.encode())
            for host in ("127.0.0.1", HOSTILE_HOST)}
        for start, end, generation in disk.episodes:
            chunk = text[start:end]
            lines = [line for line in chunk.split(b"\n") if b" 1016: " in line]
            per_file = {}
            for line in lines:
                per_file[line.split(b" 1016: ", 1)[1]] = per_file.get(
                    line.split(b" 1016: ", 1)[1], 0) + 1
            # Once per run of failures, not once per record: a record short enough for the
            # room left in the file's last page ends a run, so allow a few runs per episode
            # (and one more per server start); dozens of records fail in each.
            restarts = chunk.count(b"=== harness: start")
            if any(n > 3 + restarts for n in per_file.values()):
                failures.append("failed accounting writes logged per record, not per run: %r" %
                                per_file)
        if disk.episodes and not figures["write_failure_messages"]:
            failures.append("the full file system never logged a failed accounting write")
    except Exception as e:
        failures.append("harness stopped: %r" % e)
    finally:
        stop.set()
        dests_stop.set()
        if server.proc and server.proc.poll() is None:
            server.stop()
        disk.release()
        if failures or args.keep:
            log("kept %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)

    figures["failures"] = failures
    if args.report:
        with open(args.report, "w") as f:
            json.dump(figures, f, indent=2, sort_keys=True)
    print(json.dumps(figures, indent=2, sort_keys=True))
    if failures:
        for f in failures:
            log("FAILED: " + f)
        return 1
    log("all checks held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
