// Process, "Unidentified" and service-endpoint containers, and the addresses a container's proxy
// server certificate must cover.

#include "nodekeep/containers/pseudo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing/netns/mountns.h"
#include "tests/nodekeep/containers/fixture.h"
#include "util/gofmt.h"

namespace nk::nodekeep::containers {
namespace {

namespace fs = std::filesystem;
using common::DOCKER_CONTAINER_TYPE;
using common::service::ExpandedServiceInfo;
using common::service::FrontendAddress;
using common::service::Info;
using testing::Fixture;
using testing::Record;

// Python's own uuid5 of each name in the service-endpoint namespace; empty when there is no
// python3 here.
std::vector<std::string> PythonUUID5(const std::vector<std::string>& names) {
  char dir[] = "/tmp/nkuuid.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string file = std::string(dir) + "/names";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& n : names) out << n << '\n';
  }
  const std::string cmd =
      "python3 -c 'import sys, uuid\n"
      "ns = uuid.UUID(\"6ba7b810-9dad-20df-01b3-01c440c430c7\")\n"
      "for line in open(sys.argv[1], \"rb\").read().split(b\"\\n\")[:-1]:\n"
      "    print(uuid.uuid5(ns, line.decode(\"utf-8\")))' " +
      file + " 2>/dev/null";
  std::vector<std::string> out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    ::pclose(p);
  }
  fs::remove_all(dir);
  return out;
}

TEST(ServiceEndpoint, IdentifierIsTheNameBasedUUIDOfNameAndHost) {
  const std::vector<std::string> names = {"Service db.node1", "Service db.node2",
                                          "Service caf\xc3\xa9.node1", "."};
  auto want = PythonUUID5(names);
  if (want.size() != names.size()) GTEST_SKIP() << "python3 with its uuid module is needed";
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(ServiceEndpointUUID(names[i]), want[i]);

  Fixture f;
  auto& m = f.Map();
  auto a = m.ServiceEndpointContainerNameID("db");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.name, "Service db");
  EXPECT_EQ(a.id, want[0]);
  EXPECT_EQ(m.ServiceEndpointContainerNameID("db").id, want[0]);
  f.host.hostname = "node2";
  f.added->send(true);
  EXPECT_EQ(m.ServiceEndpointContainerNameID("db").id, want[1]);
  f.host.err = "down";
  f.added->send(true);
  EXPECT_EQ(m.ServiceEndpointContainerNameID("db").err.What(), "down");
}

std::shared_ptr<Info> Spec(const std::string& name, std::vector<FrontendAddress> fe = {}) {
  auto i = std::make_shared<Info>();
  i->Metadata.Name = name;
  i->Spec.Attributes.FrontendAddresses = std::move(fe);
  return i;
}

TEST(ServiceEndpoint, RecordAddressesAndLabels) {
  Fixture f;
  f.host.ips = {"127.0.0.1", "169.254.3.4", "10.0.0.5", "fe80::1", "2001:db8::5", "junk"};
  auto& m = f.Map();
  EXPECT_EQ(NewServiceEndpointContainer(&m, nullptr).err.What(), "nil arg");
  ExpandedServiceInfo none;
  EXPECT_EQ(NewServiceEndpointContainer(&m, &none).err.What(), "nil arg");
  EXPECT_EQ(NewServiceEndpointContainer(nullptr, &none).err.What(), "nil arg");

  ExpandedServiceInfo svc{Spec("db")};
  auto r = NewServiceEndpointContainer(&m, &svc);
  ASSERT_FALSE(r.err) << r.err.What();
  auto rec = r.value->Copy();
  EXPECT_EQ(r.value->CType, common::SERVICE_ENDPOINT_CONTAINER_TYPE);
  EXPECT_EQ(rec.ContainerName, "Service db");
  EXPECT_EQ(rec.ContainerID, ServiceEndpointUUID("Service db.node1"));
  EXPECT_EQ(rec.Action, "START");
  EXPECT_EQ(rec.Hostname, "");
  EXPECT_EQ(rec.ContainerIPs, (std::vector<std::string>{"10.0.0.5", "2001:db8::5"}));
  EXPECT_EQ(rec.Labels->at("com.sorvelops.nodetype"), "ServiceEndpoint");
  EXPECT_EQ(rec.Labels->at("com.sorvelops.hosttag.site_name"), "paris");
  EXPECT_EQ(r.value->ServiceInfo(), svc.SvcInfo);
  EXPECT_EQ(m.ServiceEndpointContainer("db").value, r.value);
  EXPECT_EQ(m.ServiceEndpointContainer("web").err.What(), "unknown container");
}

TEST(Unidentified, MadeOnceUnderProcessZero) {
  Fixture f;
  auto& m = f.Map();
  EXPECT_EQ(NewUnidentifiedContainer(nullptr).err.What(), "nil directory");
  auto a = NewUnidentifiedContainer(&m);
  ASSERT_FALSE(a.err);
  auto rec = a.value->Copy();
  EXPECT_EQ(rec.ContainerID, "Unidentified");
  EXPECT_EQ(rec.ContainerName, "Unidentified");
  EXPECT_EQ(rec.Hostname, "node1");
  EXPECT_EQ(rec.ContainerIPs, f.host.ips);
  EXPECT_EQ(rec.Labels->at("com.sorvelops.nodetype"), "Process");
  EXPECT_EQ(m.Tgid("Unidentified"), std::make_pair(int32_t{0}, true));
  EXPECT_EQ(m.NSTuple("Unidentified"), std::make_pair(Tuple{}, true));
  EXPECT_EQ(NewUnidentifiedContainer(&m).value, a.value);
}

std::string HexOf(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += util::gofmt("%02x", c);
  return out;
}

TEST(ProcessContainer, TheAgentsOwnProcess) {
  const struct {
    const char* name;
    size_t cidrLines;
    std::string wantCIDRs;  // "" for no label
    bool accessTier, transparency;
    const char* wantAccessTier;
  } cases[] = {
      {"no interception lines", 0, "", true, true, "false"},
      {"300-byte list", 20, "", true, false, "true"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.env.accessTier = tc.accessTier;
    f.env.addressTransparency = tc.transparency;
    std::vector<std::string> cidrs;
    for (size_t i = 0; i < tc.cidrLines; i++) cidrs.push_back(util::gofmt("10.%d.0.0/16 ab", i));
    f.env.currentCIDRs = [cidrs] { return cidrs; };
    f.env.currentExceptions = [] { return std::vector<std::string>{"1.2.3.4"}; };
    auto& m = f.Map();
    const int32_t pid = ::getpid();
    auto r = NewProcessContainer(&m, pid, testing::OwnTuple());
    ASSERT_FALSE(r.err) << r.err.What();
    auto rec = r.value->Copy();
    auto cmd = f.procs.facts().Command(pid);
    EXPECT_EQ(rec.ContainerID, cmd.value.id + HexOf("node1"));
    EXPECT_EQ(rec.ContainerName, f.procs.facts().Comm(std::to_string(pid)).value);
    EXPECT_EQ(rec.Hostname, "node1");
    const auto& l = *rec.Labels;
    EXPECT_EQ(l.at("com.sorvelops.pid"), std::to_string(pid));
    EXPECT_EQ(l.at("com.sorvelops.exe"), cmd.value.exe);
    EXPECT_EQ(l.at("com.sorvelops.command"), cmd.value.cmdline);
    EXPECT_EQ(l.at("com.sorvelops.nodetype"), "Process");
    EXPECT_EQ(common::Time::ParseRFC3339(l.at("com.sorvelops.starttime")).value.UnixSeconds(),
              cmd.value.start.time_since_epoch().count());
    EXPECT_EQ(l.at("com.sorvelops.nodekeep.access_tier"), tc.wantAccessTier);
    EXPECT_EQ(l.at("com.sorvelops.nodekeep.uname"), f.env.uts);
    EXPECT_EQ(l.at("com.sorvelops.nodekeep.version"), "1.2.3");
    EXPECT_EQ(l.at("com.sorvelops.nodekeep.exceptions"), "[1.2.3.4]");
    if (tc.cidrLines == 0) {
      EXPECT_EQ(l.count("com.sorvelops.nodekeep.cidrs"), 0u);
    } else {
      const std::string full = util::gofmt("%v", cidrs);
      ASSERT_GT(full.size(), 140u);
      EXPECT_EQ(l.at("com.sorvelops.nodekeep.cidrs"), full.substr(0, 140) + "...");
    }
    EXPECT_EQ(m.NodekeepContainerID(), rec.ContainerID);
    EXPECT_EQ(f.sent.Count(), 1u);  // host_only is on
    // A second call answers the stored record and reports nothing.
    EXPECT_EQ(NewProcessContainer(&m, pid, {}).value, r.value);
    EXPECT_EQ(f.sent.Count(), 1u);
  }
}

// A /proc tree with one process, 4321, as the test writes it in a folder of its own.
struct FakeProcTree {
  FakeProcTree() {
    char d[] = "/tmp/nkproc.XXXXXX";
    root = ::mkdtemp(d);
    Write("stat", "cpu 1 2 3\nbtime 1700000000\n");
    fs::create_directories(root + "/4321/ns");
  }
  ~FakeProcTree() { fs::remove_all(root); }
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root + "/" + rel, std::ios::binary) << text;
  }
  void Process(const std::string& comm, const std::string* cmdline) {
    Write("4321/comm", comm + "\n");
    Write("4321/stat",
          "4321 (" + comm + ") S 1 4321 4321 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 12345 1 1\n");
    Write("4321/environ", std::string("com.sorvelops.team=red\0", 23));
    if (cmdline) Write("4321/cmdline", *cmdline);
  }
  std::string root;
};

TEST(ProcessContainer, NamesAndFailures) {
  const std::string javaMain("java\0-cp\0a.jar\0com.example.Main\0", 32);
  const std::string empty;
  const struct {
    const char* name;
    std::string comm;
    const std::string* cmdline;
    std::string wantName;  // "" when no container is made
  } cases[] = {
      {"java with a main class", "java", &javaMain, "java-Main"},
      {"java without a command line", "java", &empty, "java"},
      {"other program", "postgres", &javaMain, "postgres"},
      {"unreadable command line", "java", nullptr, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeProcTree proc;
    proc.Process(tc.comm, tc.cmdline);
    // The process facts are read where the tree is /proc.
    const auto err = testnet::WithBinds({{proc.root, "/proc"}}, [&] {
      Fixture f;
      f.env.hostOnly = false;
      auto& m = f.Map();
      auto r = NewProcessContainer(&m, 4321, {9, 9, 9, 9});
      if (tc.wantName.empty()) {
        EXPECT_TRUE(r.err);
        EXPECT_TRUE(m.AllContainers().empty());
        return;
      }
      ASSERT_FALSE(r.err) << r.err.What();
      auto rec = r.value->Copy();
      EXPECT_EQ(rec.ContainerName, tc.wantName);
      EXPECT_EQ(rec.ContainerID, proc::ProcessID(4321, 12345) + HexOf("node1"));
      EXPECT_EQ(rec.Labels->at("com.sorvelops.team"), "red");
      EXPECT_EQ(rec.Labels->count("com.sorvelops.nodekeep.uname"), 0u);
      EXPECT_EQ(f.sent.Count(), 0u);  // host_only is off
      // The process cache now names the process as its own application root.
      auto cached = f.procs.tgids().Val(4321);
      EXPECT_TRUE(cached.found);
      EXPECT_EQ(cached.name, tc.wantName);
    });
    if (err) GTEST_SKIP() << err.What();
  }
}

TEST(IPsForProxy, PerContainerKind) {
  Fixture f;  // host addresses 10.0.0.5 and 192.168.1.9
  auto& m = f.Map();
  EXPECT_TRUE(IPsForProxy(m, nullptr).empty());

  auto w = Record(DOCKER_CONTAINER_TYPE, "w", {"172.17.0.2", "10.0.0.5"},
                  {{"80/tcp", {{"10.0.0.5", "8080"}}}});
  ASSERT_FALSE(m.AddDockerContainer(w));
  EXPECT_EQ(IPsForProxy(m, w), (std::vector<std::string>{"172.17.0.2", "10.0.0.5:8080"}));

  const struct {
    const char* name;
    std::vector<FrontendAddress> fe;
    std::vector<std::string> want;
  } cases[] = {
      {"empty CIDR", {{"", "443"}}, {"10.0.0.5:443", "192.168.1.9:443"}},
      {"network", {{"10.0.0.0/8", "443"}}, {"10.0.0.5:443"}},
      {"host address", {{"192.168.1.9", "443"}}, {"192.168.1.9:443"}},
      {"other address", {{"10.9.9.9", "443"}}, {}},
      {"no port", {{"", ""}}, {}},
      {"bad network, then a good entry",
       {{"10.0.0.0/99", "1"}, {"", "2"}},
       {"10.0.0.5:2", "192.168.1.9:2"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpandedServiceInfo svc{Spec(std::string("svc-") + tc.name, tc.fe)};
    auto ep = NewServiceEndpointContainer(&m, &svc);
    ASSERT_FALSE(ep.err);
    EXPECT_EQ(IPsForProxy(m, ep.value), tc.want);
  }

  // A workload container serving a service without its own endpoint container lists the
  // service's frontend addresses; with one, it does not.
  auto bound = Record(DOCKER_CONTAINER_TYPE, "bound", {"172.17.0.3"});
  ASSERT_FALSE(m.AddDockerContainer(bound));
  bound->SetServiceInfo(Spec("api", {{"", "443"}}));
  EXPECT_EQ(IPsForProxy(m, bound),
            (std::vector<std::string>{"172.17.0.3", "10.0.0.5:443", "192.168.1.9:443"}));
  ExpandedServiceInfo api{Spec("api", {{"", "443"}})};
  ASSERT_FALSE(NewServiceEndpointContainer(&m, &api).err);
  EXPECT_EQ(IPsForProxy(m, bound), std::vector<std::string>{"172.17.0.3"});
}

}  // namespace
}  // namespace nk::nodekeep::containers
