#include "nodekeep/profiling.h"

#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "log/log.h"
#include "nodekeep/health.h"
#include "util/tasks.h"

#if defined(NK_PROFILING_TCMALLOC)
#include <gperftools/malloc_extension.h>
#endif

namespace nk::nodekeep {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kPprofTuple = asio::as_tuple(asio::use_awaitable);

// The listener is loopback only, but any local user reaches it: every buffer is bounded, the
// connections are few and short, and nothing a request does can end the process.
constexpr size_t kMaxConnections = 8;
constexpr size_t kMaxRequestHeadBytes = 8 * 1024;  // request line and headers; no body is read
constexpr auto kRequestTimeout = 10s;              // for the whole request head, trickled or not
constexpr auto kPprofWriteTimeout = 60s;
constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 600;

constexpr std::string_view kIndex =
    "/debug/pprof/profile?seconds=N  CPU profile of the next N seconds (default 30)\n"
    "/debug/pprof/heap               sampled heap profile\n"
    "/debug/pprof/tasks              task states and thread stacks\n";

// What one server shares between its connections.
struct ServerState {
  std::atomic<size_t> connections{0};
  std::atomic<bool> cpuBusy{false};  // one CPU profile at a time: the profiler is process-wide
};

struct Answer {
  http::status status = http::status::ok;
  std::string body;
  const char* type = "text/plain; charset=utf-8";
};

Answer Text(http::status s, std::string body) { return {s, std::move(body)}; }

// The value of `name` in the query of `target`, if present.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.substr(0, pair.find('=')) != name) continue;
    auto eq = pair.find('=');
    return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return std::nullopt;
}

// A CPU profile in progress: stopped, and its buffer closed, however the request ends.
class CpuRun {
 public:
  explicit CpuRun(std::shared_ptr<ServerState> st) : st_(std::move(st)) {}
  ~CpuRun() {
    if (started_) ProfilerStop();
    if (fd_ >= 0) ::close(fd_);
    if (owned_) st_->cpuBusy = false;
  }
  CpuRun(const CpuRun&) = delete;
  CpuRun& operator=(const CpuRun&) = delete;

  // Empty on success, else why profiling could not start.
  std::string Start() {
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (state.enabled || st_->cpuBusy.exchange(true)) return "CPU profiling is already in use\n";
    owned_ = true;
    // The profile goes to a memory file; the profiler opens it by its /proc name.
    fd_ = ::memfd_create("nodekeep-cpu-profile", MFD_CLOEXEC);
    if (fd_ < 0) return std::string("memfd_create: ") + std::strerror(errno) + "\n";
    std::string path = "/proc/self/fd/" + std::to_string(fd_);
    if (!ProfilerStart(path.c_str())) return "cannot start CPU profiling\n";
    started_ = true;
    return {};
  }

  // Stops profiling and reads the profile.
  util::Result<std::string> Finish() {
    ProfilerStop();
    started_ = false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return {{}, util::Error(std::strerror(errno))};
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {{}, util::Error(n < 0 ? std::strerror(errno) : "short read")};
      got += static_cast<size_t>(n);
    }
    return {std::move(out), {}};
  }

 private:
  std::shared_ptr<ServerState> st_;
  int fd_ = -1;
  bool owned_ = false;
  bool started_ = false;
};

asio::awaitable<Answer> CpuProfile(std::string_view target, std::shared_ptr<ServerState> st) {
  int seconds = kDefaultSeconds;
  if (auto v = QueryValue(target, "seconds")) {
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
    if (ec != std::errc() || end != v->data() + v->size() || seconds < 1 || seconds > kMaxSeconds) {
      co_return Text(http::status::bad_request, "seconds must be a whole number from 1 to " +
                                                    std::to_string(kMaxSeconds) + "\n");
    }
  }
  CpuRun run(st);
  if (std::string why = run.Start(); !why.empty()) {
    co_return Text(http::status::conflict, std::move(why));
  }
  asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  co_await wait.async_wait(kPprofTuple);
  auto profile = run.Finish();
  if (profile.err) {
    co_return Text(http::status::internal_server_error,
                   "reading the CPU profile: " + profile.err.What() + "\n");
  }
  co_return Answer{http::status::ok, std::move(profile.value), "application/octet-stream"};
}

Answer HeapProfile() {
#if defined(NK_PROFILING_TCMALLOC)
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return Text(http::status::ok, std::move(sample));
#else
  return Text(http::status::not_implemented,
              "heap profiles need the tcmalloc allocator, which this build does not use\n");
#endif
}

asio::awaitable<Answer> Route(const http::request<http::empty_body>& req,
                              std::shared_ptr<ServerState> st) {
  if (req.method() != http::verb::get) {
    co_return Text(http::status::method_not_allowed, "only GET is served\n");
  }
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/debug/pprof/profile") co_return co_await CpuProfile(target, std::move(st));
  if (path == "/debug/pprof/heap") co_return HeapProfile();
  // Bounded: the dump waits a short while at most for each thread's stack.
  if (path == "/debug/pprof/tasks") co_return Text(http::status::ok, util::DumpTasks());
  if (path == "/debug/pprof/" || path == "/debug/pprof") {
    co_return Text(http::status::ok, std::string(kIndex));
  }
  co_return Text(http::status::not_found, "404 page not found\n");
}

// One request per connection, then the connection is closed.
asio::awaitable<void> Serve(beast::tcp_stream stream, std::shared_ptr<ServerState> st) {
  struct Count {
    ServerState& s;
    ~Count() { s.connections--; }
  } count{*st};
  beast::flat_buffer buf(kMaxRequestHeadBytes);
  http::request_parser<http::empty_body> parser;  // a request with a body is refused
  parser.header_limit(kMaxRequestHeadBytes);
  stream.expires_after(kRequestTimeout);
  auto [ec, n] = co_await http::async_read(stream, buf, parser, kPprofTuple);
  if (ec) co_return;
  const auto& req = parser.get();
  Answer a = co_await Route(req, st);
  http::response<http::string_body> res{a.status, req.version()};
  res.set(http::field::content_type, a.type);
  res.body() = std::move(a.body);
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(kPprofWriteTimeout);
  std::tie(ec, n) = co_await http::async_write(stream, res, kPprofTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(tcp::acceptor acceptor, std::shared_ptr<ServerState> st) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kPprofTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was accepted: pause, then go on.
      asio::steady_timer pause(acceptor.get_executor(), 50ms);
      co_await pause.async_wait(kPprofTuple);
      continue;
    }
    if (st->connections.fetch_add(1) >= kMaxConnections) {
      st->connections--;
      continue;  // the socket closes here
    }
    asio::co_spawn(acceptor.get_executor(), Serve(beast::tcp_stream(std::move(sock)), st),
                   LogEscaped("profiling server: connection"));
  }
}

// The loopback endpoint `address` names, IPv4 first.
util::Result<tcp::endpoint> LoopbackEndpoint(asio::io_context& io, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return {{}, util::Error("listen tcp " + address + ": missing port in address")};
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return {{}, util::Error("listen tcp " + address + ": " + ec.message())};
  std::optional<tcp::endpoint> chosen;
  for (const auto& r : results) {
    tcp::endpoint e = r.endpoint();
    if (!e.address().is_loopback()) continue;
    if (!chosen || (e.address().is_v4() && !chosen->address().is_v4())) chosen = e;
  }
  if (!chosen) {
    return {{}, util::Error("listen tcp " + address + ": not a loopback address")};
  }
  return {*chosen, {}};
}

}  // namespace

bool HeapProfilesAvailable() {
#if defined(NK_PROFILING_TCMALLOC)
  return true;
#else
  return false;
#endif
}

util::Result<uint16_t> startProfilingServer(asio::io_context& io, const std::string& address) {
  auto ep = LoopbackEndpoint(io, address);
  if (ep.err) return {0, ep.err};
  beast::error_code ec;
  tcp::acceptor a(io);
  a.open(ep.value.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep.value, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {0, util::Error("listen tcp " + address + ": " + ec.message())};
  uint16_t port = a.local_endpoint().port();
  asio::co_spawn(io, Accept(std::move(a), std::make_shared<ServerState>()),
                 LogEscaped("profiling server: listener"));
  return {port, {}};
}

void StartProfilingServerTask(std::string address) {
  util::StartTask("profiling server", [address] {
    asio::io_context io;
    auto port = startProfilingServer(io, address);
    util::Error err = port.err;
    if (!err) {
      util::SetTaskState("serving the profiling pages on " + address);
      RunIoContext(io);  // a throwing handler is logged; the server goes on
      err = util::Error("profiling server stopped");
    }
    std::fprintf(stderr, "%s\n", err.What().c_str());
    std::fflush(stderr);
  });
}

}  // namespace nk::nodekeep
