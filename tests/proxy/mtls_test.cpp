// Mutual TLS between agents, with real handshakes on loopback: configurations from the client
// identity store against servers built from the base configuration, openssl s_client, and Go's
// crypto/tls as client and server.
#include "proxy/mtls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/proxy/listen.h"
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "proxy/clientstore.h"
#include "tests/proxy/pki.h"
#include "util/gofmt.h"

namespace nk::proxy {
namespace {

using namespace std::chrono_literals;
using nk::testing::HaveOpenSSL;
using nk::testing::RunCommand;

constexpr util::Duration kDay = std::chrono::hours(24);

using nk::testing::ListenLoopback;

int DialLoopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int i = 0; i < 500; i++) {  // a peer process may still be starting
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

std::string SSLErrorText(SSL* ssl) {
  std::string check = PeerCheckError(ssl);
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return "error: " + (check.empty() ? std::string(buf) : check);
}

// A server that takes one connection with the context and says what came of the handshake:
// "ok <client CN> <version> <suite>" or "error: <why>".
class OneServer {
 public:
  explicit OneServer(SSLCtxPtr ctx) : ctx_(std::move(ctx)) {
    lfd_ = ListenLoopback(port_);
    thread_ = std::thread([this] {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        X509* peer = SSL_get0_peer_certificate(ssl);
        STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);  // the leaf is not in it here
        sentChain_ = (peer ? 1 : 0) + (sent ? sk_X509_num(sent) : 0);
        result_ =
            util::gofmt("ok %s %04x %04x", peer ? keypair::SubjectCommonName(*peer) : "-",
                        SSL_version(ssl), SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl)));
        SSL_write(ssl, "hello\n", 6);
        SSL_shutdown(ssl);
      } else {
        result_ = SSLErrorText(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~OneServer() {
    if (thread_.joinable()) {
      ::shutdown(lfd_, SHUT_RDWR);
      thread_.join();
    }
    ::close(lfd_);
  }
  uint16_t Port() const { return port_; }
  std::string Result() {
    thread_.join();
    return result_;
  }
  // How many certificates the client sent (after Result).
  int SentChain() const { return sentChain_; }

 private:
  SSLCtxPtr ctx_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string result_;
  int sentChain_ = 0;
};

// One client handshake with the configuration: "ok <server CN> <read>" or "error: <why>".
std::string Dial(const TLSConfig& c, uint16_t port) {
  int fd = DialLoopback(port);
  if (fd < 0) return "error: connect";
  SSL* ssl = SSL_new(c.Context.get());
  SSL_set_fd(ssl, fd);
  if (!c.ServerName.empty()) SSL_set_tlsext_host_name(ssl, c.ServerName.c_str());
  std::string out;
  if (SSL_connect(ssl) == 1) {
    char buf[16] = "";
    int n = SSL_read(ssl, buf, sizeof buf - 1);
    X509* peer = SSL_get0_peer_certificate(ssl);
    out = util::gofmt("ok %s %s", peer ? keypair::SubjectCommonName(*peer) : "-",
                      std::string(buf, n > 0 ? n : 0));
  } else {
    out = SSLErrorText(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  return out;
}

class MutualTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveOpenSSL()) GTEST_SKIP() << "no openssl command";
    caFile = dir.Write("ca.pem", ca.CertPEM());
  }

  // A base configuration on the CA with the given peer check (cert_lifetime one day by default).
  std::shared_ptr<TLSConfig> Base(bool useRSA = false, util::Clock* clock = &util::Clock::Real(),
                                  nk::testing::TestCA* authority = nullptr) {
    auto pool = qvnCABundle((authority ? authority : &ca)->CertPEM());
    EXPECT_FALSE(pool.err);
    return qvnBuildConfig(pool.value, useRSA, std::make_shared<PeerCheck>(PeerCheck{kDay, clock}));
  }
  // A server context from the base configuration presenting `who`.
  SSLCtxPtr ServerCtx(const TLSConfig& base, const testing::Identity& who) {
    TLSConfig c = base;
    auto own = X509KeyPair(who.cert, who.key);
    EXPECT_FALSE(own.err) << own.err.What();
    c.Certificates = {own.value};
    auto ctx = NewServerContext(c);
    EXPECT_FALSE(ctx.err) << ctx.err.What();
    return ctx.value;
  }
  // The client configuration the identity store files for a workload.
  ConfigPtr StoreConfig(const testing::Identity& who, util::Clock* clock = &util::Clock::Real()) {
    ClientStoreEnv env;
    env.getInfo = [] { return host::Info{}; };
    env.check = std::make_shared<PeerCheck>(PeerCheck{kDay, clock});
    auto store = qvnClientInitialize(env);
    common::CACertInfo info{ca.CertPEM(), "cluster"};
    ApplyClientCACert(*store, &info);
    nodekeep::UserProxyCertInfo m;
    m.Client = true;
    m.IP = {"172.17.0.2"};
    m.Cert = who.cert;
    m.Priv = who.key;
    m.ContainerID = "c1";
    EXPECT_FALSE(store->Add(&m));
    auto got = store->Config("172.17.0.2").C->try_recv();
    return got ? *got : nullptr;
  }
  std::string Write(const std::string& name, const testing::Identity& who) {
    dir.Write(name + ".key", who.key);
    return dir.Write(name + ".pem", who.cert);
  }

  nk::testing::TestCA ca;
  nk::testing::TempDir dir;
  std::string caFile;
};

TEST_F(MutualTLSTest, AStoreConfigurationMeetsAServerBuiltFromTheBase) {
  auto client = testing::Client(ca, "c1", {"3.web"});
  OneServer server(ServerCtx(*Base(), testing::Server(ca, "svc")));
  ConfigPtr c = StoreConfig(client);
  ASSERT_TRUE(c);
  EXPECT_EQ(Dial(*c, server.Port()), "ok svc hello\n");
  // TLS 1.2, and with P-256 keys the first suite of the server's order that fits them.
  EXPECT_EQ(server.Result(), "ok Sorvel Client c1 0303 c02b");
}

TEST_F(MutualTLSTest, PeerCertificatesAreCheckedAgainstTheCAAndTheirAge) {
  auto client = testing::Client(ca, "c1");
  const X509Ptr leaf = X509KeyPair(client.cert, client.key).value.leaf;
  nk::testing::TestCA other("Another Root");
  struct Case {
    const char* name;
    util::Duration age;  // of the client certificate when the handshake runs
    std::function<testing::Identity()> clientID, serverID;
    std::string client, server;
  };
  const std::vector<Case> cases = {
      {"exactly cert_lifetime old", kDay, [&] { return client; },
       [&] { return testing::Server(ca); }, "ok svc hello\n", "ok Sorvel Client c1 0303 c02b"},
      {"older than cert_lifetime", kDay + 1s, [&] { return client; },
       [&] { return testing::Server(ca); },
       "error:", "error: certificate for Sorvel Client c1 is too old, age=24h0m1s"},
      {"client of a foreign CA", 0s, [&] { return testing::Client(other, "c1"); },
       [&] { return testing::Server(ca); }, "error:", "error:"},
      {"server of a foreign CA", 0s, [&] { return client; }, [&] { return testing::Server(other); },
       "error:", "error:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's own certificate is never aged: the clock says how old the client's is.
    util::VirtualClock clock(keypair::NotBefore(*leaf));
    clock.Advance(c.age);
    OneServer server(ServerCtx(*Base(false, &clock), c.serverID()));
    ConfigPtr cfg = StoreConfig(c.clientID(), &clock);
    ASSERT_TRUE(cfg);
    const std::string dialed = Dial(*cfg, server.Port()), served = server.Result();
    EXPECT_TRUE(dialed.starts_with(c.client)) << dialed;
    EXPECT_TRUE(served.starts_with(c.server)) << served;
  }
}

// Each side sends the chain it was given and nothing more; building one from the trust store on
// every handshake would cost a second chain check per connection.
TEST_F(MutualTLSTest, EachSideSendsItsOwnChainOnly) {
  OneServer server(ServerCtx(*Base(), testing::Server(ca, "svc")));
  ConfigPtr c = StoreConfig(testing::Client(ca, "c1"));
  ASSERT_TRUE(c);
  int fd = DialLoopback(server.Port());
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(c->Context.get());
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, c->ServerName.c_str());
  ASSERT_EQ(SSL_connect(ssl), 1) << SSLErrorText(ssl);
  STACK_OF(X509)* fromServer = SSL_get_peer_cert_chain(ssl);  // leaf included on this side
  EXPECT_EQ(fromServer ? sk_X509_num(fromServer) : 0, 1);
  char buf[16];
  SSL_read(ssl, buf, sizeof buf);
  SSL_free(ssl);
  ::close(fd);
  EXPECT_TRUE(server.Result().starts_with("ok Sorvel Client c1"));
  EXPECT_EQ(server.SentChain(), 1);
}

TEST_F(MutualTLSTest, TheClientChecksTheWorkloadServerName) {
  auto client = testing::Client(ca, "c1");
  auto r = keypair::Server("svc", {"svc-id"}, {"elsewhere.example"});
  OneServer server(ServerCtx(*Base(), {ca.Sign(r.csr).cert, r.key}));
  ConfigPtr c = StoreConfig(client);
  ASSERT_TRUE(c);
  EXPECT_TRUE(Dial(*c, server.Port()).starts_with("error:"));
}

// A client that offers the session of an earlier connection gets a full handshake with every
// check: a resumed session would skip the chain and age checks of the peer's certificate.
TEST_F(MutualTLSTest, AnOfferedSessionIsNotResumed) {
  auto client = testing::Client(ca, "c1");
  const X509Ptr leaf = X509KeyPair(client.cert, client.key).value.leaf;
  struct Case {
    const char* name;
    util::Duration later;  // the client certificate's age at the second connection
    std::string served;
  };
  const std::vector<Case> cases = {
      {"still young", 1h, "ok Sorvel Client c1"},
      {"too old by then", kDay + 1s,
       "error: certificate for Sorvel Client c1 is too old, age=24h0m1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::VirtualClock clock(keypair::NotBefore(*leaf));
    SSLCtxPtr serverCtx = ServerCtx(*Base(false, &clock), testing::Server(ca));
    ConfigPtr cfg = StoreConfig(client, &clock);
    ASSERT_TRUE(cfg);
    SSL_SESSION* session = nullptr;
    {
      OneServer first(serverCtx);
      int fd = DialLoopback(first.Port());
      ASSERT_GE(fd, 0);
      SSL* ssl = SSL_new(cfg->Context.get());
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, cfg->ServerName.c_str());
      ASSERT_EQ(SSL_connect(ssl), 1);
      char buf[16];
      SSL_read(ssl, buf, sizeof buf);  // takes the ticket, if one is sent, with the data
      session = SSL_get1_session(ssl);
      SSL_free(ssl);
      ::close(fd);
      ASSERT_TRUE(first.Result().starts_with("ok "));
    }
    clock.Advance(c.later);
    OneServer second(serverCtx);
    int fd = DialLoopback(second.Port());
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(cfg->Context.get());
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, cfg->ServerName.c_str());
    SSL_set_session(ssl, session);
    const bool connected = SSL_connect(ssl) == 1;
    const bool reused = connected && SSL_session_reused(ssl);
    if (connected) {
      char buf[16];
      SSL_read(ssl, buf, sizeof buf);  // the server writes before it ends
    }
    SSL_free(ssl);
    SSL_SESSION_free(session);
    ::close(fd);
    ERR_clear_error();
    const std::string served = second.Result();
    EXPECT_TRUE(served.starts_with(c.served)) << served;
    EXPECT_FALSE(reused);
  }
}

// openssl s_client against our server: TLS 1.3 is refused, as are a client without a certificate
// and suites outside the lists.
TEST_F(MutualTLSTest, OpenSSLClientsMeetTheVersionAndSuiteLists) {
  auto ecServer = testing::Server(ca);
  auto rsaServer = testing::RSA(ca, "svc", common::kWorkloadServerName);
  auto client = testing::Client(ca, "c1");
  const std::string cert = Write("client", client);
  struct Case {
    const char* name;
    bool useRSA;
    std::vector<std::string> args;
    bool ok;
    std::string suite;  // as s_client reports it
  };
  const std::vector<Case> cases = {
      {"default suites", false, {}, true, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"the peer's only suite from the list",
       false,
       {"-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
       true,
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"a suite off the list", false, {"-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, false, ""},
      {"TLS 1.3", false, {"-tls1_3"}, false, ""},
      {"no client certificate", false, {"-no-cert"}, false, ""},
      {"use_rsa, RSA suite",
       true,
       {"-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
       true,
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"use_rsa, ECDSA suites only",
       true,
       {"-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneServer server(ServerCtx(*Base(c.useRSA), c.useRSA ? rsaServer : ecServer));
    std::vector<std::string> argv = {"openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(server.Port()),
                                     "-CAfile",
                                     caFile,
                                     "-servername",
                                     common::kWorkloadServerName,
                                     "-verify_return_error",
                                     "-brief"};
    bool withCert = true;
    for (const std::string& a : c.args) {
      if (a == "-no-cert")
        withCert = false;
      else
        argv.push_back(a);
    }
    if (withCert) {
      for (const std::string& a :
           {std::string("-cert"), cert, std::string("-key"), dir.Path() + "/client.key"}) {
        argv.push_back(a);
      }
    }
    auto out = RunCommand(argv);
    const std::string result = server.Result();
    EXPECT_EQ(result.starts_with("ok "), c.ok) << result << "\n" << out.text;
    if (c.ok) {
      EXPECT_NE(out.text.find("Protocol version: TLSv1.2"), std::string::npos) << out.text;
      EXPECT_NE(out.text.find("Ciphersuite: " + c.suite), std::string::npos) << out.text;
    }
  }
}

// The TLS 1.3 suites are emptied only where TLS 1.3 cannot be negotiated: a configuration that
// allows it (TLS 1.3 as its highest, or no highest at all) still meets a TLS 1.3 client.
TEST_F(MutualTLSTest, TLS13SuitesStayWhereTLS13IsAllowed) {
  const std::string cert = Write("client", testing::Client(ca, "c1"));
  for (uint16_t max : {uint16_t(TLS1_3_VERSION), uint16_t(0)}) {
    SCOPED_TRACE(max);
    auto base = Base();
    base->MaxVersion = max;
    OneServer server(ServerCtx(*base, testing::Server(ca)));
    auto out = RunCommand({"openssl", "s_client", "-connect",
                           "127.0.0.1:" + std::to_string(server.Port()), "-CAfile", caFile,
                           "-servername", common::kWorkloadServerName, "-verify_return_error",
                           "-brief", "-tls1_3", "-cert", cert, "-key", dir.Path() + "/client.key"});
    EXPECT_NE(out.text.find("Protocol version: TLSv1.3"), std::string::npos) << out.text;
    EXPECT_TRUE(server.Result().starts_with("ok ")) << server.Result();
  }
}

std::string GoPeer() {
  const char* bin = std::getenv("NK_BINARY_DIR");
  std::string path = std::string(bin ? bin : ".") + "/testing/bin/tls_peer";
  return std::filesystem::exists(path) ? path : "";
}

TEST_F(MutualTLSTest, GoPeersOnBothSides) {
  const std::string peer = GoPeer();
  if (peer.empty()) GTEST_SKIP() << "the Go TLS peer is not built";
  auto client = testing::Client(ca, "c1", {"3.web"});
  const std::string cert = Write("client", client), key = dir.Path() + "/client.key";

  // Go clients against our server: with a certificate, without one, and TLS 1.3 only.
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string client, server;
  };
  const std::vector<Case> cases = {
      {"with a client certificate",
       {"-cert", cert, "-key", key},
       "ok version=0303 suite=c02b server=svc read=\"hello\\n\"",
       "ok Sorvel Client c1 0303 c02b"},
      {"without one", {}, "error:", "error:"},
      {"TLS 1.3 only", {"-cert", cert, "-key", key, "-tls13"}, "error:", "error:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneServer server(ServerCtx(*Base(), testing::Server(ca)));
    std::vector<std::string> argv = {
        peer,  "client", "-addr",       "127.0.0.1:" + std::to_string(server.Port()),
        "-ca", caFile,   "-servername", common::kWorkloadServerName};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto out = RunCommand(argv);
    EXPECT_TRUE(out.text.starts_with(c.client)) << out.text;
    EXPECT_TRUE(server.Result().starts_with(c.server));
  }

  // A Go server that requires and verifies client certificates, against the store's configuration.
  auto svc = testing::Server(ca);
  const std::string svcCert = Write("svc", svc);
  uint16_t port = 0;
  ::close(ListenLoopback(port));
  nk::testing::Output serverOut;
  std::thread goServer([&] {
    serverOut = RunCommand({peer, "server", "-addr", "127.0.0.1:" + std::to_string(port), "-ca",
                            caFile, "-cert", svcCert, "-key", dir.Path() + "/svc.key"});
  });
  ConfigPtr cfg = StoreConfig(client);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(Dial(*cfg, port), "ok svc hello\n");
  goServer.join();
  EXPECT_NE(serverOut.text.find("ok version=0303 suite=c02b client=Sorvel Client c1"),
            std::string::npos)
      << serverOut.text;
}

// The age check itself, on certificates made here with chosen names and start times.
X509Ptr SelfSigned(const std::string& cn, util::Clock::Time notBefore) {
  auto req = keypair::Server("x", {}, {});
  auto key = keypair::PEMtoPrivateKey(req.key);
  X509Ptr c(X509_new(), X509_free);
  X509_set_version(c.get(), 2);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.data()), int(cn.size()), -1,
                             0);
  X509_set_issuer_name(c.get(), name);
  ASN1_TIME_set(X509_getm_notBefore(c.get()), std::chrono::system_clock::to_time_t(notBefore));
  ASN1_TIME_set(X509_getm_notAfter(c.get()),
                std::chrono::system_clock::to_time_t(notBefore + std::chrono::hours(24 * 365)));
  X509_set_pubkey(c.get(), key.value.get());
  X509_sign(c.get(), key.value.get(), EVP_sha256());
  return c;
}

TEST(PeerCheck, WhoseCertificatesAreAged) {
  util::VirtualClock clock;
  const PeerCheck check{kDay, &clock};
  const auto now = clock.Now();
  struct Case {
    const char* name;
    std::string cn;
    util::Duration age;
    bool verified;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"client, exactly the lifetime", "Sorvel Client c1", kDay, true, ""},
      {"client, a second older", "Sorvel Client c1", kDay + 1s, true,
       "certificate for Sorvel Client c1 is too old, age=24h0m1s"},
      {"the bare prefix", "Sorvel Client", kDay + 1s, true,
       "certificate for Sorvel Client is too old, age=24h0m1s"},
      {"one letter short of the prefix", "Sorvel Clien", kDay * 9, true, ""},
      {"the agent's own", "Sorvel Nodekeep", kDay + 1s, true,
       "certificate for Sorvel Nodekeep is too old, age=24h0m1s"},
      {"a service, verified", "svc", kDay * 400, true, ""},
      {"a service, not verified", "svc", kDay + 1s, false,
       "certificate for svc is too old, age=24h0m1s"},
      {"starting in the future", "Sorvel Client c1", -kDay, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509Ptr cert = SelfSigned(
        c.cn, std::chrono::time_point_cast<std::chrono::system_clock::duration>(now - c.age));
    EXPECT_EQ(qvnVerifyPeerCertificate({cert.get()}, c.verified, check).What(), c.err);
  }
  EXPECT_EQ(qvnVerifyPeerCertificate({}, true, check).What(), "no leaf cert");
  EXPECT_FALSE(qvnVerifyPeerCertificate({}, false, check));
}

TEST_F(MutualTLSTest, TheBundleTrustsEveryCertificateItHolds) {
  EXPECT_EQ(qvnCABundle("").err.What(), "empty cacert string");
  EXPECT_EQ(qvnCABundle("no PEM here").err.What(),
            "AppendCertsFromPEM failed to parse the cert PEM");
  EXPECT_EQ(qvnBuildConfig(nullptr, false, nullptr), nullptr);

  // A server whose certificate an intermediate signed, sent without the intermediate: the bundle
  // of root and intermediate verifies it, and so does the intermediate alone.
  const std::string inter = ca.Intermediate("Test Intermediate");
  const std::string interDir = ca.Dir();
  auto r = keypair::Server("svc", {"svc-id"}, {common::kWorkloadServerName});
  const std::string csr = dir.Write("leaf.csr", r.csr);
  const std::string leafFile = dir.Path() + "/leaf.pem";
  std::string interKey, interCert;
  for (const auto& e : std::filesystem::directory_iterator(interDir)) {
    const std::string p = e.path().string();
    if (p.find("/int") != std::string::npos && p.ends_with(".key")) interKey = p;
    if (p.find("/int") != std::string::npos && p.ends_with(".crt")) interCert = p;
  }
  ASSERT_EQ(
      RunCommand({"openssl", "x509", "-req", "-in", csr, "-CA", interCert, "-CAkey", interKey,
                  "-set_serial", "77", "-days", "1", "-copy_extensions", "copy", "-out", leafFile})
          .status,
      0);
  std::ifstream in(leafFile);
  const testing::Identity leaf{std::string(std::istreambuf_iterator<char>(in), {}), r.key};
  auto client = testing::Client(ca, "c1");
  for (const std::string& bundle : {ca.CertPEM() + inter, inter}) {
    auto pool = qvnCABundle(bundle);
    ASSERT_FALSE(pool.err);
    auto base = qvnBuildConfig(pool.value, false, std::make_shared<PeerCheck>());
    auto own = X509KeyPair(client.cert, client.key);
    auto cfg = ClientConfigFrom(*base, own.value);
    ASSERT_FALSE(cfg.err);
    auto clientSide = std::make_shared<TLSConfig>(*cfg.value);
    clientSide->ServerName = common::kWorkloadServerName;
    clientSide->Context = NewClientContext(*clientSide).value;
    auto serverBase = Base();  // the server trusts the root for the client
    OneServer server(ServerCtx(*serverBase, leaf));
    EXPECT_EQ(Dial(*clientSide, server.Port()), "ok svc hello\n");
    EXPECT_TRUE(server.Result().starts_with("ok Sorvel Client c1"));
  }
}

}  // namespace
}  // namespace nk::proxy
