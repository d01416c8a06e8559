#pragma once
// A scriptable HTTP/1.1 server for tests, on a Unix socket or on loopback TCP. Each connection is
// served by a thread of its own that reads one request and hands it to the handler registered for
// the longest matching path prefix (a leading "/v1.NN" API version is ignored); the connection is
// closed when the handler returns. Handlers can answer whole, stream chunks, stall or cut the
// connection anywhere, which real peers cannot be made to do on demand.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nk::testdocker {

class FakeHTTPServer;

// One accepted connection with its request.
class FakeConn {
 public:
  const std::string& Target() const { return target_; }  // as sent, query included
  const std::string& Path() const { return path_; }      // without version prefix and query
  // The request's headers, names in lower case.
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  bool Write(std::string_view bytes);
  // A complete answer with a Content-Length.
  void Respond(int status, std::string_view body);
  // A chunked answer: the head, then one chunk per call, then the terminating chunk.
  void StartChunked(int status = 200);
  bool Chunk(std::string_view data);
  void EndChunked();
  // Waits d, or less when the server stops; false when it stopped.
  bool Sleep(std::chrono::milliseconds d);

 private:
  friend class FakeHTTPServer;
  FakeConn(FakeHTTPServer& s, int fd) : server_(s), fd_(fd) {}
  FakeHTTPServer& server_;
  int fd_;
  std::string target_;
  std::string path_;
  std::map<std::string, std::string> headers_;
};

using FakeHandler = std::function<void(FakeConn&)>;

class FakeHTTPServer {
 public:
  // Listens on a new Unix socket at path, or on 127.0.0.1 with a port of the system's choice.
  static std::unique_ptr<FakeHTTPServer> ListenUnix(const std::string& path);
  static std::unique_ptr<FakeHTTPServer> ListenLoopback();
  // Listens on an IPv4 address and port (0: of the system's choice), e.g. a fixed service address
  // routed as local inside a test's network namespace.
  static std::unique_ptr<FakeHTTPServer> ListenTCP(const std::string& ip, uint16_t port);
  ~FakeHTTPServer();

  // "unix://<path>" or "http://127.0.0.1:<port>".
  const std::string& Address() const { return address_; }

  void Handle(const std::string& prefix, FakeHandler h);
  // Requests seen for a prefix so far (counted before the handler runs).
  int Hits(const std::string& prefix) const;
  // Closes the listener and every open connection, wakes sleeping handlers, joins all threads.
  void Stop();

 private:
  friend class FakeConn;
  explicit FakeHTTPServer(int listen_fd, std::string address, std::string unix_path);
  void AcceptLoop();
  void Serve(int fd);

  const int listen_fd_;
  const std::string address_;
  const std::string unix_path_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, FakeHandler> handlers_;  // guarded by mu_
  std::map<std::string, int> hits_;              // guarded by mu_
  std::vector<int> open_fds_;                    // guarded by mu_
  std::vector<std::thread> threads_;             // guarded by mu_
  std::thread acceptor_;
};

}  // namespace nk::testdocker
