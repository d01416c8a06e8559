#include "proc/procs.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "log/log.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::proc {

namespace {

using namespace std::chrono_literals;

// Shells and wrappers, as command names and as first arguments (a login shell's first argument
// carries a leading "-").
const std::set<std::string, std::less<>>& Shells() {
  static const std::set<std::string, std::less<>> set = [] {
    std::set<std::string, std::less<>> s;
    for (const char* prefix :
         {"", "-", "/bin/", "/usr/bin/", "/usr/local/bin/", "/opt/local/bin/"}) {
      for (const char* name :
           {"bash", "csh", "ksh", "dash", "static-sh", "sh", "sudo", "rbash", "screen", "su", "env",
            "mesos-container", "mesos-slave", "mesos-executor", "runsv"}) {
        s.insert(std::string(prefix) + name);
      }
    }
    return s;
  }();
  return set;
}

// Daemons whose children of init of the same name and labels are one application.
bool InitDaemon(std::string_view name) {
  for (std::string_view d : {"sshd", "apache2", "getty", "cron", "atd", "runsvdir"}) {
    if (name == d) return true;
  }
  return false;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

std::string_view FirstArg(const processInfo& p) {
  return p.cmdline.empty() ? std::string_view() : std::string_view(p.cmdline[0]);
}

std::string Value(const LabelMap* m, const std::string& key) {
  if (m == nullptr) return {};
  auto it = m->find(key);
  return it == m->end() ? std::string() : it->second;
}

std::string AppLabel(const LabelMap* m) {
  if (m != nullptr && m->count("sorvel.app")) return Value(m, "sorvel.app");
  return Value(m, "com.sorvelops.app");
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

bool shell(const std::vector<std::string>& args, std::string_view name) {
  if (args.empty()) return false;
  const auto& shells = Shells();
  if (shells.count(name) || (name.empty() && shells.count(args[0]))) return true;
  if (name.ends_with("sudo") || std::string_view(args[0]).ends_with("sudo")) return true;
  for (size_t i = 1; i < args.size(); i++) {
    if (!args[i].starts_with('-')) return false;
  }
  return true;
}

Procs::Procs(ProcsOptions opts)
    : tgids_(facts_), clock_(opts.clock != nullptr ? *opts.clock : util::Clock::Real()) {}

Procs::~Procs() {
  stop_->close();
  if (detector_.joinable()) detector_.join();
}

util::Error Procs::Start() {
  if (!detector_.joinable()) detector_ = std::thread([this] { detectHighFreq(); });
  return facts_.Init();
}

void Procs::StartOrExit() {
  if (auto err = Start()) {
    std::printf("%s\n", err.What().c_str());
    std::fflush(stdout);
    std::exit(1);
  }
}

bool Procs::IsHighFreq(std::string_view name) const {
  if (name.empty()) return false;
  std::shared_lock lk(hf_mu_);
  return highFreq_.count(std::string(name)) != 0;
}

void Procs::countStart(const std::string& name) {
  std::unique_lock lk(counts_mu_);
  int minute = ++startsPerMinute_[name];
  int hour = ++startsPerHour_[name];
  if (minute > kMaxStartsPerMinute || hour > kMaxStartsPerHour) {
    std::unique_lock hf(hf_mu_);
    highFreq_.insert(name);
  }
}

void Procs::resetWindow(bool hour) {
  {
    std::shared_lock counts(counts_mu_);
    std::unique_lock hf(hf_mu_);
    for (auto it = highFreq_.begin(); it != highFreq_.end();) {
      auto m = startsPerMinute_.find(*it);
      auto h = startsPerHour_.find(*it);
      bool minute_ok = m == startsPerMinute_.end() || m->second <= kMaxStartsPerMinute;
      bool hour_ok = h == startsPerHour_.end() || h->second <= kMaxStartsPerHour;
      it = minute_ok && hour_ok ? highFreq_.erase(it) : std::next(it);
    }
  }
  std::unique_lock counts(counts_mu_);
  (hour ? startsPerHour_ : startsPerMinute_).clear();
}

void Procs::detectHighFreq() {
  util::Task task("detectHighFreq", true);
  auto minute = clock_.NewTicker(60s);
  auto hour = clock_.NewTicker(3600s);
  for (;;) {
    task.SetState("waiting for the next window");
    int which = 0;
    util::Select(util::Recv(minute->C, [&] { which = 1; }), util::Recv(hour->C, [&] { which = 2; }),
                 util::Recv(stop_, [&] { which = 0; }));
    if (which == 0) return;
    resetWindow(which == 2);
    resets_++;
  }
}

void Procs::recordPath(const std::vector<processInfo>& path, int32_t super, const std::string& name,
                       const LabelsPtr& labels) {
  LabelMap scratch;
  const LabelMap& shown = Loggable(labels.get(), scratch);
  for (const processInfo& p : path) {
    log::Info("associating labels %v with tgid %d, super tgid %d", shown, p.tgid, super);
    tgids_.Add(p.tgid, super, name, labels);
    if (p.tgid == super) break;
  }
}

Procs::SuperResult Procs::recordChildOfInit(int32_t tgid) {
  auto [info, err] = facts_.getProcessInfo(tgid);
  if (err) {
    tgids_.Add(tgid, tgid, "", nullptr);
    return {tgid, "", nullptr, err};
  }
  auto labels = info.labels ? std::make_shared<LabelMap>(std::move(*info.labels)) : nullptr;
  int32_t super = tgid;
  auto older = tgids_.InitChildVal(info.comm);
  if (older.found && facts_.Exists(older.tgid) && InitDaemon(info.comm)) {
    std::string app = AppLabel(labels.get());
    std::string older_app = AppLabel(older.labels.get());
    std::string service = Value(labels.get(), "com.sorvelops.servicename");
    std::string older_service = Value(older.labels.get(), "com.sorvelops.servicename");
    if (app != older_app) {
      log::Warn("sorvelApp %s != app %s for child of init tgid %d, older child of init %d, comm %s",
                app, older_app, tgid, older.tgid, info.comm);
    } else if (service != older_service) {
      log::Warn(
          "sorvelApp %s != service %s for child of init tgid %d, older child of init %d, comm %s",
          service, older_service, tgid, older.tgid, info.comm);
    } else {
      log::Info("tgid %d %s: child of init matches tgid %d", tgid, info.comm, older.tgid);
      Merge(labels.get(), older.labels.get());
      super = older.tgid;
    }
  } else {
    log::Info("recording child of init tgid %d %s", tgid, info.comm);
    tgids_.InitChildAdd(tgid, info.comm);
  }
  LabelsPtr shared = std::move(labels);
  tgids_.Add(tgid, super, info.comm, shared);
  return {super, info.comm, shared, {}};
}

Procs::SuperResult Procs::Super(int32_t tgid, int32_t ppid) {
  log::Info("Super(%d, %d)", tgid, ppid);
  if (auto hit = tgids_.Val(tgid); hit.found) return {hit.super, hit.name, hit.labels, {}};
  if (ppid == 1) {
    log::Info("parent=1");
    return recordChildOfInit(tgid);
  }
  if (!facts_.Exists(tgid) && (ppid == 0 || !facts_.Exists(ppid))) {
    return {0, "", nullptr,
            util::Error(util::gofmt("Unknown processes tgid=%d ppid=%d", tgid, ppid))};
  }

  std::vector<processInfo> path;
  util::Error walk_err;
  auto [self, self_err] = facts_.getProcessInfo(tgid);
  if (!self_err) {
    if (ppid != self.ppid && ppid != 0) {
      log::Warn("switching ppid of tgid %d from %d to %d", tgid, ppid, self.ppid);
    }
    ppid = self.ppid;
  } else {
    walk_err = self_err;
  }
  // The labels gathered on the way up; absent when the process's own could not be read.
  auto labels = self.labels ? std::make_shared<LabelMap>(*self.labels) : nullptr;
  const std::string comm = self.comm;
  const std::string first(FirstArg(self));
  if (!self_err) path.push_back(std::move(self));

  if (Contains(comm, "docker-proxy") || Contains(first, "docker-proxy")) {
    std::string name = Contains(comm, "docker-proxy") ? comm : "docker-proxy";
    log::Info("found docker-proxy %d", tgid);
    LabelsPtr shared = labels;
    recordPath(path, tgid, name, shared);
    return {tgid, name, shared, {}};
  }

  int32_t candidate = 0;
  std::string candidate_name;
  for (int32_t cur = ppid; cur >= 2;) {
    if (auto hit = tgids_.Val(cur); hit.found && (labels == nullptr || labels->empty()) &&
                                    !Contains(hit.name, "sshd") && !Shells().count(hit.name)) {
      log::Info("cache hit on %d", cur);
      Merge(labels.get(), hit.labels.get());
      if (IsHighFreq(comm)) {
        if (labels == nullptr) labels = std::make_shared<LabelMap>();
        (*labels)["com.sorvelops.child." + comm] = "true";
      }
      LabelsPtr shared = labels;
      recordPath(path, hit.super, hit.name, shared);
      return {hit.super, hit.name, shared, {}};
    }
    auto [up, err] = facts_.getProcessInfo(cur);
    if (err) {
      log::Info("error getProcessInfo: %s", err.What());
      walk_err = err;
      break;
    }
    if (up.labels && !up.labels->empty()) {
      LabelMap scratch;
      log::Info("merging labels %v", Loggable(&*up.labels, scratch));
      Merge(labels.get(), &*up.labels);
      log::Info("resulting merged labels %v", Loggable(labels.get(), scratch));
      candidate = cur;
      candidate_name = std::string(FirstArg(up));
    }
    cur = up.ppid;
    // A parent ID met twice (only a recycled ID read mid-walk can do that) ends the walk.
    bool loop = false;
    for (const auto& p : path) loop = loop || p.tgid == up.ppid;
    path.push_back(std::move(up));
    if (loop) break;
  }

  LabelsPtr shared = labels;
  if (candidate != 0) {
    log::Info("upward traversal found super tgid %d for tgid %d comm=%s, calling record path",
              candidate, tgid, candidate_name);
    recordPath(path, candidate, candidate_name, shared);
    return {candidate, candidate_name, shared, {}};
  }
  if (path.empty()) {
    if (walk_err) {
      return {0, "", nullptr,
              util::Error(util::gofmt("Unknown process tgid=%d err=%s", tgid, walk_err.What()))};
    }
    return {0, "", nullptr, util::Error(util::gofmt("Unknown process tgid=%d", tgid))};
  }
  log::Info("path len=%d", path.size());

  if (Contains(FirstArg(path.front()), "sshd")) {
    log::Info("leaf is sshd");
    const processInfo& top = path.back();
    recordPath(path, top.tgid, top.comm, shared);
    return {top.tgid, top.comm, shared, {}};
  }

  for (size_t i = path.size(); i-- > 0;) {
    const processInfo& level = path[i];
    if (Contains(FirstArg(level), "sshd") || shell(level.cmdline, level.comm)) {
      log::Info("downward skipping level %d comm=%s cmdline=%s", i, level.comm,
                JoinArgs(level.cmdline));
      continue;
    }
    countStart(level.comm);
    if (IsHighFreq(level.comm)) {
      log::Info("found high freq i=%d comm=%s", i, level.comm);
      return highFreqLevel(tgid, path, i, std::move(labels));
    }
    log::Info("downward traversal, i=%d, comm=%s, calling record path", i, level.comm);
    recordPath(path, level.tgid, level.comm, shared);
    return {level.tgid, level.comm, shared, {}};
  }
  return {0, "", nullptr, util::Error("Unknown process")};
}

Procs::SuperResult Procs::highFreqLevel(int32_t tgid, const std::vector<processInfo>& path,
                                        size_t level, std::shared_ptr<LabelMap> labels) {
  const processInfo& hf = path[level];
  log::Info("processing high frequency process %s", hf.comm);
  const Time now = std::chrono::floor<std::chrono::seconds>(clock_.Now());
  const processInfo* super = &hf;
  for (size_t i = level + 1; i < path.size(); i++) {
    const processInfo& up = path[i];
    if (Contains(FirstArg(up), "sshd")) {
      log::Info("sshd give up");
      break;
    }
    if (up.start > now - kShortLived) {
      log::Info("level i=%d tgid=%s is short lived", i, up.tgidS);
      continue;
    }
    super = &up;
    if (labels == nullptr) labels = std::make_shared<LabelMap>();
    (*labels)["com.sorvelops.child." + hf.comm] = "true";
    log::Info("frequent process %d with orig comm %s is super tgid %d, comm %s", tgid, hf.comm,
              up.tgid, up.comm);
    break;
  }
  log::Info("last call to record path");
  LabelsPtr shared = std::move(labels);
  recordPath(path, super->tgid, super->comm, shared);
  return {super->tgid, super->comm, shared, {}};
}

}  // namespace nk::proc
