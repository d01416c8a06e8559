#include "nodekeep/kernel/protocol.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "log/log.h"

namespace nk::nodekeep::kernel {

namespace {

std::atomic<uint32_t> seqCounter{0};

template <class T>
util::Result<T> Load(std::span<const uint8_t> payload, const char* name) {
  util::Result<T> r;
  if (payload.size() < sizeof(T)) {
    r.err = util::Error(std::string(name) + " record of " + std::to_string(payload.size()) +
                        " bytes, want " + std::to_string(sizeof(T)));
    return r;
  }
  std::memcpy(&r.value, payload.data(), sizeof(T));
  return r;
}

// Starts a request of the family: the headers, no attributes yet.
nl_msg* Start(int family, uint8_t cmd) {
  nl_msg* msg = nlmsg_alloc();
  if (!msg) {
    GoQlogError("Can't allocate nlmsg\n");
    return nullptr;
  }
  if (!genlmsg_put(msg, NL_AUTO_PORT, NextSeq(), family, 0, 0, cmd, 0)) {
    GoQlogError("Failed to put genlmsg header\n");
    nlmsg_free(msg);
    return nullptr;
  }
  return msg;
}

void Qlog(log::Level level, std::string_view text) {
  text = text.substr(0, std::min(text.size(), QLOG_SZ - 1));
  log::Main().Log(level, "QVNET: %s", text);
}

}  // namespace

util::Result<std::string_view> FieldText(const char (&field)[kTextField]) {
  const void* nul = std::memchr(field, 0, kTextField);
  if (!nul) return {{}, util::Error("text field without its NUL")};
  return {std::string_view(field, static_cast<const char*>(nul) - field), {}};
}

util::Result<topo_link> DecodeTopoLink(std::span<const uint8_t> payload) {
  auto r = Load<topo_link>(payload, "topo_link");
  if (!r.err && FieldText(r.value.dest_ip).err) r.err = util::Error("topo_link dest_ip not ended");
  return r;
}

util::Result<link_details> DecodeLinkDetails(std::span<const uint8_t> payload) {
  auto r = Load<link_details>(payload, "link_details");
  if (!r.err && FieldText(r.value.src_ip).err) r.err = util::Error("link_details src_ip not ended");
  return r;
}

util::Result<CertificateView> DecodeCertificate(std::span<const uint8_t> payload) {
  util::Result<CertificateView> r;
  constexpr size_t head = offsetof(x509_certificate, payload);
  if (payload.size() < sizeof(x509_certificate)) {
    r.err = util::Error("x509_certificate record of " + std::to_string(payload.size()) +
                        " bytes, want " + std::to_string(sizeof(x509_certificate)));
    return r;
  }
  x509_certificate h;
  std::memcpy(&h, payload.data(), head);
  if (h.sz > kCertPayload) {
    r.err = util::Error("x509_certificate sz " + std::to_string(h.sz) + " above " +
                        std::to_string(kCertPayload));
    return r;
  }
  r.value = {h.tls_version_cipher_suite, h.link_id, h.socket_id, payload.subspan(head, h.sz)};
  return r;
}

Message ParseMessage(std::span<const uint8_t> d, int family) {
  Message m;
  nlmsghdr h;
  if (d.size() < sizeof h) {
    m.why = "datagram of " + std::to_string(d.size()) + " bytes holds no netlink header";
    return m;
  }
  std::memcpy(&h, d.data(), sizeof h);
  if (h.nlmsg_len < sizeof h || h.nlmsg_len > d.size()) {
    m.why = "netlink length " + std::to_string(h.nlmsg_len) + " outside the datagram of " +
            std::to_string(d.size()) + " bytes";
    return m;
  }
  const auto body = d.subspan(sizeof h, h.nlmsg_len - sizeof h);
  m.type = h.nlmsg_type;
  m.seq = h.nlmsg_seq;
  if (h.nlmsg_type == family) {
    genlmsghdr g;
    if (body.size() < sizeof g) {
      m.why = "family message without its generic-netlink header";
      return m;
    }
    std::memcpy(&g, body.data(), sizeof g);
    m.kind = Message::Family;
    m.cmd = g.cmd;
    // The first attribute's value, whatever its type; a message without one has no record.
    const auto attrs = body.subspan(sizeof g);
    nlattr a;
    if (attrs.size() >= sizeof a) {
      std::memcpy(&a, attrs.data(), sizeof a);
      if (a.nla_len >= sizeof a && a.nla_len <= attrs.size())
        m.payload = attrs.subspan(NLA_HDRLEN, a.nla_len - std::min<size_t>(a.nla_len, NLA_HDRLEN));
    }
    return m;
  }
  if (h.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr e;
    if (body.size() < sizeof e.error + sizeof e.msg) {
      m.why = "netlink error message of " + std::to_string(body.size()) + " bytes";
      return m;
    }
    std::memcpy(&e, body.data(), sizeof e.error + sizeof e.msg);
    m.kind = e.error == 0 ? Message::Ack : Message::NetlinkError;
    m.error = e.error;
    m.errSeq = e.msg.nlmsg_seq;
    return m;
  }
  m.kind = Message::Other;
  return m;
}

void init_seq() { seqCounter.store(kInitSeq); }
uint32_t NextSeq() { return seqCounter.fetch_add(1); }

nl_msg* HelloRequest(int family) {
  nl_msg* msg = Start(family, CMD_HELLO);
  if (msg) nla_put_string(msg, ATTR_HELLO, kHelloText);
  return msg;
}

nl_msg* MsgCountRequest(int family, uint32_t seq) {
  nl_msg* msg = Start(family, CMD_MSG_COUNT);
  if (msg) nla_put_u32(msg, ATTR_SEQ, seq);
  return msg;
}

nl_msg* RemoveLinkRequest(int family, uint64_t id, const std::string& ip, uint32_t port,
                          uint32_t type) {
  nl_msg* msg = Start(family, CMD_REMOVE_LINK);
  if (msg) {
    nla_put_u64(msg, ATTR_LINK_ID, id);
    nla_put_string(msg, ATTR_IP, ip.c_str());
    nla_put_u32(msg, ATTR_PORT, port);
    nla_put_u32(msg, ATTR_LINK_TYPE, type);
  }
  return msg;
}

nl_msg* RemoveLinkIDRequest(int family, uint64_t id) {
  nl_msg* msg = Start(family, CMD_REMOVE_LINK_ID);
  if (msg) nla_put_u64(msg, ATTR_LINK_ID, id);
  return msg;
}

nl_msg* OutstandingRequest(int family) { return Start(family, CMD_OUTSTANDING); }

void GoQlogError(std::string_view text) { Qlog(log::Level::Error, text); }
void GoQlogInfo(std::string_view text) { Qlog(log::Level::Info, text); }

}  // namespace nk::nodekeep::kernel
