// Connection set-up: resolution, kubelet-mode exceptions, dial, TLS and the host facts.

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "common/constants.h"
#include "log/log.h"
#include "parapet/link.h"
#include "util/gofmt.h"
#include "util/tasks.h"

namespace nk::parapet {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i; (i = s.find(sep, start)) != std::string::npos; start = i + 1)
    parts.push_back(s.substr(start, i - start));
  parts.push_back(s.substr(start));
  return parts;
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The client settings of the server-authenticated mode: the controller's chain is verified
// against the system trust store plus the installation directory's cacert.crt when present.
util::Result<CtxPtr> ServerAuthContext(const std::string& dir) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {nullptr, util::Error(SSLErrorText("SSL_CTX_new failed"))};
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    log::Error("failed to load the system trust store: %s", SSLErrorText("unknown"));
  std::string ca = dir + "/cacert.crt";
  if (::access(ca.c_str(), F_OK) == 0 &&
      SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
    log::Error("failed to load %s: %s", ca, SSLErrorText("unknown"));
  }
  return {std::move(ctx), {}};
}

}  // namespace

util::Error StagedEncoder::Write(std::string_view bytes) {
  if (!staging_) return conn_.Write(bytes);
  if (inPlace_) {
    inBuffer_ = bytes;
  } else {
    staged_.append(bytes);
  }
  return {};
}

util::Error StagedEncoder::Flush() {
  util::Error err = conn_.Write(inBuffer_.empty() ? std::string_view(staged_) : inBuffer_);
  inBuffer_ = {};
  staged_.clear();
  if (staged_.capacity() > (4u << 20)) staged_.shrink_to_fit();  // one unusually large chunk
  return err;
}

util::Error verifyParapetCert(X509* cert) {
  if (!cert) return util::Error("no server cert");
  X509_NAME* subject = X509_get_subject_name(cert);
  int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  std::string cn;
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
              static_cast<size_t>(ASN1_STRING_length(s)));
  }
  if (cn != common::kParapetName) return util::Error("invalid server cert");
  log::Info("everything looks good");
  return {};
}

util::Error ParapetLink::ResolveParapetAddr() {
  GenManager& gm = client_.gm();
  std::string addr = gm.ParapetAddr();
  auto parts = Split(addr, ':');
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
    return util::Error(util::gofmt("Invalid argument format %s. Need ip_addr:port\n", addr));
  if (IsIPLiteral(parts[0])) {
    gm.SetParapetIP({parts[0]});
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(parts[0].c_str(), nullptr, &hints, &list))
    return util::Error(util::gofmt("lookup %s: %s", parts[0], ::gai_strerror(rc)));
  std::vector<std::string> ips;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (::inet_ntop(ai->ai_family, src, text, sizeof text) &&
        std::find(ips.begin(), ips.end(), text) == ips.end())
      ips.emplace_back(text);
  }
  ::freeaddrinfo(list);
  log::Info("resolved Parapet host name=%s to IP address %+v", parts[0], ips);
  gm.SetParapetIP(std::move(ips));
  return {};
}

util::Error ParapetLink::addPodExceptions() {
  if (!env_.podIPs) return {};
  auto ips = env_.podIPs(kParapetCAPodPrefix);
  if (ips.err) return ips.err;
  util::Error last;
  for (const auto& ip : ips.value) {
    last = client_.gm().AddException(ip);
    if (last) log::Error("%s", last.What());
  }
  return last;
}

util::Error ParapetLink::secure(Conn& conn) {
  if (env_.settings.secureBootstrap) {
    if (!env_.bootstrapHandshake) return util::Error("secure bootstrap is not available");
    return env_.bootstrapHandshake(conn);
  }
  const std::string dir = client_.gm().ConfigDir();
  auto ctx = ServerAuthContext(dir);
  if (ctx.err) return ctx.err;
  util::Error err = conn.ClientHandshake(ctx.value.get(), env_.timing.handshakeTimeout);
  if (!err) err = verifyParapetCert(conn.PeerCertificate());
  if (err && err.What().starts_with("certificate verify failed")) {
    err = util::Error(util::gofmt(
        "%s (the controller's certificate chain could not be verified: put its CA certificate in "
        "%s/cacert.crt or in the system trust store)",
        err.What(), dir));
  }
  if (err) return util::Error(util::gofmt("failed TLS handshake to Parapet: %s", err.What()));
  log::Info("established server auth TLS connection to Parapet");
  return {};
}

SetupResult ParapetLink::setupParapetConn(const StatusChan& statusChan) {
  if (!statusChan) return {};
  GenManager& gm = client_.gm();
  const util::Duration timeout = env_.settings.parapetTimeout;
  std::unique_ptr<util::Timer> failOpen;
  if (timeout > util::Duration::zero()) {
    failOpen = clock_.NewTimer(timeout);
    log::Info("initialized Parapet timeout to %v, fail-open", timeout);
  } else {
    log::Info("Parapet timeout is disabled, fail-secure");
  }
  auto pause = [&] {
    util::SetTaskState("waiting before the next try to connect to Parapet");
    clock_.Sleep(env_.timing.retryPause);
  };

  for (int n = 1;; n++) {
    if (failOpen && failOpen->C->try_recv()) {
      log::Error("Parapet timeout fired! switching policies to permissive mode");
      gm.SetAllPoliciesToPermissive();
    } else if (failOpen) {
      log::Info("Parapet timeout did not fire yet");
    }
    if (n >= 2) {
      util::SetTaskState("posting the try number");
      statusChan->send(util::gofmt("Connection Try %d", n));
    }
    while (auto err = ResolveParapetAddr()) {
      log::Error("%s", err.What());
      pause();
    }
    const std::string port = std::to_string(gm.ParapetPort());
    if (env_.settings.kubelet) {
      if (auto err = gm.DeleteAllExceptions()) log::Error("%s", err.What());
      for (const auto& ip : gm.ParapetIP())
        if (auto err = gm.AddException(ip + " --dport " + port)) log::Error("%s", err.What());
      if (auto err = addPodExceptions()) log::Error("%s", err.What());
    }

    log::Info("dialing Parapet...");
    util::SetTaskState("dialing Parapet");
    const std::string addr = gm.ParapetAddr();
    auto dialed = Conn::Dial(addr, env_.timing.dialTimeout);
    if (dialed.err) {
      log::Error(dialed.err, ": error in connecting to Parapet at:", addr);
      log::Error(dialed.err, "retrying after delay", env_.timing.retryPause);
      pause();
      continue;
    }
    std::shared_ptr<Conn> conn = std::move(dialed.value);
    util::SetTaskState("securing the connection to Parapet");
    if (auto err = secure(*conn)) {
      log::Error("%s", err.What());
      conn->Close();
      pause();
      continue;
    }
    auto enc = std::make_unique<StagedEncoder>(*conn);
    HostFacts facts = env_.hostFacts ? env_.hostFacts() : HostFacts{};
    if (facts.err) {
      log::Error("%s", facts.err.What());
      conn->Close();
      pause();
      continue;
    }
    conn->SetWriteDeadline(Conn::In(env_.timing.hostInfoDeadline));
    auto msg = std::make_shared<common::NodeKeepMessage>();
    msg->MsgType = "HostInfo";
    msg->HostInfo = std::make_shared<common::HostInfo>(facts.Host);
    if (auto err = enc->Encode(common::NodeKeepMessages{msg})) {
      log::Error("%s", err.What());
      conn->Close();
      pause();
      continue;
    }
    log::Info("sent host info to Parapet: %+v", facts.Host);
    if (facts.PublicIP.empty()) log::Info("no public IP info");
    log::Info("Connected to Parapet");
    return {std::move(conn), std::move(enc), std::move(facts.PublicIP)};
  }
}

}  // namespace nk::parapet
