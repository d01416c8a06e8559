#pragma once
// Mount namespaces for tests: a thread of the test's own sees chosen files bound over system
// paths (a hosts file of the test's names over /etc/hosts, a recording tool over the path where
// the agent runs its firewall tool), and so do the threads and processes that thread starts. The
// rest of the process, and the rest of the machine, see nothing of it.

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace nk::testnet {

// A file (or folder) bound over a path. A path that does not exist is made inside the namespace:
// its nearest existing folder (only /opt, /run or a folder below /opt or /tmp) gets an empty file
// system of its own there first, hiding what that folder held from the namespace, then the
// missing folders and the file. A dangling link is refused; a link is covered itself, so the
// file it leads to stays what it was under its other names.
struct Bind {
  std::string from, over;
};

// Runs f on a new thread in a mount namespace of its own (nothing it mounts propagates out) with
// the binds in place, and waits for it. An error when the namespace or a bind cannot be made
// (then f does not run). What f throws is thrown again on the caller's thread.
util::Error WithBinds(const std::vector<Bind>& binds, const std::function<void()>& f);

// WithBinds' namespace, entered by the calling thread itself until the object goes, when the
// thread returns to the namespace it came from: for fixtures whose objects are made, and whose
// tasks are started, on the test's own thread. Threads started meanwhile stay in it. err() says
// why it could not be made (then nothing is bound and the thread stays where it was).
class BindsHere {
 public:
  explicit BindsHere(const std::vector<Bind>& binds);
  ~BindsHere();
  BindsHere(const BindsHere&) = delete;
  BindsHere& operator=(const BindsHere&) = delete;
  const util::Error& err() const { return err_; }

 private:
  int back_ = -1;  // the namespace the thread came from
  int cwd_ = -1;   // and its working folder, which a change of mount namespace resets to the root
  util::Error err_;
};

// Removes path (with what it holds) when the process that called this ends by exit: for a test's
// temporary files that a process may not live to remove itself, such as the child of a death test
// run again from the start, which exits inside the test. Not in a forked child that happens to run
// exit handlers. Removing the path earlier is harmless.
void RemoveAtExit(const std::string& path);

// Where the search path finds a command of that name; empty when nowhere.
std::string OnSearchPath(const std::string& name);

// Runs f on a new thread in the mount namespace of process `pid` (one the test started: its /proc
// may be that of a pid namespace of its own) and waits for it. Nothing is mounted. What f throws is
// thrown again on the caller's thread.
util::Error InMountsOf(pid_t pid, const std::function<void()>& f);

// WithBinds with a hosts file over /etc/hosts that names "localhost" and each (name, address)
// pair, and a name-service switch that consults that file alone: name lookups by f and the
// threads it starts find the test's names, fail at once for any other, and never reach a name
// server. `more` are bound as well.
util::Error WithHosts(const std::vector<std::pair<std::string, std::string>>& names,
                      const std::function<void()>& f);
util::Error WithHosts(const std::vector<std::pair<std::string, std::string>>& names,
                      const std::vector<Bind>& more, const std::function<void()>& f);

// The system's bundle of trusted roots, which OpenSSL's default verify paths load. Bound over
// with a test's own root (TrustedRoot), TLS clients that trust the system's roots trust the
// test's servers, and only them, inside the namespace.
inline constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";
inline Bind TrustedRoot(const std::string& pemFile) { return {pemFile, kSystemRoots}; }

}  // namespace nk::testnet
