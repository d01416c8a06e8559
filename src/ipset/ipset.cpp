#include "ipset/ipset.h"

#include "log/log.h"
#include "util/command.h"

namespace nk::ipset {

util::Result<std::string> IPSet::DoTimeout(util::Duration d,
                                           const std::vector<std::string>& args) const {
  return util::RunCommand(kDefaultPath, args, d);
}

util::Error IPSet::Create(const std::string& name, const std::string& type) const {
  if (name.empty() || type.empty()) return util::Error("empty name for ipset or setType");
  return DoTimeout(kDeadline, {"create", name, type, "-exist"}).err;
}

util::Error IPSet::Flush(const std::string& name) const {
  if (name.empty()) return util::Error("empty name for ipset");
  return DoTimeout(kDeadline, {"flush", name}).err;
}

util::Error IPSet::Destroy(const std::string& name) const {
  if (name.empty()) return util::Error("empty name for ipset");
  return DoTimeout(kDeadline, {"destroy", name}).err;
}

util::Error IPSet::Swap(const std::string& a, const std::string& b) const {
  if (a.empty() || b.empty() || a == b) return util::Error("invalid set name arg");
  return DoTimeout(kDeadline, {"swap", a, b}).err;
}

std::unique_ptr<util::StartedCommand> IPSet::StartRestore() const {
  return std::make_unique<util::StartedCommand>(kDefaultPath, std::vector<std::string>{"restore"},
                                                kDeadline);
}

util::Error IPSet::Add(const std::string& set, const std::string& entry) const {
  if (set.empty() || entry.empty()) return util::Error("nil arg");
  auto [out, err] = DoTimeout(kDeadline, {"add", set, entry, "-exist"});
  if (err) {
    log::Error("PROXY ipset add %s %s failed: output=%s\nerr=%s\n", set, entry, out,
               util::WithoutOutput(err, out));
  } else {
    log::Info("Added ipset %s %s", set, entry);
  }
  return err;
}

util::Error IPSet::DelTimeout(util::Duration d, const std::string& set,
                              const std::string& entry) const {
  if (set.empty() || entry.empty()) return util::Error("nil arg");
  auto [out, err] = DoTimeout(d, {"del", set, entry, "-exist"});
  if (err) {
    log::Error("PROXY ipset del %s %s failed: output=%s\nerr=%s\n", set, entry, out,
               util::WithoutOutput(err, out));
  } else {
    log::Info("Removed ipset %s %s", set, entry);
  }
  return err;
}

std::string IPPortToEntry(const std::string& address) {
  // host:port, the host possibly in brackets; the last colon separates the port.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return "";  // an IPv6 host must be bracketed
  }
  return host + "," + port;
}

}  // namespace nk::ipset
