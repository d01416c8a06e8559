#include "nodekeep/kernel/transport.h"

#include <netlink/genl/ctrl.h>
#include <netlink/genl/family.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "nodekeep/kernel/protocol.h"
#include "util/gofmt.h"

namespace nk::nodekeep::kernel {

namespace {

class LibnlConn final : public KernelConn {
 public:
  LibnlConn(nl_sock* sk, nl_cache* cache, int family, int fd)
      : sk_(sk), cache_(cache), family_(family), fd_(fd) {}
  ~LibnlConn() override {
    nl_cache_free(cache_);
    nl_socket_free(sk_);  // closes the descriptor
  }
  int Fd() const override { return fd_; }
  int Family() const override { return family_; }
  void Send(nl_msg* msg) override {
    if (!msg) return;
    nl_send_auto(sk_, msg);
    nlmsg_free(msg);
  }

 private:
  nl_sock* sk_;
  nl_cache* cache_;
  const int family_, fd_;
};

// The set-up steps shared by both connections: the receiver reports on the console, the remover
// in the log.
std::unique_ptr<KernelConn> Setup(bool receiver) {
  auto error = [&](std::string_view text) {
    if (receiver) {
      StdConsole(true, text);
    } else {
      GoQlogError(text);
    }
  };
  auto info = [&](std::string_view text) {
    if (receiver) {
      StdConsole(false, text);
    } else {
      GoQlogInfo(text);
    }
  };
  nl_sock* sk = nl_socket_alloc();
  if (!sk) {
    error("Failed to allocate netlink socket\n");
    return nullptr;
  }
  nl_socket_disable_seq_check(sk);
  nl_socket_disable_auto_ack(sk);
  if (genl_connect(sk) != 0) {
    error("genetlink connect failed\n");
    nl_socket_free(sk);
    return nullptr;
  }
  nl_cache* cache = nullptr;
  if (int rc = genl_ctrl_alloc_cache(sk, &cache); rc != 0) {
    error(receiver ? util::gofmt("Failed to allocate controller cache, error=%d\n", rc)
                   : std::string("Failed to allocate controller cache\n"));
    nl_socket_free(sk);
    return nullptr;
  }
  info(receiver ? "Allocated controller cache" : "Allocated controller cache\n");
  genl_family* fam = genl_ctrl_search_by_name(cache, kFamilyName);
  if (!fam) {
    error("Failed to lookup family SORVEL\n");
    nl_cache_free(cache);
    nl_socket_free(sk);
    return nullptr;
  }
  const int family = genl_family_get_id(fam);
  genl_family_put(fam);
  info(util::gofmt("Found family SORVEL with numeric id %d\n", family));
  const int fd = nl_socket_get_fd(sk);
  if (fd < 0) {
    error("Failed to get file descriptor for nl_sock sk\n");
    nl_cache_free(cache);
    nl_socket_free(sk);
    return nullptr;
  }
  return std::make_unique<LibnlConn>(sk, cache, family, fd);
}

}  // namespace

void StdConsole(bool err, std::string_view text) {
  std::FILE* f = err ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::unique_ptr<KernelConn> LibnlTransport::ConnectReceiver() { return Setup(true); }
std::unique_ptr<KernelConn> LibnlTransport::ConnectRemover() { return Setup(false); }

}  // namespace nk::nodekeep::kernel
