#!/usr/bin/env python3
"""A one-node fake Kafka broker on loopback that records every request frame a real client sends.

It speaks just enough of the protocol, in the versions a client uses with a 0.10.0 broker
(Metadata 0, Produce 2, Fetch 2, ListOffsets 0, the group requests 0, OffsetCommit 2,
OffsetFetch 1), for kcat to produce, consume and join a group; OffsetCommit up to 4 and
OffsetFetch up to 5 for clients that send them. Its encoding is its own (struct),
independent of the codec under test.

  fake_broker.py OUTDIR [--fetch-body FILE] [--hwm N] -- kcat args...

starts the broker on a free port of 127.0.0.1, runs kcat with "-b 127.0.0.1:PORT" put in front of
the given arguments (stdin passed through; with --front P kcat is sent to, and metadata names,
127.0.0.1:P instead, a relay the caller runs there; --port-file F gets the broker's own port), writes each request frame (size prefix included) to
OUTDIR/NNN-KEY-VERSION.bin (and the body of its answer after the correlation ID to .resp), copies kcat's output to its own and exits with kcat's status.
OUTDIR "-" records nothing. With --listen IP:PORT the broker listens there (port 0: a free one) and names that address in its
metadata; with no kcat arguments it runs no client and serves until it is ended.
A Fetch at offset 0 is answered with the Fetch response body in FILE when given (its topic map as
the codec under test wrote it); with --serve N, a Fetch at offset 0 gets N messages of the broker's own making; other fetches get an
empty set with high-water mark N.
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import zlib

NODE = 1
API_VERSIONS = [(0, 2), (1, 2), (2, 0), (3, 0), (8, 2), (9, 1), (10, 0), (11, 0), (12, 0), (13, 0),
                (14, 0), (15, 0), (16, 0), (17, 0), (18, 0)]


def s16(v): return struct.pack(">h", v)
def s32(v): return struct.pack(">i", v)
def s64(v): return struct.pack(">q", v)
def string(v): b = v.encode(); return s16(len(b)) + b
def nbytes(v): return s32(-1) if v is None else s32(len(v)) + v
def array(items): return s32(len(items)) + b"".join(items)


class Reader:
    def __init__(self, b): self.b, self.o = b, 0
    def take(self, n):
        if self.o + n > len(self.b): raise ValueError("short frame")
        v = self.b[self.o:self.o + n]; self.o += n; return v
    def i16(self): return struct.unpack(">h", self.take(2))[0]
    def i32(self): return struct.unpack(">i", self.take(4))[0]
    def i64(self): return struct.unpack(">q", self.take(8))[0]
    def str(self):
        n = self.i16()
        return "" if n < 0 else self.take(n).decode()
    def bytes(self):
        n = self.i32()
        return None if n < 0 else self.take(n)
    def array(self, f): return [f() for _ in range(max(self.i32(), 0))]


class Broker:
    def __init__(self, outdir, fetch_body, hwm, serve, host="127.0.0.1", port=0):
        self.outdir, self.fetch_body, self.hwm, self.serve_n = outdir, fetch_body, hwm, serve
        self.host = host
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.advertised = self.port  # the port clients are told to use
        self.n = 0
        self.lock = threading.Lock()
        self.topics = set()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.conn, args=(c,), daemon=True).start()

    def conn(self, c):
        try:
            while True:
                hdr = recv_exact(c, 4)
                if hdr is None: return
                body = recv_exact(c, struct.unpack(">i", hdr)[0])
                if body is None: return
                r = Reader(body)
                key, ver, corr = r.i16(), r.i16(), r.i32()
                r.str()
                if self.outdir is None:  # not recording
                    resp = self.answer(key, ver, r)
                    if resp is not None:
                        out = s32(corr) + resp
                        c.sendall(s32(len(out)) + out)
                    continue
                with self.lock:
                    self.n += 1
                    name = "%03d-%02d-%d.bin" % (self.n, key, ver)
                    with open(os.path.join(self.outdir, name), "wb") as f: f.write(hdr + body)
                resp = self.answer(key, ver, r)
                if resp is None: continue  # Produce with acks 0
                with open(os.path.join(self.outdir, name[:-4] + ".resp"), "wb") as f: f.write(resp)
                out = s32(corr) + resp
                c.sendall(s32(len(out)) + out)
        except (OSError, ValueError) as e:
            sys.stderr.write("fake broker: %s\n" % e)
        finally:
            c.close()

    def metadata(self, ver, r):
        topics = r.array(r.str)
        if not topics: topics = sorted(self.topics) or ["kw-topic"]
        self.topics.update(topics)
        part = lambda: s16(0) + s32(0) + s32(NODE) + array([s32(NODE)]) + array([s32(NODE)])
        if ver == 0:
            brokers = array([s32(NODE) + string(self.host) + s32(self.advertised)])
            return brokers + array([s16(0) + string(t) + array([part()]) for t in topics])
        brokers = array([s32(NODE) + string(self.host) + s32(self.advertised) + s16(-1)])
        return brokers + s32(NODE) + array([s16(0) + string(t) + b"\x00" + array([part()]) for t in topics])

    def answer(self, key, ver, r):
        if key == 3:
            return self.metadata(ver, r)
        if key == 0:  # Produce
            acks, _ = r.i16(), r.i32()
            topics = r.array(lambda: (r.str(), r.array(lambda: (r.i32(), r.bytes()))))
            if acks == 0: return None
            blocks = [string(t) + array([s32(p) + s16(0) + s64(0) + (s64(-1) if ver >= 2 else b"")
                                         for p, _ in parts]) for t, parts in topics]
            return array(blocks) + (s32(0) if ver >= 1 else b"")
        if key == 1:  # Fetch
            r.i32(); r.i32(); r.i32()
            topics = r.array(lambda: (r.str(), r.array(lambda: (r.i32(), r.i64(), r.i32()))))
            if self.fetch_body is not None and any(o == 0 for _, ps in topics for _, o, _ in ps):
                return (s32(0) if ver >= 1 else b"") + self.fetch_body
            if self.serve_n and any(o == 0 for _, ps in topics for _, o, _ in ps):
                blocks = [string(t) + array([s32(p) + s16(0) + s64(self.hwm) + nbytes(message_set(self.serve_n))
                                             for p, _, _ in ps]) for t, ps in topics]
                return (s32(0) if ver >= 1 else b"") + array(blocks)
            blocks = [string(t) + array([s32(p) + s16(0) + s64(self.hwm) + s32(0) for p, _, _ in ps])
                      for t, ps in topics]
            return (s32(0) if ver >= 1 else b"") + array(blocks)
        if key == 2:  # ListOffsets
            r.i32()
            topics = r.array(lambda: (r.str(), r.array(lambda: (r.i32(), r.i64(), r.i32() if ver == 0 else 0))))
            def offs(t):
                off = 0 if t == -2 else self.hwm
                return array([s64(off)]) if ver == 0 else s64(-1) + s64(off)
            return array([string(t) + array([s32(p) + s16(0) + offs(tm) for p, tm, _ in ps]) for t, ps in topics])
        if key == 10:  # FindCoordinator
            return s16(0) + s32(NODE) + string(self.host) + s32(self.advertised)
        if key == 11:  # JoinGroup: this member leads alone
            r.str(); r.i32(); r.str(); r.str()
            protos = r.array(lambda: (r.str(), r.bytes()))
            member = "member-1"
            name, meta = protos[0]
            return (s16(0) + s32(1) + string(name) + string(member) + string(member) +
                    array([string(member) + nbytes(meta)]))
        if key == 14:  # SyncGroup: hand the leader's assignment back
            r.str(); r.i32(); r.str()
            assigns = r.array(lambda: (r.str(), r.bytes()))
            return s16(0) + nbytes(assigns[0][1] if assigns else b"")
        if key in (12, 13):  # Heartbeat, LeaveGroup
            return s16(0)
        if key == 9:  # OffsetFetch; from v2 a null topic list asks for every topic
            r.str()
            n = r.i32()
            if n == -1 and ver >= 2:
                topics = [(t, [0]) for t in sorted(self.topics)]
            else:
                topics = [(r.str(), r.array(r.i32)) for _ in range(max(n, 0))]
            part = lambda p: s32(p) + s64(-1) + (s32(-1) if ver >= 5 else b"") + string("") + s16(0)
            return ((s32(0) if ver >= 3 else b"") +
                    array([string(t) + array([part(p) for p in ps]) for t, ps in topics]) +
                    (s16(0) if ver >= 2 else b""))
        if key == 8:  # OffsetCommit; v3 and v4 read as v2, their answers lead with a throttle time
            r.str()
            if ver >= 1: r.i32(); r.str()
            if ver >= 2: r.i64()
            topics = r.array(lambda: (r.str(), r.array(lambda: (r.i32(), r.i64(), r.i64() if ver == 1 else 0, r.str()))))
            return ((s32(0) if ver >= 3 else b"") +
                    array([string(t) + array([s32(p) + s16(0) for p, *_ in ps]) for t, ps in topics]))
        if key == 18:  # ApiVersions: only the versions of a 0.10.0 broker, and v0 of this request
            if ver > 0: return s16(35) + array([s16(18) + s16(0) + s16(0)])
            return s16(0) + array([s16(k) + s16(0) + s16(v) for k, v in API_VERSIONS])
        raise ValueError("no answer for key %d" % key)


def message_set(n):
    """n uncompressed magic-1 messages "key-i" = "value-i" at offsets 0..n-1."""
    out = b""
    for i in range(n):
        msg = b"\x01\x00" + s64(1700000000000 + i) + nbytes(b"key-%d" % i) + nbytes(b"value-%d" % i)
        out += s64(i) + s32(4 + len(msg)) + struct.pack(">I", zlib.crc32(msg)) + msg
    return out


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d: return None
        b += d
    return b


def main():
    args = sys.argv[1:]
    sep = args.index("--")
    opts, kcat = args[:sep], args[sep + 1:]
    outdir = opts[0]
    fetch_body, hwm, serve, front, port_file, listen = None, 0, 0, None, None, ("127.0.0.1", 0)
    i = 1
    while i < len(opts):
        if opts[i] == "--fetch-body":
            with open(opts[i + 1], "rb") as f: fetch_body = f.read()
            i += 2
        elif opts[i] == "--serve":
            serve = hwm = int(opts[i + 1]); i += 2
        elif opts[i] == "--front":
            front = int(opts[i + 1]); i += 2
        elif opts[i] == "--port-file":
            port_file = opts[i + 1]; i += 2
        elif opts[i] == "--listen":
            host, port = opts[i + 1].rsplit(":", 1)
            listen = (host, int(port)); i += 2
        elif opts[i] == "--hwm":
            hwm = int(opts[i + 1]); i += 2
        else:
            sys.exit("unknown option " + opts[i])
    if outdir == "-":
        outdir = None  # answer without recording (benchmarks)
    else:
        os.makedirs(outdir, exist_ok=True)
    b = Broker(outdir, fetch_body, hwm, serve, *listen)
    if front:
        b.advertised = front
    if port_file:
        with open(port_file + ".tmp", "w") as f: f.write(str(b.port))
        os.rename(port_file + ".tmp", port_file)
    if not kcat:
        b.serve()
        return
    threading.Thread(target=b.serve, daemon=True).start()
    try:
        p = subprocess.run(["kcat", "-b", "127.0.0.1:%d" % b.advertised] + kcat, timeout=60)
    except subprocess.TimeoutExpired:
        sys.stderr.write("fake broker: kcat did not finish\n")
        sys.exit(124)
    b.sock.close()
    sys.exit(p.returncode)


if __name__ == "__main__":
    main()
