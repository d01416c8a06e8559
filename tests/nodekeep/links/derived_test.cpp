// Links the proxy derives from the connections it carries.

#include <gtest/gtest.h>

#include "tests/nodekeep/links/certs.h"
#include "tests/nodekeep/links/fixture.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::links {
namespace {

using testing::CertSpec;
using testing::MakeCert;
using testing::Registry;

constexpr const char* kClientTuple = "10.0.0.1:5000/10.0.0.2:443";

struct Certs {
  testing::X509Ptr server =
      MakeCert({"backend", "svc-17", "Sorvel CA", {"qvn.workload", "b.local"}});
  testing::X509Ptr client =
      MakeCert({"Sorvel Client ctr-1", "", "Sorvel CA", {"1.role"}, 1710000000, 1720000000});
};

TEST(DerivedLinks, ClientSideRecordAndTLSDetails) {
  Registry r;
  Certs c;
  auto d = r.m.RecordClientProxyConnect(kClientTuple, 0x0303, 0xC02F, c.client.get(),
                                        c.server.get(), "ctr-1", "web", 321, "ctr-9", 0xabc);
  ASSERT_FALSE(d.err) << d.err.What();
  ASSERT_TRUE(d.rec);
  const common::LinksInfo& rec = *d.rec;
  EXPECT_EQ(rec.LinkID, "0000000000000abc");
  EXPECT_EQ(rec.Type, "CONNECT");
  EXPECT_EQ(rec.SrcID, "ctr-1");
  EXPECT_EQ(rec.SrcName, "web");
  EXPECT_EQ(rec.SrcIP, "10.0.0.1");
  EXPECT_EQ(rec.DestID, "ctr-9");
  EXPECT_EQ(rec.DestName, "svc-17");  // the server certificate's first unit
  EXPECT_EQ(rec.DestIP, "10.0.0.2");
  EXPECT_EQ(rec.DestPort, 443u);
  EXPECT_EQ(rec.Hostname, "host-a");
  EXPECT_EQ(rec.Tgid, 321);
  EXPECT_EQ(rec.L7Protocol, "");
  EXPECT_FALSE(rec.InsertTime.IsZero());

  const common::TLSInfo& t = d.tls;
  EXPECT_EQ(t.LinkID, "0000000000000abc");
  EXPECT_EQ(t.Version, "TLS 1.2");
  EXPECT_EQ(t.CipherSuite, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(t.Subject, "backend");
  EXPECT_EQ(t.Issuer, "Sorvel CA");
  EXPECT_EQ(t.DNSNames, (std::vector<std::string>{"qvn.workload", "b.local"}));
  EXPECT_EQ(t.NotBefore, common::Time::UnixUTC(1700000000));
  EXPECT_EQ(t.NotAfter, common::Time::UnixUTC(1800000000));
  EXPECT_EQ(t.ClientSubject, "Sorvel Client ctr-1");
  EXPECT_EQ(t.ClientIssuer, "Sorvel CA");
  EXPECT_EQ(t.ClientNotBefore, common::Time::UnixUTC(1710000000));
  EXPECT_EQ(t.ClientNotAfter, common::Time::UnixUTC(1720000000));
  EXPECT_EQ(t.ALPN, "");

  // The registry does not store the record; the tuple is mapped.
  EXPECT_FALSE(r.m.Exists(0xabc));
  EXPECT_EQ(r.m.ClientProxyConnect(kClientTuple), 0xabcu);
}

TEST(DerivedLinks, VersionTexts) {
  const struct {
    uint16_t version;
    const char* want;
  } cases[] = {{0x0300, "SSL 3.0"}, {0x0301, "TLS 1.0"},      {0x0302, "TLS 1.1"},
               {0x0303, "TLS 1.2"}, {0x0304, "INVALID 0304"}, {0x0002, "INVALID 0002"}};
  Registry r;
  Certs c;
  for (const auto& tc : cases) {
    auto d = r.m.RecordServerProxyAccept("10.0.0.1:5000/172.17.0.2:80",
                                         "10.0.0.1:5000/10.0.0.2:8080", tc.version, 0x1301, nullptr,
                                         c.server.get(), "", "", "ctr-9", 1, 7);
    ASSERT_FALSE(d.err);
    EXPECT_EQ(d.tls.Version, tc.want);
    EXPECT_EQ(d.tls.CipherSuite, "");  // not in the table
  }
}

TEST(DerivedLinks, RefusedArguments) {
  Registry r;
  Certs c;
  const X509* cl = c.client.get();
  const X509* sv = c.server.get();
  const struct {
    const char* name;
    bool client;
    const char* tuple;
    const X509 *clientCert, *serverCert;
    const char *srcID, *srcName, *destID;
    uint64_t id;
    const char* err;  // empty: accepted
  } cases[] = {
      {"client without source name", true, kClientTuple, cl, sv, "s", "", "d", 1, "invalid arg"},
      {"client without source ID", true, kClientTuple, cl, sv, "", "n", "d", 1, "invalid arg"},
      {"client without client cert", true, kClientTuple, nullptr, sv, "s", "n", "d", 1,
       "invalid arg"},
      {"client without link ID", true, kClientTuple, cl, sv, "s", "n", "d", 0, "invalid arg"},
      {"server without source or client cert", false, kClientTuple, nullptr, sv, "", "", "d", 1,
       ""},
      {"server without destination", false, kClientTuple, cl, sv, "s", "n", "", 1, "invalid arg"},
      {"server without server cert", false, kClientTuple, cl, nullptr, "s", "n", "d", 1,
       "invalid arg"},
      {"no slash", true, "10.0.0.1:5000-10.0.0.2:443", cl, sv, "s", "n", "d", 1, "invalid arg"},
      {"two slashes", true, "10.0.0.1:5000/10.0.0.2:443/x", cl, sv, "s", "n", "d", 1,
       "invalid arg"},
      {"port not a number", true, "10.0.0.1:5000/10.0.0.2:https", cl, sv, "s", "n", "d", 1,
       "strconv.ParseUint: parsing \"https\": invalid syntax"},
      {"no port", true, "10.0.0.1:5000/10.0.0.2", cl, sv, "s", "n", "d", 1,
       "address 10.0.0.2: missing port in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d =
        tc.client
            ? r.m.RecordClientProxyConnect(tc.tuple, 0x0303, 0, tc.clientCert, tc.serverCert,
                                           tc.srcID, tc.srcName, 1, tc.destID, tc.id)
            : r.m.RecordServerProxyAccept(tc.tuple, "1.1.1.1:1/2.2.2.2:2", 0x0303, 0, tc.clientCert,
                                          tc.serverCert, tc.srcID, tc.srcName, tc.destID, 1, tc.id);
    EXPECT_EQ(d.err.What(), tc.err);
    EXPECT_EQ(d.rec != nullptr, std::string(tc.err).empty());
  }
  EXPECT_FALSE(r.m.ClientProxyConnect("10.0.0.1:5000/10.0.0.2:https"));  // nothing stored
}

TEST(DerivedLinks, AnIDAlreadyRegisteredGivesNoRecordButTheDetailsAndTheMapping) {
  Registry r;
  Certs c;
  auto kernelRec = testing::Connect(0xabc);
  r.m.Add(0xabc, kernelRec);
  auto d = r.m.RecordClientProxyConnect(kClientTuple, 0x0303, 0xC02F, c.client.get(),
                                        c.server.get(), "ctr-1", "web", 321, "ctr-9", 0xabc);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.rec, nullptr);
  EXPECT_EQ(d.tls.Subject, "backend");
  EXPECT_EQ(d.tls.ClientSubject, "Sorvel Client ctr-1");
  EXPECT_EQ(r.m.ClientProxyConnect(kClientTuple), 0xabcu);
  EXPECT_EQ(r.m.Get(0xabc), kernelRec);
}

TEST(DerivedLinks, ServerSideWithoutUnitOrClient) {
  Registry r;
  ::nk::testing::LogCapture logs;
  auto server = MakeCert({"plain"});
  const std::string rewritten = "10.0.0.1:5000/172.17.0.2:80";
  const std::string received = "10.0.0.1:5000/10.0.0.2:8080";
  auto d = r.m.RecordServerProxyAccept(rewritten, received, 0x0303, 0xC02F, nullptr, server.get(),
                                       "", "", "ctr-9", 5, 0x77);
  ASSERT_TRUE(d.rec);
  EXPECT_EQ(d.rec->Type, "ACCEPT");
  EXPECT_EQ(d.rec->DestName, "");
  EXPECT_EQ(d.rec->SrcIP, "10.0.0.1");
  EXPECT_EQ(d.rec->DestIP, "172.17.0.2");
  EXPECT_EQ(d.rec->DestPort, 80u);
  EXPECT_EQ(d.tls.ClientSubject, "");
  EXPECT_TRUE(d.tls.ClientNotBefore.IsZero());
  EXPECT_TRUE(d.tls.DNSNames.empty());
  EXPECT_EQ(r.m.ServerProxyAccept(rewritten), 0x77u);

  r.m.DeleteServerProxyAccept(rewritten);  // the rewritten tuple: nothing
  EXPECT_EQ(r.m.ServerProxyAccept(rewritten), 0x77u);
  r.m.DeleteServerProxyAccept(received);
  EXPECT_FALSE(r.m.ServerProxyAccept(rewritten));
  EXPECT_TRUE(logs.Wait("INFO deleted association of address tuple " + rewritten +
                        " to derived ACCEPT link"));
}

TEST(DerivedLinks, KernelLinksAndMarksGoWithTheirLinks) {
  Registry r;
  Certs c;
  auto d = r.m.RecordClientProxyConnect(kClientTuple, 0x0303, 0, c.client.get(), c.server.get(),
                                        "ctr-1", "web", 1, "ctr-9", 0xd);
  r.m.Add(0xd, d.rec);
  r.m.Add(0xe, testing::Connect(0xe));  // the kernel's link of the same connection
  r.m.SetClientProxyConnectLink(0xd, 0xe);
  EXPECT_EQ(r.m.ClientProxyConnectLink(0xe), 0xdu);
  r.m.AddClientProxyConnectNoTLS(kClientTuple);
  EXPECT_TRUE(r.m.ClientProxyConnectNoTLS(kClientTuple));
  r.m.DelClientProxyConnectNoTLS(kClientTuple);
  EXPECT_FALSE(r.m.ClientProxyConnectNoTLS(kClientTuple));

  r.m.DeleteClientProxyConnect(kClientTuple);  // the connection ended: the link pair stays
  EXPECT_FALSE(r.m.ClientProxyConnect(kClientTuple));
  EXPECT_EQ(r.m.ClientProxyConnectLink(0xe), 0xdu);
  r.m.Del({0xd});  // the derived link goes: so does the pair
  EXPECT_FALSE(r.m.ClientProxyConnectLink(0xe));

  // A derived ACCEPT link with both ends known takes its tuple with it.
  auto a =
      r.m.RecordServerProxyAccept("1.1.1.1:1/2.2.2.2:2", "1.1.1.1:1/3.3.3.3:3", 0x0303, 0,
                                  c.client.get(), c.server.get(), "ctr-1", "web", "ctr-9", 1, 0xf);
  r.m.Add(0xf, a.rec);
  r.m.Del({0xf});
  EXPECT_FALSE(r.m.ServerProxyAccept("1.1.1.1:1/2.2.2.2:2"));
}

}  // namespace
}  // namespace nk::nodekeep::links
