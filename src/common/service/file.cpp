#include "common/service/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/service/json.h"
#include "common/service/text.h"
#include "log/log.h"
#include "util/file.h"

namespace nk::common::service {

namespace {

// One element of the services file as read (the table holds it as ExpandedServiceInfo).
struct ServicesFileEntry {
  std::shared_ptr<Info> SvcInfo;
  std::shared_ptr<OIDCClientInfo> OIDCClient;
};
NK_RECORD(ServicesFileEntry, SvcInfo, OIDCClient)
constexpr std::string_view JsonTag(const ServicesFileEntry*, std::string_view f) {
  return JsonTag(static_cast<const ExpandedServiceInfo*>(nullptr), f);
}

// A services file larger than this is refused rather than read into memory.
constexpr size_t kMaxServicesFileBytes = size_t(64) << 20;

util::Result<std::string> ReadWhole(const std::string& path) {
  auto fd = util::OpenRegularFile(path, O_RDONLY);
  if (fd.err) return {{}, fd.err};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.value, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd.value);
      return {{}, util::Error("read " + path + ": " + std::strerror(e))};
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > kMaxServicesFileBytes) {
      ::close(fd.value);
      return {{}, util::Error("read " + path + ": file too large")};
    }
    out.append(buf, size_t(n));
  }
  ::close(fd.value);
  return {std::move(out), {}};
}

// The older flat form, converted; ill-formed addresses are skipped.
Info FromOld(const InfoOLD& old) {
  Info n;
  n.Kind = old.Kind;
  n.APIVersion = old.APIVersion;
  n.Type = old.Type;
  n.Metadata = old.Metadata;
  for (const auto& addr : old.Spec.Addresses) {
    auto f = text::Fields(addr);
    if (f.empty()) continue;
    auto fe = text::Split(f[0], ':');
    if (fe.size() != 2) continue;
    n.Spec.Attributes.FrontendAddresses.push_back({fe[0], fe[1]});
    if (f.size() >= 2) {
      auto be = text::Split(f[1], ':');
      if (be.size() == 2) {
        n.Spec.Backend.Target.Name = be[0];
        if (!text::ParseUint(be[1], 64).err) n.Spec.Backend.Target.Port = be[1];
      }
    }
  }
  if (!old.Spec.DNSNames.empty()) n.Spec.CertSettings.DNSNames = old.Spec.DNSNames;
  n.Spec.CertSettings.CustomTLSCert = old.Spec.CustomTLSCert;
  n.Spec.HTTPSettings.OIDCSettings = old.Spec.OIDCSettings;
  n.Spec.HTTPSettings.HTTPHealthCheck = old.Spec.HTTPHealthCheck;
  n.Spec.HTTPSettings.HTTPRedirect = old.Spec.HTTPRedirect;
  return n;
}

}  // namespace

void SetOIDCDefaults(Info& spec) {
  auto& oidc = spec.Spec.HTTPSettings.OIDCSettings;
  if (!oidc.Enabled) return;
  if (oidc.PostAuthRedirectPath.empty()) {
    oidc.PostAuthRedirectPath = "/";
    log::Info("Setting OIDCSettings PostAuthRedirectPath default for %s", spec.Metadata.Name);
  }
  if (oidc.APIPath.empty()) {
    oidc.APIPath = "/api";
    log::Info("Setting OIDCSettings APIPath default for %s", spec.Metadata.Name);
  }
}

util::Result<std::vector<ExpandedServiceInfo>> ReadServicesFile(const std::string& path) {
  if (path.empty()) return {{}, util::Error("service file is disabled")};
  auto data = ReadWhole(path);
  if (data.err) return {{}, data.err};
  std::vector<ServicesFileEntry> all;
  if (auto err = UnmarshalJSON(data.value, all)) return {{}, err};
  std::vector<ExpandedServiceInfo> kept;
  for (auto& s : all) {
    if (s.SvcInfo) kept.push_back({std::move(s.SvcInfo), std::move(s.OIDCClient)});
  }
  if (kept.empty() && !all.empty()) {
    log::Info("maybe the spec is in the old deprecated format, so let's give that a try.");
    std::vector<InfoOLD> old;
    if (auto err = UnmarshalJSON(data.value, old)) return {{}, err};
    log::Info("looks like the spec was in the old deprecated format. Convert convert.");
    for (const auto& o : old) kept.push_back({std::make_shared<const Info>(FromOld(o)), nullptr});
  }
  for (auto& s : kept) {
    if (!s.SvcInfo->Spec.HTTPSettings.OIDCSettings.Enabled) continue;
    auto spec = std::make_shared<Info>(*s.SvcInfo);
    SetOIDCDefaults(*spec);
    s.SvcInfo = std::move(spec);
  }
  return {std::move(kept), {}};
}

SelectorList normalizeHostTagSelector(const std::vector<LabelSelector>& selectors) {
  SelectorList out;
  for (const auto& s : selectors) {
    if (s && !s->empty()) out.push_back(*s);
  }
  return out;
}

std::vector<ExpandedServiceInfo> FilterServicesByHostTagsAndCluster(
    const std::vector<ExpandedServiceInfo>& services, const HostTags& hostTags,
    const std::string& cluster) {
  std::vector<ExpandedServiceInfo> out;
  if (cluster.empty()) {
    log::Warn("cluster name is not yet known, cannot process services");
    return out;
  }
  for (const auto& s : services) {
    if (!s.SvcInfo) continue;
    const auto& spec = *s.SvcInfo;
    if (cluster != "*" && spec.Metadata.ClusterName != cluster) continue;
    auto selectors = normalizeHostTagSelector(spec.Spec.Attributes.HostTagSelector);
    if (!selectors.empty() && !SelectorMatchesAND(selectors, hostTags)) {
      log::Info(
          "Service %s host tag selector %+v of len %d does not match this nodekeep's host "
          "tags %+v",
          spec.Metadata.Name, selectors, selectors.size(), hostTags);
      for (size_t i = 0; i < selectors.size(); ++i) {
        log::Info("map %d", i);
        for (const auto& [k, v] : selectors[i]) log::Info("\tkey=%s val=%s", k, v);
      }
      continue;
    }
    if (!selectors.empty()) {
      log::Info("Service %s has host tag selector %+v which matches the host tags %+v",
                spec.Metadata.Name, selectors, hostTags);
    } else {
      log::Info("Service %s has no host tag selector", spec.Metadata.Name);
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace nk::common::service
