// The client contexts of backend TLS as connections on several loops ask for them: one context
// per configuration, and, while the agent's own certificate and pool change, every context handed
// out carries the certificate and trusts the pool it was asked for.
#include "proxy/backendtls.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/proxy/pki.h"

namespace nk::proxy {
namespace {

using Trust = BackendTLS::Trust;

TEST(BackendTLSTest, OneContextPerConfigurationAndAlwaysTheOneAskedFor) {
  nk::testing::TestCA ca, other("Nodekeep Test Root 2");
  std::vector<ConfigPtr> owns = {nullptr};
  for (const char* name : {"agent-1", "agent-2", "agent-3"}) {
    auto id = testing::Client(ca, name);
    auto cert = X509KeyPair(id.cert, id.key);
    ASSERT_FALSE(cert.err) << cert.err.What();
    auto c = std::make_shared<TLSConfig>();
    c->Certificates = {cert.value};
    owns.push_back(c);
  }
  std::vector<CertPool> pools;
  for (auto* c : {&ca, &other}) {
    auto pool = qvnCABundle(c->CertPEM());
    ASSERT_FALSE(pool.err) << pool.err.What();
    pools.push_back(pool.value);
  }
  BackendTLS tls;
  ASSERT_NE(tls.SystemRoots(), nullptr);

  // What a context must be for what was asked: "" when it is.
  auto wrong = [&](const std::shared_ptr<boost::asio::ssl::context>& ctx, Trust t,
                   const ConfigPtr& own, const CertPool& pool) -> std::string {
    if (!ctx) return "no context";
    SSL_CTX* x = ctx->native_handle();
    X509* leaf = SSL_CTX_get0_certificate(x);
    if (own ? leaf == nullptr || X509_cmp(leaf, own->Certificates[0].leaf.get()) != 0
            : leaf != nullptr)
      return "another certificate";
    if ((SSL_CTX_get_verify_mode(x) == SSL_VERIFY_NONE) != (t == Trust::Insecure))
      return "another verify mode";
    X509_STORE* store = SSL_CTX_get_cert_store(x);
    if (t == Trust::AgentPool && store != pool.get()) return "another pool";
    if (t == Trust::SystemRoots && store != tls.SystemRoots().get()) return "not the system roots";
    return "";
  };

  // Asked again with the same configuration: the same context.
  for (Trust t : {Trust::Insecure, Trust::SystemRoots, Trust::AgentPool}) {
    auto first = tls.Context(t, owns[1], pools[0]);
    EXPECT_EQ(wrong(first, t, owns[1], pools[0]), "");
    EXPECT_EQ(tls.Context(t, owns[1], pools[0]), first);
    // Not made again for a change of the pool where the pool is not what it trusts.
    if (t != Trust::AgentPool) {
      EXPECT_EQ(tls.Context(t, owns[1], pools[1]), first);
    }
  }
  EXPECT_NE(tls.Context(Trust::SystemRoots, owns[2], nullptr),
            tls.Context(Trust::SystemRoots, owns[1], nullptr));

  // Four loops asking while the configuration changes under them.
  std::vector<std::string> failures(4);
  {
    std::vector<std::jthread> loops;
    for (size_t n = 0; n < failures.size(); n++) {
      loops.emplace_back([&, n] {
        for (size_t i = 0; i < 400 && failures[n].empty(); i++) {
          const size_t k = i * 7 + n * 3;
          const Trust t = Trust(k % 3);
          const ConfigPtr& own = owns[(k / 3) % owns.size()];
          const CertPool& pool = pools[(k / 5) % pools.size()];
          failures[n] = wrong(tls.Context(t, own, pool), t, own, pool);
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace nk::proxy
