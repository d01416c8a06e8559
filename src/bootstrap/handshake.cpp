#include "bootstrap/handshake.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "bootstrap/frame.h"
#include "common/constants.h"
#include "hmaccrypto/hmaccrypto.h"
#include "keypair/keypair.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::bootstrap {
namespace {

constexpr const char* kCertFile = "nodekeep.crt";
constexpr const char* kKeyFile = "nodekeep.key";
constexpr const char* kCAFile = "cacert.crt";
constexpr const char* kClusterFile = "clustername.txt";
constexpr off_t kMaxStoredFile = 1 << 20;

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX, SSL_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;

util::Error SSLError(const std::string& what) {
  return util::Error(what + ": " + parapet::SSLErrorText("unknown error"));
}
std::string SysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

util::Error ReadFull(parapet::Conn& conn, char* buf, size_t n, size_t& got) {
  for (got = 0; got < n;) {
    auto r = conn.Read(buf + got, n - got);
    if (r.err) return r.err;
    if (r.value == 0) return util::Error(got == 0 ? "EOF" : "unexpected EOF");
    got += r.value;
  }
  return {};
}

// A stored file, opened without following a final link and read only when it is a regular file
// of sensible size.
util::Result<std::string> ReadStored(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {{}, util::Error(SysError("open", path, errno))};
  std::string data;
  struct stat st;
  util::Error err;
  if (::fstat(fd, &st) != 0) {
    err = util::Error(SysError("stat", path, errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = util::Error("read " + path + ": not a regular file");
  } else if (st.st_size > kMaxStoredFile) {
    err = util::Error("read " + path + ": file too large");
  } else {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) err = util::Error(SysError("read", path, errno));
        break;
      }
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  ::close(fd);
  return {std::move(data), err};
}

// The four files of one enrolment, each first written to a temporary file of its own (mode 0600,
// synced), then renamed into place key first, so that the stored set changes only once every
// file is on disk and a certificate never stands without its key.
class StoredSet {
 public:
  StoredSet(const HandshakeSettings& s) : s_(s) {}
  ~StoredSet() {
    for (auto& f : files_)
      if (!f.tmp.empty()) ::unlink(f.tmp.c_str());
  }
  util::Error Add(const char* name, const std::string& content) {
    std::string tmp = s_.dir + "/." + name + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return util::Error(SysError("create", tmp, errno));
    files_.push_back({name, tmp});
    util::Error err;
    if (::fchmod(fd, 0600) != 0) err = util::Error(SysError("chmod", tmp, errno));
    for (size_t off = 0; !err && off < content.size();) {
      ssize_t n = ::write(fd, content.data() + off, content.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = util::Error(SysError("write", tmp, errno));
      if (n > 0) off += static_cast<size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = util::Error(SysError("sync", tmp, errno));
    if (::close(fd) != 0 && !err) err = util::Error(SysError("close", tmp, errno));
    return err;
  }
  // Renames in the order added; the lines say where each file went.
  util::Error Commit() {
    for (auto& f : files_) {
      std::string path = s_.dir + "/" + f.name;
      if (::rename(f.tmp.c_str(), path.c_str()) != 0)
        return util::Error(SysError("rename", path, errno));
      f.tmp.clear();
      if (f.name == kCertFile || f.name == kKeyFile) log::Info("saved %s to %s", f.name, s_.dir);
    }
    int dfd = ::open(s_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

 private:
  struct File {
    std::string name, tmp;
  };
  const HandshakeSettings& s_;
  std::vector<File> files_;
};

struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// A CA text's first certificate is the root of trust: it may be an intermediate, so a chain that
// reaches it is complete. The certificates after it only help build the chain.
struct CABundle {
  keypair::CertPtr anchor;
  CertStackPtr rest{sk_X509_new_null()};
};
util::Result<CABundle> ParseCABundle(std::string_view pem) {
  CABundle b;
  auto first = keypair::PEMtoCertificate(pem);
  if (first.err) return {{}, first.err};
  b.anchor = std::move(first.value);
  if (!b.rest) return {{}, SSLError("sk_X509_new_null")};
  auto block = keypair::DecodePEM(pem);
  for (pem.remove_prefix(block->consumed); (block = keypair::DecodePEM(pem));
       pem.remove_prefix(block->consumed)) {
    auto cert = keypair::ParseCertificate(block->der);
    if (!cert.err && sk_X509_push(b.rest.get(), cert.value.get()) > 0) cert.value.release();
  }
  return {std::move(b), {}};
}

// The signed certificate must carry the key we made and chain up to the CA that came with it. Its
// dates are the controller's to judge in the mutual handshake: a clock here that lags the
// controller's must not refuse a certificate issued a moment ago.
util::Error CheckIssued(const std::string& certPEM, const std::string& keyPEM,
                        const std::string& caPEM) {
  auto cert = keypair::PEMtoCertificate(certPEM);
  auto ca = ParseCABundle(caPEM);
  if (cert.err) return util::Error("certificate from Parapet does not parse: " + cert.err.What());
  if (ca.err) return util::Error("CA certificate from Parapet does not parse: " + ca.err.What());
  if (!keypair::CertPEMMatchesKeyPEM(certPEM, keyPEM))
    return util::Error("certificate from Parapet is not for our key");
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca.value.anchor.get()) != 1 ||
      X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME) !=
          1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert.value.get(), ca.value.rest.get()) != 1)
    return SSLError("checking the certificate from Parapet");
  if (X509_verify_cert(ctx.get()) != 1) {
    return util::Error(
        util::gofmt("certificate from Parapet does not verify against its CA: %s",
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  return {};
}

// Verifies the controller's chain with the CA bundle's later certificates beside those it sent.
int VerifyWithBundle(X509_STORE_CTX* ctx, void* arg) {
  auto* rest = static_cast<STACK_OF(X509)*>(arg);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  CertStackPtr all(sent ? X509_chain_up_ref(sent) : sk_X509_new_null());
  if (!all) return 0;
  for (int i = 0; i < sk_X509_num(rest); i++) {
    X509* c = sk_X509_value(rest, i);
    if (X509_up_ref(c) != 1) return 0;
    if (sk_X509_push(all.get(), c) <= 0) {
      X509_free(c);
      return 0;
    }
  }
  X509_STORE_CTX_set0_untrusted(ctx, all.get());
  int ok = X509_verify_cert(ctx);
  X509_STORE_CTX_set0_untrusted(ctx, sent);
  return ok;
}

common::NodeKeepMessages Request(common::BootstrapNodekeepInfo info) {
  auto msg = std::make_shared<common::NodeKeepMessage>();
  msg->MsgType = "BootstrapNodekeepInfo";
  msg->BootstrapNodekeepInfo = std::make_shared<common::BootstrapNodekeepInfo>(std::move(info));
  return {msg};
}

util::Error Enrol(parapet::Conn& conn, const HandshakeSettings& s) {
  if (s.oneTimeKey.empty()) return util::Error("empty --initkey");
  auto signer = hmaccrypto::NewHMACCrypto(s.oneTimeKey);
  auto csr = keypair::ClientNodekeep();
  if (csr.err) return csr.err;
  auto sig = signer->GenerateSignature(csr.csr);
  log::Info("signed CSR request for bootstrap to Parapet");
  common::BootstrapNodekeepInfo req;
  req.CASignInfo = std::make_shared<common::CASignInfo>();
  req.CASignInfo->ID = "-1";
  req.CASignInfo->ReqPEM = csr.csr;
  req.Nonce = sig.nonce;
  req.Timestamp = sig.timestamp;
  req.Signature = sig.signature;
  if (auto err = Send(conn, Request(std::move(req)), parapet::Conn::In(s.writeLimit))) return err;
  log::Info("sent bootstrap message to parapet");

  common::NodeKeepMessages reply;
  if (auto err = Receive(conn, reply, parapet::Conn::In(s.readLimit))) return err;
  if (reply.empty()) return util::Error("No messages in Parapet bootstrap response");
  log::Info("received %d messages from Parapet", reply.size());
  const auto& first = reply.front();
  if (!first || first->MsgType != "BootstrapParapetInfo")
    return util::Error(
        util::gofmt("Invalid msgtype %s from Parapet", first ? first->MsgType : std::string()));
  if (!first->BootstrapParapetInfo) return util::Error("nil bootstrapparapetinfo");
  const common::BootstrapParapetInfo& info = *first->BootstrapParapetInfo;
  auto json = SignedReplyJSON(info);
  if (json.err)
    return util::Error(util::gofmt("JSON marshal BootstrapParapetInfo: %s", json.err.What()));
  if (!signer->CheckSignature(json.value, info.Signature, info.Nonce, info.Timestamp)) {
    log::Error("bootstrap for Parapet failed with bad signature verification");
    // Whoever answered on the controller's address wrote this: its control bytes and line feeds
    // are escaped, so that it stays one line and forges none.
    const std::string quoted = util::gofmt("%q", util::gofmt("%+v", info));
    log::Error("bootstrap message: %s", std::string_view(quoted).substr(1, quoted.size() - 2));
    return util::Error("Bootstrap for Parapet failed with bad signature verification");
  }
  log::Info("received correctly signed bootstrap reply from Parapet");
  if (!info.CASignInfo) return util::Error("nil CASign from Parapet");
  if (info.CASignInfo->CertPEM.empty()) return util::Error("empty CASign.CertPEM from Parapet");
  if (!info.CACertInfo) return util::Error("nil CACert from Parapet");
  if (info.ParapetCN.empty()) return util::Error("empty Parapet common name");
  PersistentInfo got{info.CASignInfo->CertPEM, csr.key, info.CACertInfo->CACertPEM};
  if (auto err = CheckIssued(got.cert, got.key, got.ca)) return err;

  StoredSet files(s);
  for (auto [name, content] : {std::pair{kKeyFile, &got.key},
                               {kCertFile, &got.cert},
                               {kCAFile, &got.ca},
                               {kClusterFile, &info.CACertInfo->ClusterName}})
    if (auto err = files.Add(name, *content)) return err;
  if (auto err = files.Commit()) return err;
  log::Info("ready to upgrade connection from nodekeep to Parapet to TLS");
  return TLSHandshake(conn, got, s.tlsLimit);
}

}  // namespace

util::Error Send(parapet::Conn& conn, const common::NodeKeepMessages& value,
                 parapet::Conn::Deadline deadline) {
  auto frame = EncodeFrame(value);
  if (frame.err) return frame.err;
  conn.SetWriteDeadline(deadline);
  size_t written = 0;
  util::Error err = conn.Write(frame.value, written);
  conn.SetWriteDeadline({});
  // The length went out, the frame after it not all of it.
  if (err && written >= 4)
    return util::Error(util::gofmt("Only %d out of %d bytes were transmitted", written - 4,
                                   frame.value.size() - 4));
  return err;
}

util::Error Receive(parapet::Conn& conn, common::NodeKeepMessages& value,
                    parapet::Conn::Deadline deadline) {
  conn.SetReadDeadline(deadline);
  char header[4];
  size_t got = 0;
  if (auto err = ReadFull(conn, header, sizeof header, got)) return err;
  auto len = FrameLength(std::string_view(header, sizeof header));
  if (len.err) return len.err;
  // The body grows as it arrives, so a length alone never allocates the whole frame.
  constexpr size_t kChunk = 64 * 1024;
  std::string body;
  while (body.size() < len.value) {
    size_t n = std::min<size_t>(kChunk, len.value - body.size()), part = 0;
    body.resize(body.size() + n);
    if (auto err = ReadFull(conn, body.data() + body.size() - n, n, part)) {
      return util::Error(util::gofmt("Only read %d out of %d bytes of message: %s",
                                     body.size() - n + part, len.value, err.What()));
    }
  }
  return DecodeFrameBody(body, value);
}

util::Result<PersistentInfo> readPersistentInfo(const std::string& dir) {
  PersistentInfo info;
  for (auto [name, out] :
       {std::pair{kCertFile, &info.cert}, {kKeyFile, &info.key}, {kCAFile, &info.ca}}) {
    auto r = ReadStored(dir + "/" + name);
    if (r.err) return {{}, r.err};
    *out = std::move(r.value);
  }
  return {std::move(info), {}};
}

util::Error TLSHandshake(parapet::Conn& conn, const PersistentInfo& info, util::Duration limit) {
  auto cert = keypair::PEMtoCertificate(info.cert);
  auto key = keypair::PEMtoPrivateKey(info.key);
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return log::Error("%s", SSLError("SSL_CTX_new").What());
  if (cert.err || key.err || SSL_CTX_use_certificate(ctx.get(), cert.value.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.value.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    return log::Error("%s", SSLError("tls: failed to load the key pair").What());
  auto ca = ParseCABundle(info.ca);
  if (ca.err) return log::Error("%s", ca.err.What());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (X509_STORE_add_cert(store, ca.value.anchor.get()) != 1 ||
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1)
    return log::Error("%s", SSLError("failed to trust the CA certificate").What());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The bundle is read only while the handshake verifies the controller's chain: no
  // renegotiation can verify again once it is gone.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyWithBundle, ca.value.rest.get());
  util::Error err = conn.ClientHandshake(ctx.get(), limit, common::kParapetName);
  SSL_CTX_set_cert_verify_callback(ctx.get(), nullptr, nullptr);
  return err;
}

util::Error bootstrapHandshake(parapet::Conn& conn, const HandshakeSettings& s) {
  if (!s.secureBootstrap) return {};
  log::Info("starting bootstrap handshake to Parapet");
  auto stored = readPersistentInfo(s.dir);
  if (!stored.err) {
    // A certificate stored without its own key (a write cut short by a crash) would fail every
    // handshake from now on: such a set is enrolled again instead.
    if (!keypair::CertPEMMatchesKeyPEM(stored.value.cert, stored.value.key)) {
      log::Warn("stored %s does not go with %s in %s: enrolling again", kCertFile, kKeyFile, s.dir);
      stored.err = util::Error("mismatched stored key pair");
    }
  }
  if (stored.err) return Enrol(conn, s);
  log::Info("read cert, key, cacert from persistent storage");
  if (auto err = Send(conn, Request({}), parapet::Conn::In(s.writeLimit))) return err;
  log::Info("sent empty bootstrap message to Parapet");
  if (auto err = TLSHandshake(conn, stored.value, s.tlsLimit)) {
    log::Error("failed TLS handshake to Parapet: %s", err.What());
    return err;
  }
  log::Info("TLS handshake to Parapet succeeded");
  return {};
}

}  // namespace nk::bootstrap
