"""Websocket peers for the HTTP layer's tests (Python's websockets library).

  ws_peers.py server FD LOG   echo server on the inherited listening socket FD; writes the close
                              code of every connection the client side closed to LOG. A text
                              message "close NNNN" makes it close with code NNNN. Path /missing
                              is answered 404 "no such socket".
  ws_peers.py client URL      connects (offering subprotocols "superchat" and "chat"), prints the
                              chosen subprotocol, echoes of a text and a binary message, asks the
                              server to close with 4001 and prints the code it sees.
  ws_peers.py closer URL      connects and closes with code 4002.
"""
import asyncio
import http
import socket
import sys

import websockets


async def serve(fd, log):
    async def echo(ws, path):
        try:
            async for msg in ws:
                if isinstance(msg, str) and msg.startswith("close "):
                    await ws.close(int(msg.split()[1]), "bye")
                    break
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


if sys.argv[1] == "server":
    asyncio.run(serve(int(sys.argv[2]), sys.argv[3]))
elif sys.argv[1] == "client":
    asyncio.run(client(sys.argv[2]))
else:
    asyncio.run(closer(sys.argv[2]))
