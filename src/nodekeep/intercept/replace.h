#pragma once
// The interception files and the live replacement of the rule set.
//
// The first application (once per process) cleans up what an earlier run left, prepares the live
// rule set and fills it from the exceptions file, the interception files and, after each
// interception file, the registered services' own lines; then it commits. Afterwards a watcher
// follows the interception file and the registered services' rebuild requests: each change builds
// a fresh staging rule set beside the live one, which stays in force meanwhile, from the same
// files, and swaps it in. A failure at any point of a replacement leaves the live rule set as it
// was. After the first application and after every swap the zombie breaker runs over the flows
// that bypass the new rules.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mkconn/mkconn.h"
#include "nodekeep/intercept/intercept.h"
#include "util/chan.h"

namespace nk::nodekeep::intercept {

// One registered service's interception lines on one side, as the security state produces them.
struct ServiceCIDRs {
  std::string id;
  bool server = true;  // false: the client side
  std::vector<std::string> lines;
  std::string reason;
  util::Error err;  // the lines could not be produced
};

// The registered services, as far as interception needs them.
class ServiceSource {
 public:
  virtual ~ServiceSource() = default;
  // The server-side services' lines, then the client-side services' (host tags and cluster
  // applied).
  virtual std::vector<ServiceCIDRs> ServiceLines() = 0;
  // Files one side's outcome in the service's handling record: the lines installed (null when
  // they were not) and the reason, or the error's text.
  virtual void RecordHandling(const ServiceCIDRs& svc, const std::vector<std::string>* installed,
                              const std::string& reason) = 0;
};

// A burst of writes to the watched file gives one read, this long after its first event.
inline constexpr util::Duration kWatchDebounce = std::chrono::seconds(2);
// How often the watcher tries again to watch a folder that is not there (or went away).
inline constexpr util::Duration kWatchRetry = std::chrono::seconds(10);

// The pause between the zombie breaker's two runs after an application or a swap.
inline constexpr util::Duration kBetweenZombieRuns = std::chrono::seconds(120);

struct FileSettings {
  std::string dir = "/opt/sorvel";  // "/secret" in kubelet mode
};

class RuleSets {
 public:
  RuleSets(const Settings& s, FileSettings f, std::shared_ptr<ServiceSource> services);
  // Stops, and waits for the zombie breaker's runs to end.
  ~RuleSets();
  RuleSets(const RuleSets&) = delete;
  RuleSets& operator=(const RuleSets&) = delete;

  CIDRMapInfo& Live() { return *live_; }
  CIDRMapInfo& Next() { return *next_; }

  // The first application. It holds the exception edits below for its whole run: the
  // exceptions listed before it (kubelet mode) are taken out, lose their rules with the
  // clean-up and are put back, and an edit in between would be lost or undone. When it reads the
  // registered services' lines, the rebuild requests queued before it are answered by it.
  util::Error SetupCIDRsExceptionsFromFiles();
  // The controller link's exception edits on the live set, each whole either before or after
  // the first application. Before it, where the live chains are not there yet, an exception is
  // listed without rules and the first application installs it. Deleting all leaves the
  // exceptions file's own entries in force: they are configuration, which the link's redial does
  // not replace.
  util::Error AddException(const std::string& spec);
  util::Error DeleteAllExceptions();
  // One file's lines, then the registered services' lines; the file's error.
  util::Error AddCIDRsFromFileAndServices(CIDRMapInfo& set, const std::string& path);
  util::Error AddCIDRsFromFile(CIDRMapInfo& set, const std::string& path);
  util::Error AddExceptionsFromFile(CIDRMapInfo& set, const std::string& path);
  void AddCIDRsFromServices(CIDRMapInfo& set);

  // The folder's interception list, which the watcher follows.
  std::string WatchedFile() const { return f_.dir + "/cidrs.txt"; }
  // Follows the file and the rebuild requests until Stop; a missing file counts as empty.
  void WatchOptSorvel(const std::string& path);
  // One rebuild from the files (the watched path in place of the folder's "cidrs.txt") and swap.
  void ReplaceCIDRsFromFileAndServices(const std::string& path);
  // Runs the zombie breaker twice on the live set, kBetweenZombieRuns apart (on the settings'
  // clock). After Stop its pauses end at once and no further pass starts.
  void KillZombies();

  // Asks for a rebuild; never waits: a full queue drops the request.
  void ScheduleUpdate();
  void DrainServiceUpdateCh();
  // Ends the watcher and the zombie breaker's pauses.
  void Stop();

 private:
  // The interception files present, each followed by the registered services' lines. With
  // `servicesAlways` (a replacement) the services' lines come in even when no file is present.
  util::Error addFiles(CIDRMapInfo& set, const std::string& cidrs, bool servicesAlways = false);
  // The interception files in the order they are read, `cidrs` first.
  std::vector<std::string> interceptionFiles(const std::string& cidrs) const;
  // Before the first application on a host where the live chains are not there yet (a fresh
  // boot): the controller link's exceptions are listed only, and the application installs them.
  bool chainsToCome();
  void startKillZombies();

  const Settings s_;
  const FileSettings f_;
  const std::shared_ptr<ServiceSource> services_;
  const std::unique_ptr<CIDRMapInfo> live_;  // "global CIDR map"
  const std::unique_ptr<CIDRMapInfo> next_;  // "next global CIDR map"
  const util::ChanPtr<bool> stop_ = util::MakeChan<bool>();
  // Held by the first application and by each exception edit of the controller link.
  std::mutex exceptionEdits_;
  // The exceptions the first application installed from the exceptions file, as listed.
  std::vector<std::string> configured_;  // guarded by exceptionEdits_

  std::mutex mu_;
  std::condition_variable cv_;
  int zombieRuns_ = 0;  // guarded by mu_
};

}  // namespace nk::nodekeep::intercept
