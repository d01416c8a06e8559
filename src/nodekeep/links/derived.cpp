// Links the proxy derives from the connections it carries, and the tables that tie them to the
// kernel's own links of the same connections.

#include <openssl/x509.h>

#include <mutex>

#include "ciphersuites/ciphersuites.h"
#include "log/log.h"
#include "nodekeep/links/linkmap.h"
#include "nodekeep/links/text.h"
#include "nodekeep/links/x509facts.h"
#include "util/gofmt.h"

namespace nk::nodekeep::links {

LinkMap::Derived LinkMap::RecordClientProxyConnect(const std::string& tuple, uint16_t tlsVersion,
                                                   uint16_t cipherSuite, const X509* clientCert,
                                                   const X509* serverCert, const std::string& srcID,
                                                   const std::string& srcName, int32_t pid,
                                                   const std::string& destID, uint64_t id) {
  return record(true, tuple, nullptr, tlsVersion, cipherSuite, clientCert, serverCert, srcID,
                srcName, destID, pid, id);
}

LinkMap::Derived LinkMap::RecordServerProxyAccept(
    const std::string& rewritten, const std::string& received, uint16_t tlsVersion,
    uint16_t cipherSuite, const X509* clientCert, const X509* serverCert, const std::string& srcID,
    const std::string& srcName, const std::string& destID, int32_t pid, uint64_t id) {
  return record(false, rewritten, &received, tlsVersion, cipherSuite, clientCert, serverCert, srcID,
                srcName, destID, pid, id);
}

LinkMap::Derived LinkMap::record(bool client, const std::string& tuple, const std::string* received,
                                 uint16_t tlsVersion, uint16_t cipherSuite, const X509* clientCert,
                                 const X509* serverCert, const std::string& srcID,
                                 const std::string& srcName, const std::string& destID, int32_t pid,
                                 uint64_t id) {
  const bool argsOK = client ? !srcID.empty() && !srcName.empty() && !destID.empty() && id != 0 &&
                                   clientCert != nullptr && serverCert != nullptr
                             : !destID.empty() && id != 0 && serverCert != nullptr;
  const size_t slash = tuple.find('/');
  if (!argsOK || slash == tuple.npos || tuple.find('/', slash + 1) != tuple.npos) {
    return {nullptr, {}, util::Error("invalid arg")};
  }
  auto src = SplitHostPort(std::string_view(tuple).substr(0, slash));
  if (src.err) return {nullptr, {}, src.err};
  auto dst = SplitHostPort(std::string_view(tuple).substr(slash + 1));
  if (dst.err) return {nullptr, {}, dst.err};
  auto port = ParseDec64(dst.value.second);
  if (port.err) return {nullptr, {}, port.err};
  const auto key = ParseAddrKey(tuple);
  if (!key) return {nullptr, {}, util::Error(util::gofmt("invalid address tuple %s", tuple))};

  const CertFacts server = FactsOf(serverCert);
  const CertFacts peer = FactsOf(clientCert);
  const std::string text = IDText(id);
  // Read before the lock: the name is a system call that needs none of the tables.
  const util::Result<std::string> hostname = env_.hostname();
  const common::Time now = WallTime(env_.clock->Now());

  bool registered;
  {
    std::unique_lock lk(mu_);
    if (client) {
      clientProxyConnectLink_.insert_or_assign(*key, id);
    } else {
      serverProxyAcceptLink_.insert_or_assign(*key, id);
      serverProxyAcceptLinkAddrTuple_.insert_or_assign(*received, tuple);
    }
    registered = info_.contains(id);
  }

  Derived d;
  if (!registered) {
    if (hostname.err) return {nullptr, {}, hostname.err};
    d.rec = std::make_shared<common::LinksInfo>();
    common::LinksInfo& r = *d.rec;
    r.LinkID = text;
    r.SrcID = srcID;
    r.SrcName = srcName;
    r.SrcIP = src.value.first;
    r.DestID = destID;
    r.DestName = server.firstOU;
    r.DestIP = dst.value.first;
    r.DestPort = port.value;
    r.Type = client ? "CONNECT" : "ACCEPT";
    r.InsertTime = now;
    r.Hostname = hostname.value;
    r.Tgid = pid;
  }
  common::TLSInfo& t = d.tls;
  t.LinkID = text;
  t.Version = TLSVersionText(tlsVersion);
  t.CipherSuite = ciphersuites::ToString(static_cast<uint8_t>(cipherSuite >> 8),
                                         static_cast<uint8_t>(cipherSuite & 0xff));
  t.Subject = server.subjectCN;
  t.Issuer = server.issuerCN;
  t.DNSNames = server.dnsNames;
  t.NotBefore = server.notBefore;
  t.NotAfter = server.notAfter;
  if (clientCert != nullptr) {
    t.ClientSubject = peer.subjectCN;
    t.ClientIssuer = peer.issuerCN;
    t.ClientNotBefore = peer.notBefore;
    t.ClientNotAfter = peer.notAfter;
  }
  return d;
}

std::optional<uint64_t> LinkMap::ClientProxyConnect(std::string_view tuple) {
  const auto key = ParseAddrKey(tuple);
  return key ? ClientProxyConnect(*key) : std::nullopt;
}

std::optional<uint64_t> LinkMap::ClientProxyConnect(const AddrKey& tuple) {
  std::shared_lock lk(mu_);
  auto it = clientProxyConnectLink_.find(tuple);
  if (it == clientProxyConnectLink_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> LinkMap::ClientProxyConnectLink(uint64_t kernelID) {
  std::shared_lock lk(mu_);
  auto it = clientProxyConnectLinkMap_.find(kernelID);
  if (it == clientProxyConnectLinkMap_.end()) return std::nullopt;
  return it->second;
}

void LinkMap::SetClientProxyConnectLink(uint64_t derivedID, uint64_t kernelID) {
  std::unique_lock lk(mu_);
  clientProxyConnectLinkMap_.insert_or_assign(kernelID, derivedID);
}

std::optional<uint64_t> LinkMap::ServerProxyAccept(std::string_view rewritten) {
  const auto key = ParseAddrKey(rewritten);
  return key ? ServerProxyAccept(*key) : std::nullopt;
}

std::optional<uint64_t> LinkMap::ServerProxyAccept(const AddrKey& rewritten) {
  std::shared_lock lk(mu_);
  auto it = serverProxyAcceptLink_.find(rewritten);
  if (it == serverProxyAcceptLink_.end()) return std::nullopt;
  return it->second;
}

// A tuple that is not "ip:port/ip:port" is never carried by the proxy: nothing to add or find.
void LinkMap::AddClientProxyConnectNoTLS(const std::string& tuple) {
  const auto key = ParseAddrKey(tuple);
  if (!key) return;
  std::unique_lock lk(mu_);
  clientProxyConnectNoTLS_.insert(*key);
}

void LinkMap::DelClientProxyConnectNoTLS(std::string_view tuple) {
  const auto key = ParseAddrKey(tuple);
  if (!key) return;
  std::unique_lock lk(mu_);
  clientProxyConnectNoTLS_.erase(*key);
}

bool LinkMap::ClientProxyConnectNoTLS(std::string_view tuple) {
  const auto key = ParseAddrKey(tuple);
  return key && ClientProxyConnectNoTLS(*key);
}

bool LinkMap::ClientProxyConnectNoTLS(const AddrKey& tuple) {
  std::shared_lock lk(mu_);
  return clientProxyConnectNoTLS_.contains(tuple);
}

void LinkMap::DeleteClientProxyConnect(std::string_view tuple) {
  const auto key = ParseAddrKey(tuple);
  if (!key) return;
  std::unique_lock lk(mu_);
  clientProxyConnectLink_.erase(*key);
}

void LinkMap::DeleteServerProxyAccept(std::string_view received) {
  std::string rewritten;
  {
    std::unique_lock lk(mu_);
    auto it = serverProxyAcceptLinkAddrTuple_.find(received);
    if (it == serverProxyAcceptLinkAddrTuple_.end()) return;
    rewritten = std::move(it->second);
    serverProxyAcceptLinkAddrTuple_.erase(it);
    if (const auto key = ParseAddrKey(rewritten)) serverProxyAcceptLink_.erase(*key);
  }
  log::Info("deleted association of address tuple %s to derived ACCEPT link", rewritten);
}

}  // namespace nk::nodekeep::links
