"""A small HTTP/1.1 backend for the HTTP layer's tests.

Serves on the listening socket inherited as file descriptor argv[1] and appends each request line
it reads to the file argv[2]. Every answer says what the backend saw: the request line, the
X-Forwarded-For values, the body length and the client port of the connection it came on.
GET /close closes the connection without an answer; GET /stall never answers and waits for the
connection to be closed. GET /big answers 32 MiB, more than the sockets between can hold.
Streamed bodies: GET /trickle/chunked and /trickle/length answer in parts, each part after the first
sent only once a GET /go has come (which answers when that part has gone out). GET /await-chunk
answers "seen=yes" once a chunked request body's first chunk has been read ("seen=no" after 20 s).
"""
import http.server
import socket
import sys
import threading

go = threading.Semaphore(0)
sent = threading.Semaphore(0)
first_chunk = threading.Event()

# The second part of the chunked answer is the bare header of the next chunk.
TRICKLE = {
    "/trickle/chunked": [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"b\r\ndata: one\n\n\r\n", b"b\r\n", b"data: two\n\n\r\n0\r\n\r\n"],
    "/trickle/length": [b"HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\ndata: one\n\n",
                        b"data: two\n\n"],
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        with open(sys.argv[2], "a") as log:
            log.write(self.requestline + "\n")
        if self.path == "/close":
            self.close_connection = True
            return
        if self.path == "/stall":
            self.close_connection = True
            self.rfile.read(1)
            return
        if self.path == "/big":
            self.send_response(200)
            self.send_header("Content-Length", str(32 << 20))
            self.end_headers()
            try:
                self.wfile.write(b"x" * (32 << 20))
            except OSError:
                self.close_connection = True
            return
        if self.path in TRICKLE:
            parts = TRICKLE[self.path]
            self.wfile.write(parts[0])
            for part in parts[1:]:
                if not go.acquire(timeout=20):
                    break
                self.wfile.write(part)
                sent.release()
            return
        if self.path in ("/go", "/await-chunk"):
            if self.path == "/go":
                go.release()
                ok = sent.acquire(timeout=20)
            else:
                ok = first_chunk.wait(20)
            self._text("seen=%s\n" % ("yes" if ok else "no"))
            return
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                body += self.rfile.read(size)
                self.rfile.readline()
                first_chunk.set()
                if size == 0:
                    break
        else:
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
        xff = ",".join(self.headers.get_all("X-Forwarded-For") or [])
        self._text("%s %s\nxff=%s\nbody=%d\nport=%d\n" % (
            self.command, self.path, xff, len(body), self.client_address[1]))

    def _text(self, text):
        data = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = _answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
srv.socket = socket.socket(fileno=int(sys.argv[1]))
srv.serve_forever()
