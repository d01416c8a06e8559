"""Websocket peers for the HTTP layer's tests (Python's websockets library).

  ws_peers.py server FD LOG   echo server on the inherited listening socket FD; writes the close
                              code of every connection the client side closed to LOG. A text
                              message "close NNNN" makes it close with code NNNN; "fragments"
                              is answered with a text message in three frames, a ping between
                              them. Path /missing is answered 404 "no such socket".
  ws_peers.py sink FD LOG N   accepts every websocket upgrade itself and reads what follows
                              without looking at it; writes "held" to LOG once a connection has
                              brought N bytes.
  ws_peers.py client URL      connects (offering subprotocols "superchat" and "chat"), prints the
                              chosen subprotocol, echoes of a text and a binary message, asks the
                              server to close with 4001 and prints the code it sees.
  ws_peers.py closer URL      connects and closes with code 4002.
  ws_peers.py exchange URL    sends a text and a binary message in fragments with pings between
                              them, asks for a fragmented answer, closes with 4003; prints what
                              came back.
"""
import asyncio
import base64
import hashlib
import http
import random
import socket
import sys
import threading

import websockets


async def serve(fd, log):
    async def echo(ws, path):
        try:
            async for msg in ws:
                if isinstance(msg, str) and msg.startswith("close "):
                    await ws.close(int(msg.split()[1]), "bye")
                    break
                if msg == "fragments":
                    async def pieces():
                        yield "one-"
                        await ws.ping(b"server")
                        yield "two-"
                        yield "three"
                    await ws.send(pieces())
                    continue
                await ws.send(msg)
        except websockets.ConnectionClosed:
            pass
        with open(log, "a") as f:
            f.write("closed %s\n" % ws.close_code)

    async def missing(path, headers):
        if path == "/missing":
            return http.HTTPStatus.NOT_FOUND, [], b"no such socket\n"
        return None

    sock = socket.socket(fileno=fd)
    async with websockets.serve(echo, sock=sock, subprotocols=["chat"], process_request=missing,
                                compression=None):
        await asyncio.Future()


async def client(url):
    try:
        async with websockets.connect(url, subprotocols=["superchat", "chat"],
                                      compression=None) as ws:
            print("subprotocol", ws.subprotocol)
            await ws.send("hello")
            print("text", repr(await ws.recv()))
            await ws.send(b"\x00\x01\xff")
            print("binary", repr(await ws.recv()))
            await ws.send("close 4001")
            try:
                await ws.recv()
            except websockets.ConnectionClosed as e:
                print("closed", e.rcvd.code if e.rcvd else None)
    except websockets.InvalidStatusCode as e:
        print("status", e.status_code)


async def closer(url):
    async with websockets.connect(url, compression=None) as ws:
        await ws.send("hi")
        await ws.recv()
        await ws.close(4002, "done")
        print("closed", ws.close_code)


async def exchange(url):
    async with websockets.connect(url, compression=None) as ws:
        async def text():
            yield "abc"
            await ws.ping(b"client")
            yield "def"
            yield "ghi"
        await ws.send(text())
        print("text", repr(await ws.recv()))
        blob = random.Random(7).randbytes(600 * 1024)
        async def binary():
            for at in range(0, len(blob), 150 * 1024):
                yield blob[at:at + 150 * 1024]
                await ws.ping()
        await ws.send(binary())
        back = await ws.recv()
        print("binary", len(back), back == blob)
        pong = await ws.ping(b"alone")
        await asyncio.wait_for(pong, 10)
        print("pong")
        await ws.send("fragments")
        print("text", repr(await ws.recv()))
        await ws.close(4003, "done")
        print("closed", ws.close_code)


def sink(fd, log, want):
    def one(conn):
        with conn:
            req = b""
            while b"\r\n\r\n" not in req:
                got = conn.recv(4096)
                if not got:
                    return
                req += got
            key = b""
            for line in req.split(b"\r\n"):
                if line.lower().startswith(b"sec-websocket-key:"):
                    key = line.split(b":", 1)[1].strip()
            accept = base64.b64encode(hashlib.sha1(
                key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            total = len(req) - req.index(b"\r\n\r\n") - 4
            buf = bytearray(1 << 20)
            held = False
            while True:
                n = conn.recv_into(buf)
                if n == 0:
                    return
                total += n
                if not held and total >= want:
                    held = True
                    with lock, open(log, "a") as f:
                        f.write("held\n")

    lock = threading.Lock()
    sock = socket.socket(fileno=fd)
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


if sys.argv[1] == "server":
    asyncio.run(serve(int(sys.argv[2]), sys.argv[3]))
elif sys.argv[1] == "sink":
    sink(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
elif sys.argv[1] == "client":
    asyncio.run(client(sys.argv[2]))
elif sys.argv[1] == "exchange":
    asyncio.run(exchange(sys.argv[2]))
else:
    asyncio.run(closer(sys.argv[2]))
