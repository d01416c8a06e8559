#pragma once
// A real Docker daemon for tests: Debian's dockerd started in a network namespace of its own, with
// its own data root, exec root, pid file, socket, containerd namespaces and an empty daemon
// configuration, so it never meets a system daemon; bridge networking, iptables and masquerading
// are off, and containers run with no network or the namespace's own. Nothing can be pulled: the
// image "nktest:1" is imported from Debian's busybox-static (/bin/busybox and its links).
//
//   if (auto why = DockerHost::SkipReason(); !why.empty()) GTEST_SKIP() << why;
//   auto host = DockerHost::Start();              // throws std::runtime_error on failure
//   std::string id = host->Run("web", {"sleep", "1000"});
//   host->Docker({"pause", id});
//
// The destructor removes every container, stops the daemon by its process ID and removes its
// directories and namespace.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/netns/netns.h"

namespace nk::testdocker {

class DockerHost {
 public:
  static constexpr const char* kImage = "nktest:1";

  // Why a real daemon cannot run here (not root, a tool missing, namespaces refused), or empty.
  static std::string SkipReason();
  static std::unique_ptr<DockerHost> Start();
  ~DockerHost();
  DockerHost(const DockerHost&) = delete;
  DockerHost& operator=(const DockerHost&) = delete;

  std::string Endpoint() const { return "unix://" + socket_; }
  const std::string& Socket() const { return socket_; }
  const testnet::NetNs& Ns() const { return *ns_; }

  // The docker command line against this daemon; its standard output, trimmed. Throws on failure.
  std::string Docker(const std::vector<std::string>& args) const;
  // "docker run -d --network none --name <name> nktest:1 <cmd...>" plus extra options placed
  // before the image; the new container's ID.
  std::string Run(const std::string& name, const std::vector<std::string>& cmd,
                  const std::vector<std::string>& options = {}) const;
  // Stops the daemon (its containers stop with it; those with a restart policy start again) and
  // starts it again on the same directories and socket.
  void RestartDaemon();
  // The imported image's ID.
  const std::string& ImageID() const { return image_id_; }

 private:
  DockerHost() = default;
  void Launch();
  void StartDaemon();
  void StopDaemon();
  void Shutdown();

  std::unique_ptr<testnet::NetNs> ns_;
  std::string dir_;
  std::string socket_;
  std::string image_id_;
  pid_t pid_ = -1;
};

}  // namespace nk::testdocker
