"""A small HTTP/1.1 backend for the HTTP layer's tests.

Serves on the listening socket inherited as file descriptor argv[1] and appends each request line
it reads to the file argv[2]. Every answer says what the backend saw: the request line, the
X-Forwarded-For values, the body length and the client port of the connection it came on.
GET /close closes the connection without an answer; GET /stall never answers and waits for the
connection to be closed.
"""
import http.server
import socket
import sys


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
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                body += self.rfile.read(size)
                self.rfile.readline()
                if size == 0:
                    break
        else:
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
        xff = ",".join(self.headers.get_all("X-Forwarded-For") or [])
        text = "%s %s\nxff=%s\nbody=%d\nport=%d\n" % (
            self.command, self.path, xff, len(body), self.client_address[1])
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
