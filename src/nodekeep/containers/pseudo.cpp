#include "nodekeep/containers/pseudo.h"

#include <time.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/gotime.h"
#include "log/log.h"
#include "util/gofmt.h"
#include "util/localtime.h"
#include "util/netmatch.h"

namespace nk::nodekeep::containers {
namespace {

namespace ip = boost::asio::ip;
using common::service::ExpandedServiceInfo;

constexpr const char* kServiceEndpointNamespace = "6ba7b810-9dad-20df-01b3-01c440c430c7";
constexpr const char* kNodeTypeLabel = "com.sorvelops.nodetype";
constexpr const char* kNodekeepLabelPrefix = "com.sorvelops.nodekeep.";

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A list printed in brackets, cut to its first 140 bytes followed by "...".
std::string ListLabel(const std::vector<std::string>& list) {
  std::string s = util::gofmt("%v", list);
  if (s.size() > kMaxListLabelBytes) {
    s.resize(kMaxListLabelBytes);
    s += "...";
  }
  return s;
}

// RFC 3339 to the second in the host's zone ("Z" for UTC).
std::string RFC3339(proc::Time t) {
  const time_t s = t.time_since_epoch().count();
  const std::tm tm = util::LocalTime(s);
  auto ct = tm.tm_gmtoff == 0 ? common::Time::UnixUTC(s)
                              : common::Time::UnixIn(s, 0, static_cast<int32_t>(tm.tm_gmtoff));
  return ct.RFC3339Nano().value;
}

std::shared_ptr<common::ContainerEventsInfo> NewRecord(std::string id, std::string name,
                                                       std::string nodeType) {
  auto r = std::make_shared<common::ContainerEventsInfo>();
  r->ContainerID = std::move(id);
  r->ContainerName = std::move(name);
  r->Action = "START";
  r->Labels.emplace();
  (*r->Labels)[kNodeTypeLabel] = std::move(nodeType);
  r->Timestamp = common::Time::Now();
  return r;
}

}  // namespace

std::string ServiceEndpointUUID(const std::string& name) {
  static const boost::uuids::uuid ns = boost::uuids::string_generator()(kServiceEndpointNamespace);
  boost::uuids::name_generator_sha1 gen(ns);
  return boost::uuids::to_string(gen(name.data(), name.size()));
}

NamespaceContainerMap::NameID NamespaceContainerMap::ServiceEndpointContainerNameID(
    const std::string& serviceName) {
  auto h = HostInfo();
  if (h.err) return {"", "", h.err};
  std::string name = "Service " + serviceName;
  std::string id = ServiceEndpointUUID(name + "." + h.value.Hostname);
  return {std::move(name), std::move(id), {}};
}

util::Result<ContainerPtr> NewServiceEndpointContainer(NamespaceContainerMap* m,
                                                       const ExpandedServiceInfo* svc) {
  if (!m || !svc || !svc->SvcInfo) return {nullptr, util::Error("nil arg")};
  auto h = m->HostInfo();
  if (h.err) return {nullptr, h.err};
  std::vector<std::string> ips;
  for (const auto& text : h.value.IPs) {
    boost::system::error_code ec;
    ip::address a = ip::make_address(text, ec);
    if (ec || a.is_loopback()) continue;
    if (a.is_v4() && (a.to_v4().to_uint() >> 16) == 0xa9fe) continue;  // 169.254.0.0/16
    if (a.is_v6() && a.to_v6().is_link_local()) continue;
    ips.push_back(text);
  }
  auto nid = m->ServiceEndpointContainerNameID(svc->SvcInfo->Metadata.Name);
  if (nid.err) return {nullptr, nid.err};
  auto r = NewRecord(nid.id, nid.name, "ServiceEndpoint");
  r->ContainerIPs = std::move(ips);
  auto c = safe::NewContainerEventsInfo(common::SERVICE_ENDPOINT_CONTAINER_TYPE, r);
  c->SetServiceInfo(svc->SvcInfo);
  if (auto err = m->AddServiceEndpointContainer(c)) return {nullptr, err};
  return {c, {}};
}

util::Result<ContainerPtr> NewUnidentifiedContainer(NamespaceContainerMap* m) {
  if (!m) return {nullptr, util::Error("nil directory")};
  auto h = m->HostInfo();
  if (h.err) return {nullptr, h.err};
  if (auto existing = m->ProcessContainer(0); !existing.err) return existing;
  auto r = NewRecord(kUnidentified, kUnidentified, "Process");
  r->Hostname = h.value.Hostname;
  r->ContainerIPs = h.value.IPs;
  auto c = safe::NewContainerEventsInfo(common::PROCESS_CONTAINER_TYPE, r);
  auto err = m->AddProcessContainer(c, 0, Tuple{});
  if (!err) log::Info("created Unidentified client container");
  return {c, err};
}

util::Result<ContainerPtr> NewProcessContainer(NamespaceContainerMap* m, int32_t pid,
                                               const Tuple& tuple) {
  if (!m) return {nullptr, util::Error("nil directory")};
  const Env& env = m->env();
  const proc::Facts& facts = env.procs->facts();
  auto h = m->HostInfo();
  if (h.err) return {nullptr, h.err};
  const std::string pidText = std::to_string(pid);
  auto comm = facts.Comm(pidText);
  if (comm.err) return {nullptr, comm.err};
  auto cmd = facts.Command(pid);
  if (cmd.err) return {nullptr, cmd.err};
  std::string name = comm.value;
  if (name == "java" && !cmd.value.cmdline.empty()) name = facts.JavaClass(cmd.value.cmdline);

  if (auto existing = m->ProcessContainer(pid); !existing.err) return existing;

  const std::string id = cmd.value.id + Hex(h.value.Hostname);
  auto labels = facts.Labels(pidText);
  if (labels.err) {
    log::Error(labels.err, ": failed to read process labels, tgid", pid);
    labels.value.clear();
  }
  proc::LabelMap& l = labels.value;
  if (pid == env.pid) {
    const std::string p = kNodekeepLabelPrefix;
    l[p + "access_tier"] = env.accessTier && !env.addressTransparency ? "true" : "false";
    l[p + "uname"] = env.uts;
    l[p + "version"] = env.version;
    if (env.currentExceptions) {
      if (auto ex = env.currentExceptions(); !ex.empty()) l[p + "exceptions"] = ListLabel(ex);
    }
    if (env.currentCIDRs) {
      if (auto cidrs = env.currentCIDRs(); !cidrs.empty()) l[p + "cidrs"] = ListLabel(cidrs);
    }
  }
  l["com.sorvelops.pid"] = pidText;
  if (!cmd.value.exe.empty()) l["com.sorvelops.exe"] = cmd.value.exe;
  if (!cmd.value.cmdline.empty()) l["com.sorvelops.command"] = cmd.value.cmdline;
  l[kNodeTypeLabel] = "Process";
  if (cmd.value.start != proc::Time{}) l["com.sorvelops.starttime"] = RFC3339(cmd.value.start);

  proc::TgidMap& cache = env.procs->tgids();
  if (auto cached = cache.Val(pid); cached.found) {
    proc::Merge(&l, cached.labels.get());
  } else {
    cache.Add(pid, pid, name, std::make_shared<const proc::LabelMap>(l));
  }

  auto r = NewRecord(id, name, "Process");
  r->Hostname = h.value.Hostname;
  r->ContainerIPs = h.value.IPs;
  *r->Labels = std::move(l);
  auto c = safe::NewContainerEventsInfo(common::PROCESS_CONTAINER_TYPE, r);
  auto err = m->AddProcessContainer(c, pid, tuple);
  if (!err) {
    log::Info("created process container event for tgid %d: %v", pid, c->Copy());
    if (env.hostOnly && env.sendContainer) env.sendContainer(c);
  }
  return {c, err};
}

std::vector<std::string> IPsForProxy(NamespaceContainerMap& m, const ContainerPtr& c) {
  if (!c) return {};
  std::string id;
  {
    auto locker = c->RLocker();
    std::lock_guard rl(locker);
    id = (*c)->ContainerID;
  }
  std::vector<std::string> out;
  if (auto own = c->CopyContainerIPs()) {
    out = m.env().filterIPs ? m.env().filterIPs(*own) : *own;
  }
  for (auto& b : m.HostPortBindings(id)) out.push_back(std::move(b));

  auto spec = c->ServiceInfo();
  if (!spec) return out;
  const std::string& service = spec->Metadata.Name;
  if (c->CType != common::SERVICE_ENDPOINT_CONTAINER_TYPE &&
      !m.ServiceEndpointContainer(service).err) {
    return out;  // that endpoint carries the frontend addresses
  }
  auto h = m.HostInfo();
  if (h.err) return out;
  for (const auto& fe : spec->Spec.Attributes.FrontendAddresses) {
    if (fe.Port.empty()) continue;
    if (fe.CIDR.empty()) {
      for (const auto& a : h.value.IPs) out.push_back(a + ":" + fe.Port);
    } else if (fe.CIDR.find('/') != std::string::npos) {
      boost::system::error_code e4, e6;
      (void)ip::make_network_v4(fe.CIDR, e4);
      if (e4) (void)ip::make_network_v6(fe.CIDR, e6);
      if (e4 && e6) {
        log::Warn("invalid CIDR address: %s", fe.CIDR);
        continue;
      }
      for (const auto& a : h.value.IPs) {
        boost::system::error_code ec;
        ip::address addr = ip::make_address(a, ec);
        if (!ec && util::IsMatchIPorCIDR(addr, fe.CIDR)) out.push_back(a + ":" + fe.Port);
      }
    } else if (m.HostIP(fe.CIDR)) {
      out.push_back(fe.CIDR + ":" + fe.Port);
    }
  }
  log::Info("service name=%s, IPs=%+v", service, out);
  return out;
}

}  // namespace nk::nodekeep::containers
