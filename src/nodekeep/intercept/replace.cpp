#include "nodekeep/intercept/replace.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "nodekeep/intercept/files.h"
#include "util/gofmt.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep::intercept {
namespace {

// What the watcher learns of one change in the watched folder.
struct FileEvent {
  std::string name;  // the full path
  uint32_t mask = 0;
  bool createOrWrite() const {
    return mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO);
  }
};

std::string Describe(const FileEvent& e) {
  std::string ops;
  for (auto [bit, name] : {std::pair{IN_CREATE, "CREATE"},
                           {IN_MODIFY, "WRITE"},
                           {IN_CLOSE_WRITE, "CLOSE_WRITE"},
                           {IN_MOVED_TO, "MOVED_TO"},
                           {IN_MOVED_FROM, "RENAME"},
                           {IN_DELETE, "REMOVE"}}) {
    if (!(e.mask & bit)) continue;
    if (!ops.empty()) ops += '|';
    ops += name;
  }
  return "{Name:" + e.name + " Op:" + ops + "}";
}

// Reads the folder's inotify events into `out` until `quit` is signalled; a folder that is not
// there (or goes away) is watched again every `retry`. A folder watched anew reports the path as
// created, since it may have appeared meanwhile.
void ReadEvents(const std::string& path, util::Duration retry, int quit,
                const util::ChanPtr<FileEvent>& out) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) log::Error("failed to make a file-change notifier: %s", strerror(errno));
  int wd = -1;
  bool told = false;
  const int retryMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(retry).count());
  for (;;) {
    if (in >= 0 && wd < 0) {
      wd = inotify_add_watch(in, dir.c_str(),
                             IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM |
                                 IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF);
      if (wd < 0 && !told) {
        log::Error("failed to watch %s: %s (trying again)", dir, strerror(errno));
        told = true;
      } else if (wd >= 0 && told) {
        log::Info("watching %s again", dir);
        told = false;
        out->send({path, IN_CREATE});
      } else if (wd >= 0) {
        log::Debug("watching folder %s", dir);
      }
    }
    pollfd p[2] = {{quit, POLLIN, 0}, {in, POLLIN, 0}};
    if (poll(p, in >= 0 ? 2 : 1, wd < 0 ? retryMs : -1) < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (in < 0 || !(p[1].revents & POLLIN)) continue;
    alignas(inotify_event) char buf[16 * 1024];
    ssize_t n = read(in, buf, sizeof buf);
    for (ssize_t i = 0; n > 0 && i < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
      i += ssize_t(sizeof(inotify_event) + e->len);
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (e->mask & IN_IGNORED) wd = -1;
        continue;
      }
      if (e->len == 0) continue;
      out->send({dir + "/" + std::string(e->name), e->mask});
    }
  }
  if (in >= 0) close(in);
}

}  // namespace

RuleSets::RuleSets(const Settings& s, FileSettings f, std::shared_ptr<ServiceSource> services)
    : s_(s),
      f_(std::move(f)),
      services_(std::move(services)),
      live_(NewLiveSet(s)),
      next_(NewStagingSet(s)) {}

RuleSets::~RuleSets() {
  Stop();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return zombieRuns_ == 0; });
}

void RuleSets::Stop() { stop_->close(); }

// ---- files ----

util::Error RuleSets::AddCIDRsFromFile(CIDRMapInfo& set, const std::string& path) {
  FileText f = ReadFile(path);
  if (f.err) return log::Error("failed to read CIDR file %s: %s", path, f.err.What());
  for (const auto& line : FileContents(f.bytes)) {
    log::Info("CIDR %s", line);
    if (auto err = set.AddCIDR(line)) {
      return log::Error("failed to add cidr %s: %s", line, err.What());
    }
  }
  return {};
}

util::Error RuleSets::AddExceptionsFromFile(CIDRMapInfo& set, const std::string& path) {
  FileText f = ReadFile(path);
  if (f.err) return log::Error("failed to read exception CIDR file %s: %s", path, f.err.What());
  for (const auto& spec : FileContents(f.bytes)) {
    if (auto err = set.AddException(spec)) {
      log::Error("failed to add exception %s", spec);
      return util::Error("failed to add exception " + spec + ": " + err.What());
    }
  }
  return {};
}

util::Error RuleSets::AddCIDRsFromFileAndServices(CIDRMapInfo& set, const std::string& path) {
  util::Error err = AddCIDRsFromFile(set, path);
  AddCIDRsFromServices(set);
  return err;
}

void RuleSets::AddCIDRsFromServices(CIDRMapInfo& set) {
  if (!services_ || s_.visibilityOnly) return;
  for (const auto& svc : services_->ServiceLines()) {
    const char* side = svc.server ? "service CIDRs" : "client CIDRs";
    std::string failure;
    if (svc.err) {
      failure = svc.server ? util::gofmt("failed to extract CIDRs from service %s: %s", svc.id,
                                         svc.err.What())
                           : util::gofmt(
                                 "failed to extract client CIDRs for service ID=%s: "
                                 "%s: reason %s",
                                 svc.id, svc.err.What(), svc.reason);
      if (!svc.reason.empty()) failure = util::gofmt("%s: Reason %s", failure, svc.reason);
    } else {
      log::Info(svc.server ? "adding %d service CIDRs for service ID=%s: CIDRS %+v"
                           : "adding %d client CIDRs for service ID=%s: CIDRs %+v",
                svc.lines.size(), svc.id, svc.lines);
      if (auto err = set.AddCIDRs(svc.lines)) {
        failure = util::gofmt("failed to add %s %+v for service ID=%s: %s", side, svc.lines, svc.id,
                              err.What());
      }
    }
    if (!failure.empty()) {
      log::Warn("%s", failure);
      services_->RecordHandling(svc, nullptr, failure);
    } else {
      services_->RecordHandling(svc, &svc.lines, svc.reason);
    }
  }
}

std::vector<std::string> RuleSets::interceptionFiles(const std::string& cidrs) const {
  return {cidrs, f_.dir + "/server-cidr.txt", f_.dir + "/client-cidr.txt"};
}

util::Error RuleSets::addFiles(CIDRMapInfo& set, const std::string& cidrs, bool servicesAlways) {
  bool services = false;
  for (const auto& path : interceptionFiles(cidrs)) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    services = true;
    if (auto err = AddCIDRsFromFileAndServices(set, path)) {
      return log::Error("failed to add CIDRs from %s: %s", path, err.What());
    }
  }
  if (servicesAlways && !services) AddCIDRsFromServices(set);
  return {};
}

// ---- the first application ----

bool RuleSets::chainsToCome() {
  return !s_.visibilityOnly && !live_->GetDidReadFiles() && live_->ChainMissing();
}

util::Error RuleSets::AddException(const std::string& spec) {
  std::lock_guard edits(exceptionEdits_);
  if (chainsToCome()) return live_->RecordException(spec);
  return live_->AddException(spec);
}

util::Error RuleSets::DeleteAllExceptions() {
  std::lock_guard edits(exceptionEdits_);
  if (chainsToCome()) {
    // Listed only (no exceptions file is read yet): nothing to take out of the firewall.
    for (const auto& spec : live_->TakeExceptions()) log::Info("deleting exception %s", spec);
    return {};
  }
  return live_->DeleteAllExceptions(configured_);
}

util::Error RuleSets::SetupCIDRsExceptionsFromFiles() {
  std::lock_guard edits(exceptionEdits_);
  CIDRMapInfo& live = *live_;
  struct Done {
    CIDRMapInfo& set;
    ~Done() { set.SetDidReadFiles(true); }
  } done{live};
  // Exceptions made before (kubelet mode) lose their rules with the clean-up; they are put back.
  const auto earlier = live.TakeExceptions();
  live.CleanupIntercept(true);
  if (s_.visibilityOnly) {
    log::Info("visibility-only mode, ignoring CIDRs");
    return {};
  }
  if (auto err = live.InitIntercept()) {
    return log::Error("failed to set up intercept: %s", err.What());
  }
  for (const auto& spec : earlier) {
    if (auto err = live.AddException(spec)) {
      log::Error("failed to add exception %s again: %s", spec, err.What());
    }
  }
  const std::string exceptions = f_.dir + "/exceptions.txt";
  std::error_code ec;
  if (std::filesystem::exists(exceptions, ec)) {
    // What the file installs is appended to the list (those before a failure stay installed).
    const size_t before = live.CurrentExceptions().size();
    util::Error err = AddExceptionsFromFile(live, exceptions);
    auto listed = live.CurrentExceptions();
    configured_.assign(listed.begin() + std::min(before, listed.size()), listed.end());
    if (err) return log::Error("failed to add exceptions from %s: %s", exceptions, err.What());
  }
  // The registered services' lines are read after each interception file present: the rebuild
  // requests queued until now (the services file read at start-up) are answered here, and the
  // watcher does not rebuild the same rules right after. Requests from now on lead to a rebuild.
  const std::string cidrs = f_.dir + "/cidrs.txt";
  int answered = 0;
  if (std::ranges::any_of(interceptionFiles(cidrs), [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
      })) {
    while (live.GetServiceUpdateCh()->try_recv()) answered++;
  }
  util::Error err = addFiles(live, cidrs);
  if (!err) {
    if (auto e = live.CommitIntercept()) err = log::Error("failed to commit CIDRs: %s", e.What());
  }
  // Nothing in force: a rebuild asked for before is still wanted.
  if (err && answered > 0) ScheduleUpdate();
  return err;
}

// ---- replacement ----

void RuleSets::ReplaceCIDRsFromFileAndServices(const std::string& path) {
  if (s_.visibilityOnly) return;
  CIDRMapInfo &live = *live_, &next = *next_;
  // What an earlier replacement could not remove goes first.
  (void)live.RemoveLeftovers(live.SwapLeftovers(next));
  next.CleanupIntercept(true);

  util::Error err = next.InitIntercept();
  std::vector<Exception> copied;
  if (!err) {
    auto c = live.CopyExceptionsTo(next);
    err = c.err;
    copied = std::move(c.value);
  }
  // A missing watched file is empty: the services' lines are taken all the same.
  if (!err) err = addFiles(next, path, true);
  if (!err) err = next.CommitIntercept();
  util::Result<std::string> staged;
  if (!err) {
    staged = next.NatRules();
    err = staged.err;
  }
  if (err) {
    log::Error("%s", err.What());
    next.CleanupIntercept(true);
  } else {
    log::Info("about to swap old CIDRs: %+v\nfor new CIDRs: %+v", live.CurrentCIDRs(),
              next.CurrentCIDRs());
    if (auto e = live.ActivateNext(next, copied, staged.value)) {
      log::Error("failed to activate next CIDRs, keeping existing CIDRs: %s", e.What());
      log::Info("current CIDRs: %+v", live.CurrentCIDRs());
      next.CleanupIntercept(true);
    } else {
      if (auto left = live.RemoveLeftovers(live.SwapLeftovers(next))) {
        log::Warn("the replaced rules are out of use but not yet removed (next time): %s",
                  left.What());
      }
      startKillZombies();
    }
  }
  next.ReInit("SORVELnext", "sorvelservicenext", "sorvelcidrnext");
  live.EnhanceNodekeepCIDRsExceptions();
}

// ---- the watcher ----

void RuleSets::ScheduleUpdate() { (void)live_->GetServiceUpdateCh()->try_send(true); }

void RuleSets::DrainServiceUpdateCh() {
  while (live_->GetServiceUpdateCh()->try_recv()) {
  }
}

void RuleSets::WatchOptSorvel(const std::string& path) {
  log::Info("watching %s", path);
  FileText first = ReadFile(path);
  if (first.err && !first.missing) log::Error("%s", first.err.What());
  std::string content = first.bytes;

  const int quit = eventfd(0, EFD_CLOEXEC);
  if (quit < 0) {
    log::Error("watcher: %s", strerror(errno));
    return;
  }
  auto events = util::MakeChan<FileEvent>(64);
  std::jthread reader([&] { ReadEvents(path, kWatchRetry, quit, events); });
  // The reader may be blocked sending: the loop takes events until the reader is gone.
  struct End {
    int quit;
    util::ChanPtr<FileEvent> events;
    std::jthread& reader;
    ~End() {
      uint64_t one = 1;
      (void)!write(quit, &one, sizeof one);
      std::jthread drain([ev = events] {
        while (ev->recv().ok) {
        }
      });
      reader.join();
      events->close();
      drain.join();
      close(quit);
    }
  } end{quit, events, reader};

  auto timer = s_.clock->NewTimer(kWatchDebounce);
  timer->Stop();
  bool armed = false;
  const auto updates = live_->GetServiceUpdateCh();
  util::SetTaskState("watching " + path);
  for (bool run = true; run;) {
    util::Select(util::Recv(updates,
                            [&](bool, bool ok) {
                              if (!ok) {
                                run = false;
                                return;
                              }
                              DrainServiceUpdateCh();
                              FileText f = ReadFile(path);
                              if (f.err && !f.missing) {
                                log::Error("%s", f.err.What());
                                return;
                              }
                              log::Info("replacing CIDRs due to registered service change");
                              ReplaceCIDRsFromFileAndServices(path);
                              content = std::move(f.bytes);
                            }),
                 util::Recv(events,
                            [&](FileEvent e, bool ok) {
                              if (!ok) return;
                              log::Info("event: %s", Describe(e));
                              if (e.name != path || !e.createOrWrite()) return;
                              log::Info("created/modified CIDR file: %s", path);
                              if (!armed) {
                                timer->Reset(kWatchDebounce);
                                armed = true;
                              }
                            }),
                 util::Recv(timer->C,
                            [&](util::Clock::Time, bool) {
                              log::Info("CIDR checker timer fired");
                              armed = false;
                              FileText f = ReadFile(path);
                              if (f.err && !f.missing) {
                                log::Error("%s", f.err.What());
                                return;
                              }
                              if (f.bytes == content) {
                                log::Info("CIDR file contents have not changed: %s", content);
                                return;
                              }
                              log::Info("CIDR file=%s, contents changed: %s", path, f.bytes);
                              ReplaceCIDRsFromFileAndServices(path);
                              content = std::move(f.bytes);
                            }),
                 util::Recv(stop_, [&](bool, bool) { run = false; }));
  }
}

// ---- the zombie breaker ----

void RuleSets::startKillZombies() {
  {
    std::lock_guard lk(mu_);
    zombieRuns_++;
  }
  util::StartTask("KillZombies", [this] {
    KillZombies();
    std::lock_guard lk(mu_);
    if (--zombieRuns_ == 0) cv_.notify_all();
  });
}

void RuleSets::KillZombies() {
  if (s_.visibilityOnly) return;
  CIDRMapInfo& live = *live_;
  live.SetDeleteConntrack(true);
  const auto lines = NormalizeCIDRs(live.CurrentCIDRs());
  const auto exceptions = NormalizeCIDRs(live.CurrentExceptions());
  const std::string listener = "127.0.0.1:" + std::to_string(s_.listenPort);
  for (int run = 1; run <= 2; run++) {
    if (run == 2) {
      auto pause = s_.clock->NewTimer(kBetweenZombieRuns);
      if (util::Select(util::Recv(pause->C), util::Recv(stop_)) != 0) return;
    }
    log::Info("MKCONN starting zombies %d", run);
    mkconn::Zombies(live, exceptions, lines, listener, *s_.clock, stop_);
    log::Info("MKCONN done zombies %d", run);
  }
}

}  // namespace nk::nodekeep::intercept
