#!/usr/bin/env python3
"""A slow name server for tests: answers every UDP query on ADDRESS:PORT after DELAY_MS.

Names ending in ".known.test" get one A record (10.0.0.9, TTL 1); every other name, and any
question that is not for an A record of such a name, gets NXDOMAIN (or an empty answer). Queries
are answered in the order they fall due, never blocking on one another. Prints "ready" once it
listens, then one line "queries N" on each SIGUSR1 (the count so far) and runs until killed.

usage: slow_dns.py ADDRESS PORT DELAY_MS
"""
import heapq
import select
import signal
import socket
import struct
import sys
import time

KNOWN = b".known.test"
ANSWER_ADDR = bytes([10, 0, 0, 9])


def question_end(msg):
    """Offset just past the first question's name, type and class, or None."""
    i = 12
    while i < len(msg):
        n = msg[i]
        if n == 0:
            return i + 5 if i + 5 <= len(msg) else None
        if n & 0xC0:
            return None
        i += 1 + n
    return None


def qname(msg, end):
    labels, i = [], 12
    while msg[i]:
        labels.append(msg[i + 1:i + 1 + msg[i]])
        i += 1 + msg[i]
    return b".".join(labels).lower()


def reply(msg):
    if len(msg) < 12:
        return None
    end = question_end(msg)
    if end is None:
        return None
    qid, flags = struct.unpack("!HH", msg[:4])
    rd = flags & 0x0100
    question = msg[12:end]
    qtype = struct.unpack("!H", msg[end - 4:end - 2])[0]
    name = qname(msg, end)
    known = name.endswith(KNOWN)
    answers = b""
    ancount = 0
    if known and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 1, 4) + ANSWER_ADDR
        ancount = 1
    rcode = 0 if known else 3
    head = struct.pack("!HHHHHH", qid, 0x8000 | 0x0080 | rd | rcode, 1, ancount, 0, 0)
    return head + question + answers


def main():
    addr, port, delay = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) / 1000.0
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    s.setblocking(False)
    count = [0]
    signal.signal(signal.SIGUSR1, lambda *_: print("queries %d" % count[0], flush=True))
    print("ready", flush=True)
    due = []  # (time, seq, bytes, peer)
    seq = 0
    while True:
        timeout = None
        if due:
            timeout = max(0.0, due[0][0] - time.monotonic())
        try:
            r, _, _ = select.select([s], [], [], timeout)
        except InterruptedError:
            continue
        if r:
            while True:
                try:
                    msg, peer = s.recvfrom(4096)
                except BlockingIOError:
                    break
                count[0] += 1
                out = reply(msg)
                if out is not None:
                    seq += 1
                    heapq.heappush(due, (time.monotonic() + delay, seq, out, peer))
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, out, peer = heapq.heappop(due)
            try:
                s.sendto(out, peer)
            except OSError:
                pass


if __name__ == "__main__":
    main()
