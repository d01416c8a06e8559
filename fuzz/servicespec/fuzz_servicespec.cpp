// Service specifications, OpenID Connect clients, role definitions and services files as the
// controller or a local file may write them: the first byte picks the decoder, the rest is the
// text. Whatever decodes goes through conversion, validation, the line builders, the address tests
// and the container test.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/role/role.h"
#include "common/service/file.h"
#include "common/service/registered.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace svc = nk::common::service;
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto spec = std::make_shared<svc::Info>();
      if (svc::DecodeInfo(text, *spec)) return 0;
      if (auto c = svc::ConvertServiceSpec(spec->Spec); !c.err) spec->Spec = c.value;
      svc::ValidateServiceSpec(spec->Spec);
      svc::ExpandedServiceInfo e{spec, nullptr};
      svc::CIDRs(e);
      svc::ClientCIDRs(e, {{"com.sorvelops.hosttag.zone", "a"}}, "c1");
      svc::ExpandedServiceMapInfo table(
          [](const std::string&) -> nk::util::Result<std::vector<std::string>> {
            return {{"10.0.0.5"}, {}};
          },
          [](const std::string&) -> std::optional<bool> { return true; });
      table.Insert("s", std::make_shared<const svc::ExpandedServiceInfo>(e));
      table.CandidateServiceInfo("10.0.0.5:443");
      table.MatchesBackendAddress("10.0.0.5", "80");
      svc::LabelMap labels;
      svc::AddLabelsFromExtensions(spec->Spec.HTTPSettings.HTTPRedirect, labels);
      svc::AddLabelsFromExtensions(spec->Spec.HTTPSettings.HTTPHealthCheck, labels);
      svc::ExtFromLabels(labels);
      return 0;
    }
    case 1: {
      svc::OIDCClientInfo c;
      svc::DecodeOIDCClient(text, c);
      return 0;
    }
    case 2: {
      auto role = nk::common::role::Decode(text);
      if (role.err) return 0;
      nk::common::ContainerEventsInfo rec;
      rec.ContainerID = "c";
      rec.Repo = "reg:5000/app";
      rec.Tag = "1.2";
      rec.Labels = std::map<std::string, std::string>{{"app", "web"}};
      nk::common::role::Matches(*role.value, &rec);
      nk::common::role::UserDeviceMatches(*role.value, {"a@b", "", {"ops"}}, {"d", ""});
      return 0;
    }
    default: {
      char path[] = "/tmp/fuzz_servicespec_XXXXXX";
      int fd = mkstemp(path);
      if (fd < 0) return 0;
      bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
      close(fd);
      if (ok) {
        auto r = svc::ReadServicesFile(path);
        if (!r.err) svc::FilterServicesByHostTagsAndCluster(r.value, {}, "*");
      }
      unlink(path);
      return 0;
    }
  }
}
