#include "nodekeep/kernel/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log/log.h"
#include "log/writers.h"
#include "util/gofmt.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep::kernel {

namespace {

constexpr int kRecvBufferForced = 4194304;
constexpr size_t kDrainBuffer = 16384;
// Datagrams taken per system call while draining, each into a buffer of its own.
constexpr unsigned kDrainBatch = 32;
constexpr uint32_t kAckEvery = 64;
constexpr size_t kStackCapture = 10485760;
constexpr util::Duration kMonitorPeriod = std::chrono::seconds(300);

}  // namespace

// ---- Watchdog

Watchdog::Watchdog(util::Duration period, std::function<void()> fire)
    : period_(std::chrono::duration_cast<std::chrono::nanoseconds>(period).count()),
      fire_(std::move(fire)),
      thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

int64_t Watchdog::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Watchdog::Set() { deadline_.store(Now() + period_, std::memory_order_release); }

void Watchdog::Reset() {
  if (deadline_.load(std::memory_order_relaxed) != 0)
    deadline_.store(Now() + period_, std::memory_order_release);
}

void Watchdog::Clear() { deadline_.store(0, std::memory_order_release); }

// Sleeps until the deadline, or a whole period while disarmed: a deadline armed meanwhile lies at
// least a period ahead, so no wake-up is needed on the receive thread's path.
void Watchdog::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    const int64_t due = deadline_.load(std::memory_order_acquire);
    const int64_t now = Now();
    if (due != 0 && now >= due) {
      lk.unlock();
      fire_();
      return;
    }
    cv_.wait_for(lk, std::chrono::nanoseconds(due == 0 ? period_ : due - now));
  }
}

// ---- Exit checks and the watchdog's end

bool ShouldExit(const parapet::ConnStatus& status, util::Clock& clock) {
  const auto s = status.Get();
  return s.status != parapet::ConnStatus::kDisconnected && s.connectTime &&
         clock.Now() - *s.connectTime >= kExitAfterConnected;
}

void fireWatchdog(const std::string& reason, const std::string& logDir) {
  std::string stacks = util::DumpTasks();
  if (stacks.size() > kStackCapture) stacks.resize(kStackCapture);
  auto file = std::make_shared<log::RotatingFile>(logDir + "/panic.log", int64_t(1) << 40, 1);
  log::Main().AddFilter("panic", log::Level::Info,
                        std::make_shared<log::IOWriterLogger>(file, log::kFileFormat));
  log::Error("%s", reason);
  if (!stacks.empty()) log::Error("Stack trace: %s", stacks);
  if (log::Close()) {
    std::fflush(nullptr);
    std::fprintf(stderr, "%s\n", reason.c_str());  // the abort's own message
  }
  _exit(2);
}

// ---- The connection keeper

KernelLink::KernelLink(Env env)
    : env_(std::move(env)),
      watchdog_(env_.watchdog, [this] { fireWatchdog("Kernel watchdog fired!", env_.logDir); }) {}

void KernelLink::setState(const char* s) {
  std::lock_guard lk(stateMu_);
  state_ = s;
}

std::string KernelLink::State() const {
  std::lock_guard lk(stateMu_);
  return state_;
}

KernelLink::Counts KernelLink::MsgCounts() const {
  std::shared_lock lk(countMu_);
  return counts_;
}

void KernelLink::GoUpdateMsgCnt(uint32_t count, uint32_t seq) {
  std::unique_lock lk(countMu_);
  counts_ = {count, seq};
}

void KernelLink::doQvnet(int passes) {
  StdConsole(false, "Calling qvnet\n");
  for (int i = 0; passes < 0 || i < passes; i++) {
    setState("CONNECTED");
    util::SetTaskState("connected to the kernel module");
    do_qvnet();
    log::Error(
        "QVNET returned unexpectedly. Is kernel module loaded? Is nodekeep running with "
        "sufficient privilege? Is nodekeep running in host network namespace (--net=host)? "
        "Trying to restore after a delay.");
    setState("DISCONNECTED");
    util::SetTaskState("waiting to reconnect to the kernel module");
    env_.clock->Sleep(env_.retry);
  }
}

int KernelLink::do_qvnet() {
  for (;;) {
    auto conn = env_.transport->ConnectReceiver();
    if (!conn) return -1;
    init_seq();
    if (nl_msg* hello = HelloRequest(conn->Family())) {
      conn->Send(hello);
      GoQlogInfo("Sent hello to kernel\n");
    }
    const int rc = receive_kernel_messages(*conn);
    if (rc != 0) return rc;
  }
}

int KernelLink::receive_kernel_messages(KernelConn& conn) {
  const int fd = conn.Fd();
  const int family = conn.Family();
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kRecvBufferForced, sizeof kRecvBufferForced) !=
      0) {
    GoQlogError(
        util::gofmt("Failed to set netlink socket buffer size to %d bytes\n", kRecvBufferForced));
  }
  bool firstPoll = true;
  uint32_t count = 0, last = kNoSeq;
  // The drain buffers, 8-byte aligned for the records laid over them.
  auto buf = std::make_unique<uint64_t[]>(kDrainBatch * kDrainBuffer / sizeof(uint64_t));
  auto* bytes = reinterpret_cast<uint8_t*>(buf.get());
  iovec iov[kDrainBatch];
  mmsghdr msgs[kDrainBatch];
  for (unsigned i = 0; i < kDrainBatch; i++) {
    iov[i] = {bytes + i * kDrainBuffer, kDrainBuffer};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int timeoutMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(env_.pollTimeout).count());

  for (;; firstPoll = false) {
    pollfd p{fd, POLLIN | POLLERR, 0};
    const int n = poll(&p, 1, timeoutMs);
    if (n < 0 && errno != EINTR) {
      const int e = errno;
      StdConsole(true, std::string("poll: ") + std::strerror(e) + "\n");
      GoQlogError(util::gofmt("poll errno=%d EINTR=%d\n", e, EINTR));
      return -1;
    }
    if (n == 0) {
      if (firstPoll && env_.shouldExit()) {
        GoQlogError("first poll timed out with active Parapet");
        // The log is closed before the end, as for every fatal end.
        if (log::Close()) std::fflush(nullptr);
        _exit(1);
      }
      GoQlogInfo("poll timed out, restarting\n");
      conn.Send(MsgCountRequest(family, last));
      GoUpdateMsgCnt(count, last);
      return 0;
    }
    if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      GoQlogError(p.revents & POLLERR   ? "POLLERR\n"
                  : p.revents & POLLHUP ? "POLLHUP\n"
                                        : "POLLNVAL\n");
      return -1;
    }
    if (n < 0 || !(p.revents & POLLIN)) {
      GoQlogInfo("No new messages, retry\n");
      continue;
    }
    watchdog_.Set();
    for (;;) {
      const int got = recvmmsg(fd, msgs, kDrainBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got; i++) {
        // An empty datagram is skipped; a longer one than its buffer is cut to it.
        if (msgs[i].msg_len == 0) continue;
        const size_t len = std::min<size_t>(msgs[i].msg_len, kDrainBuffer);
        const Message m = ParseMessage({bytes + i * kDrainBuffer, len}, family);
        switch (m.kind) {
          case Message::Family:
            dispatch(m);
            last = m.seq;
            if (++count % kAckEvery == 0) {
              conn.Send(MsgCountRequest(family, last));
              GoUpdateMsgCnt(count, last);
              if (count >= env_.countWrap) count = 0;
            }
            break;
          case Message::Ack:
            GoQlogInfo(util::gofmt("Received netlink ACK for seq %d\n", m.errSeq));
            break;
          case Message::NetlinkError:
            GoQlogError(
                util::gofmt("Received netlink error message %d for seq %d\n", m.error, m.errSeq));
            break;
          case Message::Other:
            GoQlogError(util::gofmt("Unexpected netlink message type %d\n", m.type));
            break;
          case Message::Malformed:
            GoQlogError(util::gofmt("refused kernel message: %s\n", m.why));
            break;
        }
        watchdog_.Reset();
      }
      if (unsigned(got) < kDrainBatch) break;
    }
    watchdog_.Clear();
  }
}

void KernelLink::dispatch(const Message& m) {
  util::Error err;
  switch (m.cmd) {
    case CMD_NEW_LINK:
      if (auto r = DecodeTopoLink(m.payload); !(err = r.err)) env_.handlers->GoAddTopoLink(r.value);
      break;
    case CMD_LINK_ACTIVITY:
      if (auto r = DecodeLinkDetails(m.payload); !(err = r.err))
        env_.handlers->GoAddLinkDetails(r.value);
      break;
    case CMD_CERTIFICATE:
      if (auto r = DecodeCertificate(m.payload); !(err = r.err))
        env_.handlers->GoAddCertificate(r.value);
      break;
    default:
      GoQlogError(util::gofmt("Received generic netlink command %d\n", m.cmd));
      return;
  }
  if (err) GoQlogError(util::gofmt("refused kernel command %d: %s\n", m.cmd, err.What()));
}

void KernelLink::qvnetMonitor() {
  auto tick = env_.clock->NewTicker(kMonitorPeriod);
  util::SetTaskState("logging progress every 300 s");
  for (;;) {
    tick->C->recv();
    std::shared_lock lk(countMu_);
    log::Info("QVNET msgCnt %d seq %d", counts_.msgCnt, counts_.seq);
  }
}

// ---- The link remover

void kernelLinkRemoval(const LinkRemoval& env,
                       util::ChanPtr<std::vector<parapet::LinkPtr>> gcBatches,
                       util::ChanPtr<uint64_t> linkRemoval, std::shared_ptr<util::Ticker> tick) {
  std::unique_ptr<KernelConn> conn;
  for (int tries = 1; !(conn = env.transport->ConnectRemover()); tries++) {
    log::Error("kernel netlink setup returned nil");
    if (env.setupTries >= 0 && tries >= env.setupTries) return;
    util::SetTaskState("waiting to set up the removal connection");
    env.clock->Sleep(env.retry);
  }
  const int family = conn->Family();
  auto removeBatch = [&](const std::vector<parapet::LinkPtr>& batch) {
    for (const auto& rec : batch) {
      if (!rec) continue;
      std::string ip;
      uint32_t port;
      {
        std::shared_lock lk(*env.linkFields);
        ip = rec->Type == "CONNECT" ? rec->DestIP : rec->SrcIP;
        port = static_cast<uint32_t>(rec->DestPort);
      }
      uint64_t id = 0;
      const std::string& text = rec->LinkID;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        log::Warn("strconv.ParseUint: parsing %q: %s", text,
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
        continue;
      }
      if (rec->Type == "ACCEPT") {
        conn->Send(RemoveLinkRequest(family, id, ip, port, 2));
      } else if (rec->Type == "CONNECT") {
        conn->Send(RemoveLinkRequest(family, id, ip, port, 1));
      } else {
        log::Error("unknown link type");
      }
    }
  };
  util::SetTaskState("waiting for links to remove");
  for (bool open = true; open;) {
    util::Select(util::Recv(gcBatches,
                            [&](std::vector<parapet::LinkPtr> batch, bool ok) {
                              if (!(open = ok)) return;
                              removeBatch(batch);
                            }),
                 util::Recv(linkRemoval,
                            [&](uint64_t id, bool ok) {
                              if (!(open = ok)) return;
                              log::Info("kernel will remove link %016x", id);
                              conn->Send(RemoveLinkIDRequest(family, id));
                            }),
                 util::Recv(tick->C, [&] { conn->Send(OutstandingRequest(family)); }));
  }
}

}  // namespace nk::nodekeep::kernel
