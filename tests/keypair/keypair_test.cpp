#include "keypair/keypair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/constants.h"
#include "testing/certs/testca.h"

namespace nk::keypair {
namespace {

using testing::OpenSSLOn;

class RSAMode {
 public:
  explicit RSAMode(bool on) { SetUseRSA(on); }
  ~RSAMode() { SetUseRSA(false); }
};

struct Case {
  const char* what;
  Request (*make)();
  std::string subject;  // as `openssl req -subject -nameopt compat` prints it
  std::string sans;     // the SAN line, "" for no extension
};

const std::string kLS = std::string("/L=") + common::kCSRLocality + "/ST=" + common::kCSRProvince;
const std::string kServerName = common::kWorkloadServerName;

const Case kCases[] = {
    {"enrolment", [] { return ClientNodekeep(); },
     "/C=US/O=SorvelOps/OU=" + kLS + "/CN=Sorvel Nodekeep", ""},
    {"workload client",
     [] {
       return Client("c0ffee", {"web-1", "host-a"}, {"2.web", "5.db"});
     },
     "/C=US/O=SorvelOps/OU=web-1/OU=host-a" + kLS + "/CN=Sorvel Client c0ffee",
     "DNS:2.web, DNS:5.db"},
    {"client without units or roles", [] { return Client("c0ffee", {}, {}); },
     "/C=US/O=SorvelOps/OU=" + kLS + "/CN=Sorvel Client c0ffee", ""},
    {"vpn client",
     [] {
       return Client("vpn-client", {"vpn-client of host h", "h"}, {"1.vpn-client"});
     },
     "/C=US/O=SorvelOps/OU=vpn-client of host h/OU=h" + kLS + "/CN=Sorvel Client vpn-client",
     "DNS:1.vpn-client"},
    {"workload server",
     [] {
       return Server("web", {"c0ffee"}, {kServerName, "web", "web.example"});
     },
     "/C=US/O=SorvelOps/OU=c0ffee" + kLS + "/CN=web",
     "DNS:" + kServerName + ", DNS:web, DNS:web.example"},
    {"server keeps Security without units", [] { return Server("web", {}, {}); },
     "/C=US/O=SorvelOps/OU=Security" + kLS + "/CN=web", ""},
    {"vpn server",
     [] {
       return Server("vpn-server", {"vpn-server"}, {kServerName, "vpn-server"});
     },
     "/C=US/O=SorvelOps/OU=vpn-server" + kLS + "/CN=vpn-server",
     "DNS:" + kServerName + ", DNS:vpn-server"},
};

std::string Line(const std::string& text, const std::string& prefix) {
  size_t p = text.find(prefix);
  if (p == std::string::npos) return "";
  size_t e = text.find('\n', p);
  return text.substr(p, e - p);
}

std::string SANLine(const std::string& text) {
  size_t p = text.find("X509v3 Subject Alternative Name");
  if (p == std::string::npos) return "";
  p = text.find('\n', p) + 1;
  size_t b = text.find_first_not_of(' ', p);
  return text.substr(b, text.find('\n', b) - b);
}

class KeyMode : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!testing::HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
  }
};

// Every request kind, checked by the openssl command line: signature, subject in the fixed
// attribute order (with the client's one empty unit), names, key kind and size.
TEST_P(KeyMode, RequestsAsOpenSSLReadsThem) {
  const bool rsa = GetParam();
  RSAMode mode(rsa);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Request r = c.make();
    ASSERT_FALSE(r.err) << r.err.What();
    EXPECT_EQ(r.csr.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    EXPECT_EQ(
        r.key.rfind(rsa ? "-----BEGIN RSA PRIVATE KEY-----\n" : "-----BEGIN EC PRIVATE KEY-----\n",
                    0),
        0u);

    auto o = OpenSSLOn("req", r.csr, {"-verify", "-text", "-subject", "-nameopt", "compat"});
    ASSERT_EQ(o.status, 0) << o.text;
    EXPECT_NE(o.text.find("verify OK"), std::string::npos) << o.text;
    EXPECT_EQ(Line(o.text, "subject="), "subject=" + c.subject);
    EXPECT_EQ(SANLine(o.text), c.sans);
    if (rsa) {
      EXPECT_NE(o.text.find("Public-Key: (2048 bit)"), std::string::npos);
      EXPECT_NE(o.text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    } else {
      EXPECT_NE(o.text.find("Public-Key: (256 bit)"), std::string::npos);
      EXPECT_NE(o.text.find("NIST CURVE: P-256"), std::string::npos);
      EXPECT_NE(o.text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    }
    auto k = OpenSSLOn(rsa ? "rsa" : "ec", r.key, {"-check"});
    EXPECT_EQ(k.status, 0) << k.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KeyMode, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "RSA" : "EC"; });

TEST(Requests, EmptyNamesFailBeforeAnyKey) {
  EXPECT_EQ(Client("", {}, {}).err.What(), "empty CN");
  EXPECT_EQ(Server("", {}, {}).err.What(), "empty name");
  EXPECT_EQ(newCSRPEM(nullptr).err.What(), "nil template");
  Request r = Client("", {}, {});
  EXPECT_TRUE(r.csr.empty() && r.key.empty());
}

TEST(Requests, NonASCIIDNSNameIsRefused) { EXPECT_TRUE(Client("c", {}, {"1.r\xc3\xa9le"}).err); }

TEST(Requests, EveryCallMakesANewKey) {
  Request a = Client("c", {"u"}, {"1.r"}), b = Client("c", {"u"}, {"1.r"});
  ASSERT_FALSE(a.err || b.err);
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(a.csr, b.csr);
}

TEST(Certificates, DecodeSignedAndMatchKeys) {
  if (!testing::HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
  testing::TestCA ca;
  Request mine = Client("c0ffee", {"web"}, {"2.web", "5.db"});
  Request other = Client("c0ffee", {"web"}, {"2.web", "5.db"});
  auto signed_ = ca.Sign(mine.csr);
  ASSERT_FALSE(signed_.err) << signed_.err.What();

  auto cert = PEMtoCertificate("some text before\n" + signed_.cert);
  ASSERT_FALSE(cert.err) << cert.err.What();
  EXPECT_EQ(SubjectCommonName(*cert.value), "Sorvel Client c0ffee");
  EXPECT_EQ(DNSNames(*cert.value), (std::vector<std::string>{"2.web", "5.db"}));
  EXPECT_TRUE(CertPEMMatchesKeyPEM(signed_.cert, mine.key));
  EXPECT_FALSE(CertPEMMatchesKeyPEM(signed_.cert, other.key));
  EXPECT_FALSE(CertPEMMatchesKeyPEM(signed_.cert, "not a key"));

  std::string pretty = CertPretty(signed_.cert);
  EXPECT_NE(pretty.find("Sorvel Client c0ffee"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("[2.web 5.db]"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("NotBefore"), std::string::npos) << pretty;
}

TEST(Certificates, TextWithoutABlock) {
  auto r = PEMtoCertificate("ab");
  EXPECT_EQ(r.err.What(), "Unable to decode certPEM [97 98]");
  EXPECT_EQ(CertPretty("ab"), "");
  // A block that is not a certificate decodes but does not parse.
  Request req = Client("c", {}, {});
  EXPECT_TRUE(PEMtoCertificate(req.csr).err);
  EXPECT_EQ(CertPretty(req.csr), "");
}

TEST(Certificates, EncryptedKeyIsRefusedNotPromptedFor) {
  if (!testing::HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
  testing::TempDir d;
  std::string out = d.Path() + "/enc.key";
  auto o = testing::RunCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                "ec_paramgen_curve:P-256", "-aes-128-cbc", "-pass", "pass:secret",
                                "-out", out});
  ASSERT_EQ(o.status, 0) << o.text;
  auto enc = testing::RunCommand({"cat", out});
  auto k = PEMtoPrivateKey(enc.text);
  EXPECT_TRUE(k.err);
  EXPECT_EQ(k.err.What().find("BEGIN"), std::string::npos);
}

}  // namespace
}  // namespace nk::keypair
