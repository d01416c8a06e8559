#include "proc/envlabels.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "log/log.h"

namespace nk::proc {

namespace {

constexpr std::string_view kServiceName = "com.sorvelops.servicename";
constexpr std::string_view kApp = "com.sorvelops.app";
constexpr std::string_view kServiceIP = "com.sorvelops.serviceip";
constexpr std::string_view kEnvServiceName = "ENV:MARATHON_APP_LABEL_COM_SORVELOPS_SERVICE_NAME";
constexpr std::string_view kEnvApp = "ENV:MARATHON_APP_LABEL_COM_SORVELOPS_APP";

std::string Shown(std::string_view key, std::string_view value) {
  return std::string(IsSecretKey(key) ? kRedacted : value);
}

// The resolver's answer, handed over at most once; a late answer is dropped with the slot.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> addrs;  // guarded by mu
};

// The lookups under way, by name: a caller that finds its name here waits on that lookup rather
// than starting another, and no more than kMaxMarathonLookups run at once, so a resolver that
// hangs holds a bounded number of threads.
struct InFlight {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Delivery>> byName;  // guarded by mu
};

InFlight& Lookups() {
  static auto* l = new InFlight;
  return *l;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

void ConvertEnvToLabels(LabelMap& labels, const std::vector<std::string>& entries,
                        const HostLookup& lookup, std::chrono::milliseconds wait) {
  std::string app_id;
  for (const std::string& entry : entries) {
    // Split at every "=": the name is the first part, the value the second.
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value;
    if (eq == std::string::npos) {
      log::Warn("Weird...splitting env string results in 1 elmt!");
    } else {
      value = std::string_view(entry).substr(eq + 1);
      value = value.substr(0, value.find('='));
    }
    if (!name.starts_with("MARATHON_") && !name.starts_with("MESOS_")) continue;
    std::string key = "ENV:" + std::string(name);
    if (auto it = labels.find(key); it != labels.end()) {
      // The label value is shown redacted as well: it may hold the same secret.
      log::Warn(
          "Weird...Both env and labels have the same key: %s -- keeping the label val: %s instead "
          "of env val: %s",
          key, Shown(key, it->second), Shown(key, value));
      continue;
    }
    std::string set = Shown(key, value);
    if (name == "MARATHON_APP_ID") app_id = set;
    labels.emplace(std::move(key), std::move(set));
  }
  if (!app_id.empty()) fillMarathonLabels(labels, app_id, lookup, wait);
}

void fillMarathonLabels(LabelMap& labels, const std::string& app_id, const HostLookup& lookup,
                        std::chrono::milliseconds wait) {
  if (auto it = labels.find(std::string(kEnvServiceName)); it != labels.end()) {
    log::Warn("Label: %s exists with value: %s; overwriting it with %s", kServiceName, it->second,
              app_id);
  }
  if (auto it = labels.find(std::string(kServiceName)); it != labels.end()) {
    log::Warn("Label: %s exists with value: %s; overwriting it with %s", kServiceName, it->second,
              app_id);
  }
  labels[std::string(kServiceName)] = app_id;

  std::string app = app_id;
  if (auto it = labels.find(std::string(kEnvApp)); it != labels.end()) {
    app = it->second;
    log::Warn("Label: set qvn app label %s to env var: %s rather than %s;", kApp, app, app_id);
  } else if (auto it = labels.find(std::string(kApp)); it != labels.end()) {
    app = it->second;
    log::Warn("Label: set qvn app label %s to docker label: %s rather than %s", kApp, app, app_id);
  }
  labels[std::string(kApp)] = app;

  // The lookup runs on a thread of its own so that a slow resolver never holds the caller up for
  // longer than the wait below.
  std::string name = app_id.starts_with('/') ? app_id.substr(1) : app_id;
  name += kMarathonVipSuffix;
  std::shared_ptr<Delivery> slot;
  {
    InFlight& l = Lookups();
    std::lock_guard lk(l.mu);
    if (auto it = l.byName.find(name); it != l.byName.end()) {
      slot = it->second;
    } else if (l.byName.size() >= kMaxMarathonLookups) {
      log::Warn("Couldn't find host/svcVIP: %s :: err: %d lookups are already under way", name,
                l.byName.size());
      return;
    } else {
      slot = std::make_shared<Delivery>();
      try {
        std::thread([slot, name, lookup] {
          auto [addrs, err] = lookup(name);
          std::string joined;
          if (err) {
            log::Warn("Couldn't find host/svcVIP: %s :: err: %s", name, err.What());
          } else {
            joined = Join(addrs);
          }
          {
            // Off the list first: whoever has the answer and asks again gets a fresh lookup.
            InFlight& l = Lookups();
            std::lock_guard lk(l.mu);
            if (auto it = l.byName.find(name); it != l.byName.end() && it->second == slot) {
              l.byName.erase(it);
            }
          }
          std::lock_guard lk(slot->mu);
          slot->addrs = std::move(joined);
          slot->cv.notify_all();
        }).detach();
      } catch (const std::system_error& e) {
        log::Warn("Couldn't find host/svcVIP: %s :: err: %s", name, e.what());
        return;
      }
      l.byName.emplace(name, slot);
    }
  }

  std::unique_lock lk(slot->mu);
  if (!slot->cv.wait_for(lk, wait, [&] { return slot->addrs.has_value(); })) {
    log::Info("marathon LookupHost timed out");
    return;
  }
  if (!slot->addrs->empty()) labels[std::string(kServiceIP)] = *slot->addrs;
}

}  // namespace nk::proc
