#include "nodekeep/kernel/intake.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "log/log.h"
#include "util/gofmt.h"
#include "util/linkhash.h"

namespace nk::nodekeep::kernel {

namespace {

// Whether the key hash is calibrated: set by the first superlink whose root is not the link's
// own process, for the life of the process.
std::atomic<bool> hashCalibrated{false};

}  // namespace

// ---- Container services without a container map

util::Result<safe::ContainerPtr> NoContainerServices::ProcessContainer(int32_t pid) {
  return {nullptr, util::Error(util::gofmt("no process container for pid %d", pid))};
}

util::Result<NamespaceTuple> NoContainerServices::TgidNamespaces(int32_t pid) {
  return {{}, util::Error(util::gofmt("no namespaces for pid %d: no container map", pid))};
}

util::Result<safe::ContainerPtr> NoContainerServices::NewProcessContainer(int32_t pid,
                                                                          const NamespaceTuple&) {
  return {nullptr,
          util::Error(util::gofmt("no process container for pid %d: no container map", pid))};
}

// ---- Shared steps

void Intake::trigger() { env_.resolveTrigger->send(true); }

void Intake::drop(uint64_t id) { env_.dropIDs->try_send(id); }

// ---- New links

void Intake::GoAddTopoLink(const topo_link& r) {
  const uint64_t id = r.link_id;
  links::LinkMap& lm = *env_.links;
  if (lm.Exists(id)) {
    log::Info("link %016x exists, returning", id);
    return;
  }
  const std::string ip(FieldText(r.dest_ip).value);
  auto rec = std::make_shared<common::LinksInfo>();
  rec->LinkID = links::IDText(id);
  rec->DestPort = r.dest_port;
  switch (r.ltype) {
    case common::CONNECT:
      rec->DestIP = ip;
      rec->Type = "CONNECT";
      log::Warn("traffic visibility: CONNECT %s %s %d", rec->LinkID, rec->DestIP, rec->DestPort);
      break;
    case common::ACCEPT:
      rec->SrcIP = ip;
      rec->Type = "ACCEPT";
      log::Warn("traffic visibility: ACCEPT %s %s %d", rec->LinkID, rec->SrcIP, rec->DestPort);
      if (rec->DestPort == 0) {
        log::Warn("ACCEPT link's destination port=0, ignoring link");
        return;
      }
      break;
    default:
      log::Error("invalid value %s", common::String(common::LinkType(r.ltype)));
      return;
  }
  rec->L7Protocol = "UNKNOWN_L7_PROTO";
  rec->Hostname = env_.hostname;
  rec->Tgid = r.tgid;
  rec->Ppid = r.ppid;
  lm.Add(id, rec);

  log::Warn("namespace tuple: %d %d %d %d", r.ipc_ns, r.net_ns, r.pid_ns, r.uts_ns);
  const NamespaceTuple t{r.pid_ns, r.net_ns, r.ipc_ns, r.uts_ns};
  if (r.net_ns == env_.initTuple.Net_ns) lm.SetHostNet(id);
  if (!env_.disableDocker && !(t == env_.initTuple)) {
    lm.SetResolve(id, t, r.tgid);
    trigger();
    return;
  }

  if (auto s = env_.superlinks->Val(id); s.found) {
    log::Info("superlink %s exists for link %016x, returning", s.text(), id);
    return;
  }
  Superlink s = superlink(id, ip, r.dest_port, r.ltype, t, r.tgid, r.ppid);
  if (s.dockerProxy) {
    log::Info("link %016x is for a docker userland proxy, not reporting to Parapet", id);
  } else if (s.err) {
    log::Warn("failed to identify superlink for link %016x: %s", id, s.err.What());
  }
  // A failed search, or one that found no superlink ID, leaves the link standing for itself.
  if ((s.err && !s.dockerProxy) || s.id == 0) s = {id, r.tgid, t, s.err, s.dockerProxy};
  env_.superlinks->Add(id, s.id);
  if (s.id != id) {
    if (lm.Exists(s.id)) {
      log::Info("link %016x exists, returning", s.id);
      return;
    }
    std::shared_ptr<common::LinksInfo> copy;
    {
      std::shared_lock f(lm.LinkMutex());
      copy = std::make_shared<common::LinksInfo>(*rec);
    }
    copy->LinkID = links::IDText(s.id);
    copy->Tgid = s.root;
    lm.Add(s.id, copy);
    lm.SetHostNet(s.id);
  }
  if (!s.dockerProxy) {
    lm.SetResolve(s.id, s.tuple, s.root);
    trigger();
  }
}

Intake::Superlink Intake::superlink(uint64_t link, const std::string& ip, uint32_t port,
                                    uint32_t type, const NamespaceTuple& t, int32_t tgid,
                                    int32_t ppid) {
  const proc::Procs::SuperResult sup = env_.super(tgid, ppid);
  auto finish = [&](Superlink r) {
    if (sup.name.find("docker-proxy") != std::string::npos) {
      log::Error("superlink is for docker-proxy, returning DockerProxyError");
      r.err = util::Error(kDockerProxyError);
      r.dockerProxy = true;
    }
    return r;
  };
  const int32_t root = sup.super;
  if (sup.err) return finish({0, root, {}, sup.err});

  NamespaceTuple tuple;
  util::Error err;
  auto pc = env_.containers->ProcessContainer(root);
  if (!pc.err && pc.value) {
    const safe::ContainerPtr& c = pc.value;
    const bool changed = sup.labels && c->AddLabels(*sup.labels);
    if (changed) {
      log::Info("modified process container event for tgid %d: %v", root, c->Copy());
      if (env_.hostOnly) env_.client->SendContainerEventsInfo(c);
      env_.containers->AssignServiceAndRoles(c);
    }
    std::string cid;
    {
      auto rl = c->RLocker();
      std::lock_guard lk(rl);
      cid = (*c)->ContainerID;
    }
    tuple = env_.containers->NSTuple(cid).value_or(t);
  } else if (root != tgid) {
    auto ns = env_.containers->TgidNamespaces(root);
    if (ns.err) return finish({0, root, ns.value, ns.err});
    auto made = env_.containers->NewProcessContainer(root, ns.value);
    if (made.err) return finish({0, root, ns.value, made.err});
    if (env_.hostOnly) env_.client->SendContainerEventsInfo(made.value);
    env_.containers->AssignServiceAndRoles(made.value);
    tuple = ns.value;
  } else {
    err = pc.err ? pc.err : util::Error("no process container");
  }
  if (root == tgid) return finish({link, root, t, err});  // the link's own tuple
  if (!hashCalibrated.exchange(true)) {
    util::SetHashRand(ip, port, type, t.Pid_ns, t.Net_ns, t.Ipc_ns, t.Uts_ns, tgid, link);
  }
  const uint64_t id = util::HashKey(ip, port, type, t.Pid_ns, t.Net_ns, t.Ipc_ns, t.Uts_ns, root);
  return finish({id, root, tuple, {}});
}

// ---- Activity

std::optional<uint64_t> Intake::derived(uint64_t id, const parapet::LinkPtr& rec,
                                        const link_details& r, std::string_view srcIP,
                                        std::optional<links::AddrKey>& key) {
  links::LinkMap& lm = *env_.links;
  std::string linkSrcIP, linkDestIP;
  uint64_t linkDestPort;
  {
    std::shared_lock f(lm.LinkMutex());
    linkSrcIP = rec->SrcIP;
    linkDestIP = rec->DestIP;
    linkDestPort = rec->DestPort;
  }
  const uint32_t destPort = static_cast<uint32_t>(linkDestPort);
  std::optional<uint64_t> d;
  if (rec->Type == "ACCEPT") {
    if (linkSrcIP.empty()) {
      log::Error("original ACCEPT link %s has empty source IP field", rec->LinkID);
    } else if (destPort == 0) {
      log::Warn("original ACCEPT link %s has destination port=0", rec->LinkID);
    } else if (const auto t = links::MakeAddrKey(linkSrcIP, r.dest_port, srcIP, destPort);
               t && (d = lm.ServerProxyAccept(*t))) {
      log::Debug("original link ID %016x is derived ACCEPT link %016x", id, *d);
    }
  } else if (rec->Type == "CONNECT" && !linkDestIP.empty() && destPort != 0) {
    const auto& t = key = links::MakeAddrKey(srcIP, r.src_port, linkDestIP, destPort);
    if (t) d = lm.ClientProxyConnect(*t);
    if (!d && (d = lm.ClientProxyConnectLink(id))) {
      log::Debug("link %016x was previously a derived CONNECT link %016x", id, *d);
      if (t && lm.ClientProxyConnectNoTLS(*t) &&
          (env_.certs->Get(*d) || env_.certs->GetClient(*d))) {
        log::Info("deleting sniffed TLS info for derived CONNECT link %016x", *d);
        env_.certs->DeleteLinks({*d});
        auto info = std::make_shared<common::TLSInfo>();
        info->LinkID = links::IDText(*d);
        info->Version = "NOTLS";
        env_.client->SendTLSInfo(info);
      }
    }
    if (d) {
      if (!lm.Silenced(id)) lm.Silence({rec->LinkID});
      lm.SetClientProxyConnectLink(*d, id);
    }
  }
  if (!d) return id;
  if (auto err = lm.SetActive(*d)) {
    log::Error("%s", err.What());
    return std::nullopt;
  }
  return d;
}

void Intake::recordSocket(uint64_t id, const parapet::LinkPtr& rec,
                          const std::optional<links::AddrKey>& key) {
  links::LinkMap& lm = *env_.links;
  if (!rec || lm.FilteredNodekeepLink(*rec)) return;
  std::optional<links::AddrKey> t = key;
  if (!t) {
    std::string destIP;
    uint64_t destPort;
    {
      std::shared_lock f(lm.LinkMutex());
      destIP = rec->DestIP;
      destPort = rec->DestPort;
    }
    t = links::MakeAddrKey(details_.SrcIP, details_.SrcPort, destIP,
                           static_cast<uint32_t>(destPort));
  }
  if (!t) return;  // an address that is not an IP literal names no socket the proxy can ask for
  const auto known = lm.LinkByAddrTuple(*t);
  if (known == id) return;
  if (known) lm.DelAddrTuple(*t);
  if (auto err = lm.RecordSocket(*t, id)) log::Error("%s", err.What());
}

int Intake::GoAddLinkDetails(const link_details& r) {
  links::LinkMap& lm = *env_.links;
  uint64_t id = r.link_id;
  if (auto err = lm.SetActive(id)) {
    log::Warn("%s", err.What());
    drop(id);
    return 0;
  }
  if (auto s = env_.superlinks->Val(id); s.found) {
    if (s.id != id) {
      if (auto err = lm.SetActive(s.id)) {
        log::Error("%s", err.What());
        drop(s.id);
        return 0;
      }
    }
    id = s.id;
  }
  parapet::LinkPtr rec = lm.Get(id);
  if (!rec) {
    log::Error("link %016x went away", id);
    return 0;
  }
  const std::string_view srcIP = FieldText(r.src_ip).value;
  // The socket's address key as the derived-link lookup made it: the same as filing the socket
  // makes while the report stays on that link (a CONNECT link's destination never changes).
  std::optional<links::AddrKey> key;
  const auto d = derived(id, rec, r, srcIP, key);
  if (!d) return 0;
  if (*d != id) {
    rec = lm.Get(id = *d);
    key.reset();
  }

  common::KernelLinkDetails& k = details_;
  k.Dir = r.dir == 1 ? "in" : "out";
  k.LinkID = id;
  k.SrcIP.assign(srcIP);
  k.SocketID = r.socket_id;
  k.SocketTS = r.socket_ts;
  k.CumBytesTX = r.cum_bytes_tx;
  k.CumBytesRX = r.cum_bytes_rx;
  k.RID = r.rid;
  k.Timestamp = r.timestamp;
  k.L7Proto = common::L7ProtoType(r.l7_proto);
  k.SrcPort = r.src_port;
  k.Payload.assign(r.payload, r.payload + sizeof r.payload);

  auto type = lm.Type(id);
  if (type.err) {
    log::Error("%s link details %+v", type.err.What(), k);
    drop(id);
    return 0;
  }
  const bool connect = type.value == "CONNECT";
  if (connect) recordSocket(id, rec, key);

  parapet::LinkPtr changed;
  if (r.dir == 1 ? connect : !connect) {
    env_.stats->AddResponse(k);
  } else {
    env_.stats->AddRequest(k);
    changed = lm.UpdateL7Proto(id, k.L7Proto);
  }

  parapet::LinkPtr learned = lm.UpdateIP(id, k.SrcIP);
  if (learned) {
    std::string srcID, destID, localIP;
    uint64_t destPort;
    {
      std::shared_lock f(lm.LinkMutex());
      srcID = learned->SrcID;
      destID = learned->DestID;
      localIP = connect ? learned->SrcIP : learned->DestIP;
      destPort = learned->DestPort;
    }
    const std::string& owner = connect ? srcID : destID;
    if (!owner.empty()) {
      if (auto c = env_.containers->ContainerByID(owner))
        env_.containers->AssociateIPtoContainer(localIP, c);
    }
    if (!connect && !destID.empty() && lm.HostNet(id)) {
      log::Debug("updated ACCEPT link belongs to a known container ID=%s with --net=host", destID);
      const auto port = static_cast<uint32_t>(destPort);
      if (auto c = env_.containers->AddImplicitPortMap(localIP, port, destID)) {
        env_.containers->CheckRegisteredService(c, localIP, port);
        env_.containers->updateProxyServer(c);
      }
    }
  }

  const parapet::LinkPtr& report = changed ? changed : learned;
  if (report && !lm.Silenced(id)) {
    bool known;
    {
      std::shared_lock f(lm.LinkMutex());
      known = !report->SrcID.empty() || !report->DestID.empty();
    }
    if (known) env_.client->SendLinksInfo(report);
  }
  return 0;
}

}  // namespace nk::nodekeep::kernel
