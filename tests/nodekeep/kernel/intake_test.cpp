// The kernel intake on real link tables: new links filed, queued or folded into superlinks;
// activity followed to the link the controller knows; certificates gathered across parts.

#include "nodekeep/kernel/intake.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <mutex>
#include <thread>

#include "testing/fake_kernel/fake_kernel.h"
#include "tests/nodekeep/links/certs.h"
#include "tests/nodekeep/log_capture.h"
#include "util/gofmt.h"
#include "util/linkhash.h"

namespace nk::nodekeep::kernel {
namespace {

using links::IDText;
using nk::testing::CertificateRecord;
using nk::testing::LinkDetails;
using nk::testing::TopoLink;
using namespace std::chrono_literals;

// The L7 statistics: counts the reports and keeps the last request's details as they arrived.
class KeptLinkStats final : public LinkStats {
 public:
  void AddRequest(const common::KernelLinkDetails& d) override {
    std::lock_guard lk(mu_);
    requests++;
    last_ = d;
  }
  void AddResponse(const common::KernelLinkDetails&) override { responses++; }
  common::KernelLinkDetails LastRequest() {
    std::lock_guard lk(mu_);
    return last_;
  }
  std::atomic<uint64_t> requests{0}, responses{0};

 private:
  std::mutex mu_;
  common::KernelLinkDetails last_;
};

constexpr int32_t kAgentPid = 4242;
const NamespaceTuple kInit{10, 20, 30, 40};
const NamespaceTuple kContainer{10, 20, 30, 41};  // another uts namespace only

// Process containers are "made" without a record; every process lives in the init namespaces.
struct HostContainers : NoContainerServices {
  util::Result<NamespaceTuple> TgidNamespaces(int32_t) override { return {kInit, {}}; }
  util::Result<safe::ContainerPtr> NewProcessContainer(int32_t pid,
                                                       const NamespaceTuple&) override {
    made.push_back(pid);
    return {nullptr, {}};
  }
  // A recorded process container, for `recordedPid` only, with its own recorded tuple.
  util::Result<safe::ContainerPtr> ProcessContainer(int32_t pid) override {
    if (pid != recordedPid) return NoContainerServices::ProcessContainer(pid);
    auto ev = std::make_shared<common::ContainerEventsInfo>();
    ev->ContainerID = "pc-recorded";
    return {safe::NewContainerEventsInfo(common::PROCESS_CONTAINER_TYPE, ev), {}};
  }
  std::optional<NamespaceTuple> NSTuple(const std::string& id) override {
    if (id == "pc-recorded") return kRecorded;
    return {};
  }
  static constexpr NamespaceTuple kRecorded{11, 21, 31, 41};
  int32_t recordedPid = -1;
  std::vector<int32_t> made;
};

struct Fixture {
  explicit Fixture(bool disableDocker = false) {
    parapet.SetPort(8443);
    parapet.SetResolvedIP({"10.9.9.9"});
    Intake::Env env;
    env.links = lm.get();
    env.superlinks = supers.get();
    env.certs = &certs;
    env.client = &client;
    env.containers = &containers;
    env.stats = &stats;
    env.super = [this](int32_t tgid, int32_t) {
      auto it = roots.find(tgid);
      if (it == roots.end()) {
        return proc::Procs::SuperResult{0, "", nullptr, util::Error("Unknown process")};
      }
      return it->second;
    };
    env.initTuple = kInit;
    env.hostname = "host-a";
    env.disableDocker = disableDocker;
    env.resolveTrigger = trigger;
    env.dropIDs = drops;
    in = std::make_unique<Intake>(std::move(env));
  }
  std::vector<uint64_t> Resolving() {
    std::vector<uint64_t> ids;
    for (const auto& e : lm->CopyResolve()) ids.push_back(e.linkID);
    return ids;
  }
  bool Active(uint64_t id) {
    bool active = false;
    lm->Walk([&](uint64_t i, const links::LinkPtr&, bool a) {
      if (i == id) active = a;
    });
    return active;
  }
  std::vector<parapet::MessagePtr> Sent(const util::ChanPtr<parapet::MessagePtr>& q) {
    std::vector<parapet::MessagePtr> out;
    while (auto m = q->try_recv()) out.push_back(*m);
    return out;
  }
  void Activity(const link_details& r) { EXPECT_EQ(in->GoAddLinkDetails(r), 0); }

  util::VirtualClock clock;
  cfg::ParapetInfo parapet;
  std::shared_ptr<links::LinkIDMap> supers = std::make_shared<links::LinkIDMap>();
  std::shared_ptr<links::LinkMap> lm = std::make_shared<links::LinkMap>(
      links::LinkMap::Env{{},
                          kAgentPid,
                          &parapet,
                          &clock,
                          [] {
                            return util::Result<std::string>{"host-a", {}};
                          },
                          supers});
  links::LinkCertMap certs{clock};
  parapet::ParapetClient client{{lm, nullptr, nullptr, nullptr, nullptr},
                                util::MakeChan<parapet::SecEventPtr>(1)};
  HostContainers containers;
  KeptLinkStats stats;
  std::map<int32_t, proc::Procs::SuperResult> roots;
  util::ChanPtr<bool> trigger = util::MakeChan<bool>(1000);
  util::ChanPtr<uint64_t> drops = util::MakeChan<uint64_t>(100);
  std::unique_ptr<Intake> in;
};

TEST(KernelNewLink, ContainerLinksAreFiledOnceAndQueuedForResolution) {
  testing::LogCapture logs;
  Fixture f;
  f.in->GoAddTopoLink(TopoLink(0xc1, "10.0.0.2", 80, common::CONNECT, kContainer, 500, 1));
  f.in->GoAddTopoLink(TopoLink(0xc1, "10.0.0.3", 81, common::CONNECT, kContainer, 500, 1));
  auto rec = f.lm->Get(0xc1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->LinkID, "00000000000000c1");
  EXPECT_EQ(rec->DestIP, "10.0.0.2");
  EXPECT_EQ(rec->SrcIP, "");
  EXPECT_EQ(rec->DestPort, 80u);
  EXPECT_EQ(rec->Type, "CONNECT");
  EXPECT_EQ(rec->L7Protocol, "UNKNOWN_L7_PROTO");
  EXPECT_EQ(rec->Hostname, "host-a");
  EXPECT_EQ(rec->Tgid, 500);
  EXPECT_TRUE(f.lm->HostNet(0xc1));  // the net namespace is the host's
  ASSERT_EQ(f.lm->CopyResolve().size(), 1u);
  EXPECT_EQ(f.lm->CopyResolve()[0].nsTuple, kContainer);
  EXPECT_TRUE(f.trigger->try_recv());
  EXPECT_FALSE(f.supers->Val(0xc1).found);

  // An ACCEPT link: the peer is the source, the local port the destination.
  f.in->GoAddTopoLink(TopoLink(0xa1, "10.0.0.7", 8080, common::ACCEPT, kContainer, 501, 1));
  EXPECT_EQ(f.lm->Get(0xa1)->SrcIP, "10.0.0.7");
  EXPECT_EQ(f.lm->Get(0xa1)->DestIP, "");
  EXPECT_EQ(f.lm->Get(0xa1)->DestPort, 8080u);
  f.in->GoAddTopoLink(TopoLink(0xa2, "10.0.0.7", 0, common::ACCEPT, kContainer, 501, 1));
  f.in->GoAddTopoLink(TopoLink(0xa3, "10.0.0.7", 80, 7, kContainer, 501, 1));
  EXPECT_FALSE(f.lm->Exists(0xa2));
  EXPECT_FALSE(f.lm->Exists(0xa3));

  const std::string text = logs.Sync();
  for (const char* line :
       {"WARN traffic visibility: CONNECT 00000000000000c1 10.0.0.2 80",
        "WARN namespace tuple: 30 20 10 41", "INFO link 00000000000000c1 exists, returning",
        "WARN traffic visibility: ACCEPT 00000000000000a1 10.0.0.7 8080",
        "WARN ACCEPT link's destination port=0, ignoring link", "EROR invalid value LinkType(7)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(KernelNewLink, HostLinksFoldIntoTheSuperlinkOfTheirRoot) {
  testing::LogCapture logs;
  Fixture f;
  f.roots[101] = {100, "nginx", nullptr, {}};
  f.roots[102] = {100, "nginx", nullptr, {}};
  f.roots[100] = {100, "nginx", nullptr, {}};
  f.roots[301] = {300, "docker-proxy", nullptr, {}};

  f.in->GoAddTopoLink(TopoLink(0x1001, "10.0.0.2", 443, common::CONNECT, kInit, 101, 100));
  const auto s = f.supers->Val(0x1001);
  ASSERT_TRUE(s.found);
  ASSERT_NE(s.id, 0x1001u);
  // Calibrated: the formula gives the kernel's ID for the worker, and the superlink for the root.
  EXPECT_EQ(util::HashKey("10.0.0.2", 443, 1, 10, 20, 30, 40, 101), 0x1001u);
  EXPECT_EQ(util::HashKey("10.0.0.2", 443, 1, 10, 20, 30, 40, 100), s.id);
  auto super = f.lm->Get(s.id);
  ASSERT_TRUE(super);
  EXPECT_EQ(super->LinkID, IDText(s.id));
  EXPECT_EQ(super->Tgid, 100);
  EXPECT_EQ(super->DestIP, "10.0.0.2");
  EXPECT_TRUE(f.lm->HostNet(s.id));
  EXPECT_EQ(f.Resolving(), std::vector<uint64_t>{s.id});
  EXPECT_EQ(f.containers.made, std::vector<int32_t>{100});
  EXPECT_TRUE(f.trigger->try_recv());

  // A second worker of the same root to the same peer: the same superlink, filed once.
  f.in->GoAddTopoLink(TopoLink(0x1002, "10.0.0.2", 443, common::CONNECT, kInit, 102, 100));
  EXPECT_EQ(f.supers->Val(0x1002).id, s.id);
  EXPECT_TRUE(logs.Wait("INFO link " + IDText(s.id) + " exists, returning"));
  EXPECT_EQ(f.Resolving(), std::vector<uint64_t>{s.id});

  // The root itself, without a process container: the link stands for itself.
  f.in->GoAddTopoLink(TopoLink(0x1003, "10.0.0.5", 443, common::CONNECT, kInit, 100, 1));
  EXPECT_EQ(f.supers->Val(0x1003).id, 0x1003u);
  EXPECT_TRUE(logs.Wait("WARN failed to identify superlink for link 0000000000001003: "));
  EXPECT_EQ(f.Resolving(), (std::vector<uint64_t>{s.id, 0x1003}));
  f.trigger->try_recv();

  // A root with a recorded process container: its own link stands for itself with the link's
  // tuple, not the tuple recorded for the container.
  f.containers.recordedPid = 600;
  f.roots[600] = {600, "redis", nullptr, {}};
  f.in->GoAddTopoLink(TopoLink(0x6001, "10.0.0.6", 6379, common::CONNECT, kInit, 600, 1));
  EXPECT_EQ(f.supers->Val(0x6001).id, 0x6001u);
  auto queued = f.lm->CopyResolve();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[2].linkID, 0x6001u);
  EXPECT_EQ(queued[2].nsTuple, kInit);
  f.trigger->try_recv();

  // A link with a superlink already: nothing more.
  f.lm->Del({0x1002});
  f.in->GoAddTopoLink(TopoLink(0x1002, "10.0.0.2", 443, common::CONNECT, kInit, 102, 100));
  EXPECT_TRUE(logs.Wait("superlink " + IDText(s.id) + " exists for link 0000000000001002"));

  // The container runtime's port proxy: filed under its superlink, never resolved.
  f.in->GoAddTopoLink(TopoLink(0x3001, "172.17.0.2", 80, common::CONNECT, kInit, 301, 300));
  const auto p = f.supers->Val(0x3001);
  ASSERT_TRUE(p.found);
  EXPECT_TRUE(f.lm->Exists(p.id));
  EXPECT_EQ(f.Resolving(), (std::vector<uint64_t>{s.id, 0x1003, 0x6001}));
  EXPECT_TRUE(logs.Wait("EROR superlink is for docker-proxy, returning DockerProxyError"));
  EXPECT_TRUE(logs.Wait(
      "INFO link 0000000000003001 is for a docker userland proxy, not reporting to Parapet"));
}

TEST(KernelNewLink, WithoutDockerAContainerLinkIsAHostLink) {
  Fixture f(true);
  f.roots[500] = {500, "app", nullptr, {}};
  f.in->GoAddTopoLink(TopoLink(0xd1, "10.0.0.2", 80, common::CONNECT, kContainer, 500, 1));
  EXPECT_TRUE(f.supers->Val(0xd1).found);
}

TEST(KernelActivity, UnknownLinksAreDroppedThroughTheQueue) {
  testing::LogCapture logs;
  Fixture f;
  for (uint64_t id = 1; id <= 101; id++) f.Activity(LinkDetails(id, 1, "10.0.0.1", 5000, 80));
  EXPECT_EQ(f.drops->size(), 100u);
  EXPECT_EQ(*f.drops->try_recv(), 1u);
  EXPECT_TRUE(logs.Wait("WARN Unknown link 1"));
}

TEST(KernelActivity, ReportsFollowTheSuperlinkAndTeachAddressAndProtocol) {
  Fixture f;
  f.roots[101] = {100, "curl", nullptr, {}};
  f.in->GoAddTopoLink(TopoLink(0x2001, "10.0.0.2", 80, common::CONNECT, kInit, 101, 100));
  const uint64_t s = f.supers->Val(0x2001).id;
  ASSERT_NE(s, 0x2001u);
  f.lm->ClearActive(0x2001);
  f.lm->ClearActive(s);
  f.lm->SetSrc(IDText(s), "c-1", "client");

  // First request-side report (sent by a CONNECT socket) carrying HTTP and the local address.
  f.Activity(LinkDetails(0x2001, 2, "10.0.0.1", 5000, 80, common::HTTP));
  EXPECT_TRUE(f.Active(0x2001));
  EXPECT_TRUE(f.Active(s));
  // The details the statistics got.
  const auto d = f.stats.LastRequest();
  EXPECT_EQ(d.LinkID, s);
  EXPECT_EQ(d.Dir, "out");
  EXPECT_EQ(d.SrcIP, "10.0.0.1");
  EXPECT_EQ(d.SrcPort, 5000u);
  EXPECT_EQ(d.Payload.size(), 128u);
  EXPECT_EQ(f.stats.requests, 1u);
  auto rec = f.lm->Get(s);
  EXPECT_EQ(rec->L7Protocol, "HTTP");
  EXPECT_EQ(rec->SrcIP, "10.0.0.1");
  auto sent = f.Sent(f.client.queues().mainQueue);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->LinksInfo->LinkID, IDText(s));
  EXPECT_EQ(f.lm->LinkByAddrTuple("10.0.0.1:5000/10.0.0.2:80").value, s);

  // Later reports change nothing: another protocol, a response, an unrecognised protocol.
  f.Activity(LinkDetails(0x2001, 2, "10.0.0.1", 5000, 80, common::MYSQL));
  f.Activity(LinkDetails(0x2001, 1, "10.0.0.1", 5000, 80, common::HTTP));
  EXPECT_EQ(f.stats.responses, 1u);
  EXPECT_EQ(f.lm->Get(s)->L7Protocol, "HTTP");
  EXPECT_TRUE(f.Sent(f.client.queues().mainQueue).empty());
}

TEST(KernelActivity, LinksWithoutContainersOrSilencedAreNotSent) {
  Fixture f;
  f.in->GoAddTopoLink(TopoLink(0x51, "10.0.0.2", 80, common::CONNECT, kContainer, 7, 1));
  f.in->GoAddTopoLink(TopoLink(0x52, "10.0.0.9", 0, common::CONNECT, kContainer, 7, 1));
  f.in->GoAddTopoLink(TopoLink(0x53, "10.0.0.3", 9000, common::ACCEPT, kContainer, 7, 1));
  f.lm->SetSrc(IDText(0x52), "c-2", "x");
  f.lm->Silence({IDText(0x52)});
  f.Activity(LinkDetails(0x51, 2, "10.0.0.1", 5000, 80, common::TLS));
  f.Activity(LinkDetails(0x52, 2, "10.0.0.1", 5001, 0, common::TLS));
  // A request-side report of an ACCEPT link is one the socket received; it teaches DestIP.
  f.Activity(LinkDetails(0x53, 1, "10.0.0.1", 9000, 40000, common::HTTP));
  EXPECT_EQ(f.lm->Get(0x51)->SrcIP, "10.0.0.1");
  EXPECT_EQ(f.lm->Get(0x52)->L7Protocol, "TLS");
  EXPECT_EQ(f.lm->Get(0x53)->DestIP, "10.0.0.1");
  EXPECT_EQ(f.lm->Get(0x53)->L7Protocol, "HTTP");
  EXPECT_EQ(f.stats.requests, 3u);
  EXPECT_TRUE(f.Sent(f.client.queues().mainQueue).empty());
}

// ---- Certificates

std::string Der(const links::testing::CertSpec& spec) {
  auto cert = links::testing::MakeCert(spec);
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

// The body of a Certificate handshake message holding one certificate.
std::string Body(const std::string& der) {
  const size_t n = der.size();
  std::string b(6, '\0');
  b[0] = char((n + 3) >> 16), b[1] = char((n + 3) >> 8), b[2] = char(n + 3);
  b[3] = char(n >> 16), b[4] = char(n >> 8), b[5] = char(n);
  b.append(der);
  return b;
}

void Feed(Intake& in, uint64_t link, uint64_t sock, uint32_t word, std::string_view part) {
  const auto rec = CertificateRecord(link, sock, word, part);
  auto v = DecodeCertificate(rec);
  ASSERT_FALSE(v.err);
  in.GoAddCertificate(v.value);
}

TEST(KernelCertificates, GatheredAcrossPartsIntoOneRecordPerSide) {
  Fixture f;
  std::vector<std::string> dns;
  for (int i = 0; i < 12; i++) dns.push_back(util::gofmt("n%d.example", i));
  const std::string server = Body(Der({.cn = "web.example", .dns = dns}));
  ASSERT_GT(server.size(), 400u);
  const uint32_t word = 0x0303c02f;

  // Two parts, with a 5-byte payload and the kernel's own socket of another link in between.
  Feed(*f.in, 0x71, 9, word, server.substr(0, 200));
  Feed(*f.in, 0x71, 9, word, "12345");
  EXPECT_EQ(f.certs.Lookup(9).size(), 200u);
  EXPECT_TRUE(f.Sent(f.client.queues().tlsQueue).empty());
  Feed(*f.in, 0x71, 9, word, server.substr(200));
  EXPECT_EQ(f.certs.Lookup(9), "");
  auto sent = f.Sent(f.client.queues().tlsQueue);
  ASSERT_EQ(sent.size(), 1u);
  const common::TLSInfo& t = *sent[0]->TLSInfo;
  EXPECT_EQ(t.LinkID, "0000000000000071");
  EXPECT_EQ(t.Version, "TLS 1.2");
  EXPECT_EQ(t.CipherSuite, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(t.Subject, "web.example");
  EXPECT_EQ(t.Issuer, "Sorvel CA");
  EXPECT_EQ(t.DNSNames, std::vector<std::string>(dns.begin(), dns.begin() + 10));
  EXPECT_EQ(t.ClientSubject, "");

  // The same certificate again: stored already, nothing sent.
  Feed(*f.in, 0x71, 10, word, server);
  EXPECT_TRUE(f.Sent(f.client.queues().tlsQueue).empty());

  // A client certificate in three parts, each appended once: sent merged with the server side.
  const std::string client = Body(Der({.cn = "Sorvel Client c-9", .issuerCN = "Sorvel Sub CA"}));
  const size_t third = client.size() / 3;
  Feed(*f.in, 0x71, 11, 0x03010000, client.substr(0, third));
  Feed(*f.in, 0x71, 11, 0x03010000, client.substr(third, third));
  EXPECT_EQ(f.certs.Lookup(11).size(), 2 * third);
  Feed(*f.in, 0x71, 11, 0x03010000, client.substr(2 * third));
  sent = f.Sent(f.client.queues().tlsQueue);
  ASSERT_EQ(sent.size(), 1u);
  const common::TLSInfo& m = *sent[0]->TLSInfo;
  EXPECT_EQ(m.Subject, "web.example");
  EXPECT_EQ(m.Issuer, "Sorvel CA");
  EXPECT_EQ(m.Version, "TLS 1.2");
  EXPECT_EQ(m.ClientSubject, "Sorvel Client c-9");
  EXPECT_EQ(m.ClientIssuer, "Sorvel Sub CA");
  EXPECT_EQ(f.certs.GetClient(0x71)->Issuer, "");
  EXPECT_EQ(f.certs.GetClient(0x71)->Version, "TLS 1.0");
}

TEST(KernelCertificates, GatheringStartsAfreshForAnotherLinkAndBadBytesAreDropped) {
  testing::LogCapture logs;
  Fixture f;
  const std::string cert = Body(Der({.cn = "db.example"}));
  Feed(*f.in, 0x81, 5, 0x03030000, cert.substr(0, 100));
  Feed(*f.in, 0x82, 5, 0x03030000, cert.substr(0, 100));  // replaces the first link's bytes
  Feed(*f.in, 0x82, 5, 0x03030000, cert.substr(100));
  auto sent = f.Sent(f.client.queues().tlsQueue);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->TLSInfo->LinkID, "0000000000000082");
  EXPECT_FALSE(f.certs.Get(0x81));

  std::string junk = cert;
  junk[8] ^= 0x55;
  Feed(*f.in, 0x83, 6, 0x03030000, junk);
  EXPECT_TRUE(logs.Wait("INFO traffic visibility warning only: x509: malformed certificate"));
  EXPECT_EQ(f.certs.Lookup(6), "");
  EXPECT_FALSE(f.certs.Get(0x83));

  // The agent's own links get no TLS details.
  f.in->GoAddTopoLink(TopoLink(0x84, "10.0.0.2", 443, common::CONNECT, kContainer, kAgentPid, 1));
  Feed(*f.in, 0x84, 7, 0x03030000, cert);
  EXPECT_FALSE(f.certs.Get(0x84));
}

// The intake behind the receive loop: frames from the fake kernel reach the link tables.
TEST(KernelIntake, FramesFromTheFakeKernelReachTheTables) {
  Fixture f;
  nk::testing::FakeKernel fk;
  KernelLink::Env env;
  env.transport = &fk;
  env.handlers = f.in.get();
  env.pollTimeout = 300ms;
  KernelLink link(std::move(env));
  std::thread t([&] { link.do_qvnet(); });
  struct Stop {
    nk::testing::FakeKernel& fk;
    std::thread& t;
    ~Stop() {
      fk.FailConnects(true);
      t.join();
    }
  } stop{fk, t};
  const int fam = nk::testing::FakeKernel::kFamily;
  const auto topo = TopoLink(0x91, "10.0.0.2", 443, common::CONNECT, kContainer, 9, 1);
  ASSERT_TRUE(
      fk.Send(nk::testing::FamilyFrame(fam, 1, CMD_NEW_LINK, nk::testing::RecordBytes(topo))));
  const std::string cert = Body(Der({.cn = "api.example"}));
  ASSERT_TRUE(fk.Send(nk::testing::FamilyFrame(
      fam, 2, CMD_CERTIFICATE, CertificateRecord(0x91, 3, 0x03030000, cert.substr(0, 100)))));
  ASSERT_TRUE(fk.Send(nk::testing::FamilyFrame(
      fam, 3, CMD_CERTIFICATE, CertificateRecord(0x91, 3, 0x03030000, cert.substr(100)))));
  ASSERT_TRUE(fk.Send(nk::testing::FamilyFrame(
      fam, 4, CMD_LINK_ACTIVITY,
      nk::testing::RecordBytes(LinkDetails(0x91, 2, "10.0.0.1", 6000, 443, common::TLS)))));
  auto msg = f.client.queues().tlsQueue->recv();
  ASSERT_TRUE(msg.ok);
  EXPECT_EQ(msg.value->TLSInfo->Subject, "api.example");
  for (int i = 0; i < 5000 && f.lm->Get(0x91) && f.lm->Get(0x91)->L7Protocol != "TLS"; i++)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(f.lm->Get(0x91)->L7Protocol, "TLS");
}

}  // namespace
}  // namespace nk::nodekeep::kernel
