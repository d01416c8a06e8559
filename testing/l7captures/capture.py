#!/usr/bin/env python3
# Records the first 128 bytes of every request packet that real clients send: curl to a small
# HTTP server and the MariaDB command-line client to a small server that speaks just enough of
# the MySQL protocol (greeting, OK to the login, OK to every statement). Both run on loopback;
# capture.sh runs this inside a network namespace of its own. Writes one hex line per packet.
import socket, struct, subprocess, sys, threading

WINDOW = 128

def serve_http(sock, out):
    while True:
        c, _ = sock.accept()
        data = c.recv(65536)
        if data:
            out.append(data[:WINDOW])
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        c.close()

def packet(seq, payload):
    return struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload

def read_packet(c):
    head = b""
    while len(head) < 4:
        b = c.recv(4 - len(head))
        if not b:
            return None
        head += b
    n = head[0] | head[1] << 8 | head[2] << 16
    body = b""
    while len(body) < n:
        b = c.recv(n - len(body))
        if not b:
            return None
        body += b
    return head + body

OK = b"\x00\x00\x00\x02\x00\x00\x00"

def serve_mysql(sock, out):
    caps = 0x1 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000 | 0x8
    greeting = (b"\x0a" + b"5.5.5-10.11.0-capture\x00" + struct.pack("<I", 7) + b"abcdefgh\x00" +
                struct.pack("<H", caps & 0xffff) + b"\x21" + struct.pack("<H", 2) +
                struct.pack("<H", caps >> 16) + b"\x15" + b"\x00" * 10 + b"ijklmnopqrst\x00" +
                b"mysql_native_password\x00")
    while True:
        c, _ = sock.accept()
        c.sendall(packet(0, greeting))
        if read_packet(c) is None:
            c.close()
            continue
        c.sendall(packet(2, OK))
        while True:
            p = read_packet(c)
            if p is None or p[4] == 0x01:  # COM_QUIT
                break
            out.append(p[:WINDOW])
            c.sendall(packet(1, OK))
        c.close()

def listen():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s

def main():
    http, mysql = [], []
    hs, ms = listen(), listen()
    threading.Thread(target=serve_http, args=(hs, http), daemon=True).start()
    threading.Thread(target=serve_mysql, args=(ms, mysql), daemon=True).start()
    hp, mp = hs.getsockname()[1], ms.getsockname()[1]
    base = "http://127.0.0.1:%d" % hp
    for args in (["-s", base + "/index.html?x=1"],
                 ["-s", "-X", "POST", "-H", "Authorization: Bearer not-a-secret",
                  "-d", "a=1", base + "/api/v1/items"],
                 ["-s", "-X", "DELETE", base + "/api/v1/items/42"],
                 ["-s", "-I", base + "/"]):
        subprocess.run(["curl"] + args, check=True, stdout=subprocess.DEVNULL)
    statements = [
        "SELECT name FROM users WHERE id=1",
        "insert ignore into t1 values (1)",
        "UPDATE low_priority t SET a=1",
        "create table if not exists `x` (a int)",
        "DELETE FROM logs",
        "CALL proc1()",
        "begin",
        "commit",
        "SET autocommit=0",
        "UNLOCK TABLES",
    ]
    for st in statements:
        subprocess.run(["mariadb", "--skip-ssl", "-h", "127.0.0.1", "-P", str(mp), "-u", "app",
                        "-pcapture", "-e", st], check=True, stdout=subprocess.DEVNULL)
    with open(sys.argv[1], "w") as f:
        for p in http:
            f.write("http " + p.hex() + "\n")
        for p in mysql:
            f.write("mysql " + p.hex() + "\n")

main()
