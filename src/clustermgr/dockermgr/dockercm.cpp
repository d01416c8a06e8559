#include "clustermgr/dockermgr/dockercm.h"

#include <chrono>

#include "clustermgr/dockermgr/jsonseq.h"
#include "clustermgr/jsonread.h"
#include "common/constants.h"
#include "common/gotime.h"
#include "common/imageref.h"
#include "log/log.h"
#include "proc/envlabels.h"

namespace nk::clustermgr::dockermgr {
namespace {

constexpr std::string_view kStartTimeLabel = "com.sorvelops.starttime";

util::Duration RequestTimeout() {
  return std::chrono::milliseconds(common::kDockerRequestTimeoutMs);
}

// One event of the stream, as much as the agent reads and logs of it.
struct DockerEvent {
  std::string Status;
  std::string ID;
  std::string From;
  std::string Type;
  std::string Action;
  std::string ActorID;
  std::optional<std::map<std::string, std::string>> Attributes;
  std::string Scope;
  int64_t Time = 0;
  int64_t TimeNano = 0;

  // The event printed as a record: {status id from Type Action {ID map[k:v]} scope time timeNano}.
  std::string String() const {
    std::string attrs = "map[";
    if (Attributes) {
      bool first = true;
      for (const auto& [k, v] : *Attributes) {
        attrs += (first ? "" : " ") + k + ":" + v;
        first = false;
      }
    }
    attrs += "]";
    return util::gofmt("{%s %s %s %s %s {%s %s} %s %d %d}", Status, ID, From, Type, Action, ActorID,
                       attrs, Scope, Time, TimeNano);
  }
};

// Decodes an event; a member of the wrong type is an error.
util::Error DecodeEvent(const Json& j, DockerEvent& ev) {
  JSONReader rd;
  if (!rd.IsObject(j, "event")) return rd.err;
  rd.Str(j, "status", ev.Status);
  rd.Str(j, "id", ev.ID);
  rd.Str(j, "from", ev.From);
  rd.Str(j, "Type", ev.Type);
  rd.Str(j, "Action", ev.Action);
  if (const Json* actor = rd.Obj(j, "Actor")) {
    rd.Str(*actor, "ID", ev.ActorID);
    rd.StrMap(*actor, "Attributes", ev.Attributes);
  }
  rd.Str(j, "scope", ev.Scope);
  rd.Int(j, "time", ev.Time);
  rd.Int(j, "timeNano", ev.TimeNano);
  return rd.err;
}

void Send(const util::ChanPtr<ContainerEventsInfo>& out, const ContainerEventsInfo& rec) {
  if (out) out->send(rec);  // a copy: the consumer owns its labels and lists
}

// Start processing: report the record unless the table already holds one with its action.
void startContainer(ContainerTable& table, const ContainerEventsInfo& rec,
                    const util::ChanPtr<ContainerEventsInfo>& out) {
  auto it = table.find(rec.ContainerID);
  if (it != table.end() && it->second.Action == rec.Action) return;
  Send(out, rec);
  table[rec.ContainerID] = rec;
}

void stopContainer(ContainerTable& table, const std::string& id,
                   const util::ChanPtr<ContainerEventsInfo>& out) {
  auto it = table.find(id);
  if (it == table.end()) {
    log::Info("Container: %s already deleted", id);
    return;
  }
  ContainerEventsInfo stop = it->second;
  stop.Action = "STOP";
  stop.Timestamp = common::Time::Now();
  Send(out, stop);
  table.erase(it);
}

// The initial pass over the running containers.
util::Error initContainers(ContainerTable& table, const EngineClient& client,
                           const util::ChanPtr<ContainerEventsInfo>& out) {
  log::Info("Initing container map for current state");
  auto list = client.ContainerList();
  if (list.err) return log::Error(list.err, ": Error in obtaining list of running containers");
  for (const auto& id : list.value) {
    if (auto err = processDockerStartContainerEvent(table, client, id, out)) {
      log::Error(err, ": Error in processing start container event (while initing)");
    }
  }
  return {};
}

util::Error dockerEventHandler(const DockerCMInfo& cm, const std::string& url,
                               const EngineClient& client, const util::ChanPtr<bool>& quit,
                               const util::ChanPtr<ContainerEventsInfo>& out) {
  auto stop = [&](util::Error err) {
    if (quit) quit->send(true);
    return err;
  };
  ContainerTable table;
  if (auto err = initContainers(table, client, out)) {
    log::Info("Error in initing container map");
    return stop(err);
  }
  auto resp = DoGetStreamCMAPI(cm, url);
  if (resp.err) {
    log::Error(": Error in getting http response for URL: %s %v", url, resp.err);
    return stop(resp.err);
  }
  JSONSeqReader events(*resp.value, common::kDockerMaxEventBytes);
  for (;;) {
    log::Info("Waiting for next event...");
    std::string text;
    util::Error err;
    SeqEnd end = events.Next(text, err);
    Json j;
    if (end == SeqEnd::kNone) {
      JSONReader rd({"status", "id", "from", "Type", "Action", "Actor.ID", "Actor.Attributes",
                     "scope", "time", "timeNano"});
      j = rd.Parse(text);
      if (rd.err) {
        end = SeqEnd::kSyntax;
        err = util::Error(rd.err.What() + " in the event stream");
      }
    }
    if (end == SeqEnd::kEOF) {
      log::Warn("Reaching EOF for decoding docker event...Is this intentional?");
      return stop(err);
    }
    if (end != SeqEnd::kNone) {
      log::Warn(err,
                ": Possibly connection has been closed elsehwere (docker daemon got restarted?)");
      return stop(err);
    }
    DockerEvent ev;
    if (auto derr = DecodeEvent(j, ev)) {
      log::Error(derr, ": Error in decoding docker event devent: ", ev.String());
      continue;
    }
    log::Debug("Processing docker event: %s for %s", ev.Status, ev.ID);
    if (ev.Status == "start" || ev.Status == "unpause") {
      log::Info("Procesing start container event: %v", ev.String());
      processDockerStartContainerEvent(table, client, ev.ID, out);
    } else if (ev.Status == "die" || ev.Status == "kill" || ev.Status == "stop" ||
               ev.Status == "pause" || ev.Status == "destroy") {
      log::Info("Procesing stop container event: %v", ev.String());
      stopContainer(table, ev.ID, out);
    } else {
      log::Debug("Docker container event %v", ev.String());
    }
  }
}

std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kBlanks) - b + 1));
}

}  // namespace

std::pair<std::string, std::string> SplitImageReference(std::string_view ref) {
  auto r = common::SplitImageReference(ref);
  return {std::move(r.repo), r.hasTag ? std::move(r.tag) : "latest"};
}

std::string StartTimeLabel(std::string_view started_at) {
  if (common::Time::ParseRFC3339(started_at).err || started_at.size() < 20) {
    return "0001-01-01T00:00:00Z";
  }
  std::string_view zone = started_at.substr(19);
  if (zone[0] == '.') {
    size_t end = zone.find_first_not_of("0123456789", 1);
    zone = end == std::string_view::npos ? "Z" : zone.substr(end);
  }
  if (zone == "+00:00" || zone == "-00:00") zone = "Z";  // a zero offset is UTC
  return std::string(started_at.substr(0, 19)) + std::string(zone);
}

bool ValidIPv4(std::string_view text) {
  std::string ip = TrimBlanks(text);
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < ip.size() && ip[j] >= '0' && ip[j] <= '9') ++j;
    size_t n = j - i;
    if (n == 0 || n > 3 || (n > 1 && ip[i] == '0') || std::stoi(ip.substr(i, n)) > 255)
      return false;
    ++parts;
    if (j == ip.size()) return parts == 4;
    if (ip[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

util::Result<ContainerEventsInfo> BuildStartRecord(const EngineClient& client,
                                                   const std::string& id) {
  auto info = client.ContainerInspect(id);
  if (info.err) return {{}, log::Error(info.err, "Error in inspecting container")};
  const DockerContainerJSON& c = info.value;
  ContainerEventsInfo rec;
  rec.ContainerID = id;
  rec.ContainerName = c.Name;
  rec.Action = "START";
  auto image = client.ImageInspect(c.Image);
  if (image.err) {
    log::Error("Error in inspecting image %s: %s", c.Image, image.err);
    rec.Image = c.Image;
  } else {
    rec.Image = image.value;
  }
  std::tie(rec.Repo, rec.Tag) = SplitImageReference(c.ConfigImage);
  rec.ContainerIPs = c.NetworkIPs;
  rec.PortMap.emplace();
  for (const auto& [port, bindings] : c.Ports) {
    auto& list = (*rec.PortMap)[port];
    for (const auto& b : bindings) list.push_back({b.HostIP, b.HostPort});
  }
  if (c.NodeName) rec.Hostname = *c.NodeName;
  rec.Labels = c.Labels ? *c.Labels : std::map<std::string, std::string>{};
  (*rec.Labels)[std::string(kStartTimeLabel)] = StartTimeLabel(c.StartedAt);
  proc::ConvertEnvToLabels(*rec.Labels, c.Env, proc::LookupHost);
  rec.Timestamp = common::Time::Now();
  log::Info("newevent: %+v", rec);
  return {std::move(rec), {}};
}

util::Error processDockerStartContainerEvent(ContainerTable& table, const EngineClient& client,
                                             const std::string& id,
                                             const util::ChanPtr<ContainerEventsInfo>& out) {
  auto rec = BuildStartRecord(client, id);
  if (rec.err) return rec.err;
  startContainer(table, rec.value, out);
  return {};
}

CMConfigInfo DockerCMInfo::GetAuthConfig() const {
  CMConfigInfo c;
  std::string_view e = Endpoint;
  std::string stripped;
  if (auto p = e.find("tcp://"); p != std::string_view::npos) {
    stripped = std::string(e.substr(0, p)) + std::string(e.substr(p + 6));
  } else {
    stripped = Endpoint;
  }
  c.ManagerIP = stripped.substr(0, stripped.find(':'));
  return c;  // this client has no TLS settings
}

std::shared_ptr<const httpclient::Client> DockerCMInfo::GetHTTPClient() const {
  return DockerClient ? DockerClient->HTTP() : nullptr;
}

std::string DockerCMInfo::EventURL() const {
  // Pinned to the API version of every other request: engines of API 1.52 and later leave the
  // top-level "status" and "id" out of unversioned event streams.
  std::string path = std::string("/") + common::kDockerAPIVersion + APIs.ContainerEventAPI;
  // Every Unix endpoint (not only the default one) is reached through the placeholder host.
  if (Endpoint.starts_with("unix://")) {
    return std::string("http://") + common::kDockerPlaceholderHost + path;
  }
  std::string url = Endpoint;
  if (auto p = url.find("tcp://"); p != std::string::npos) url.replace(p, 6, "http://");
  return url + path;
}

util::Error DockerCMInfo::GetContainerEvents(const std::string&, util::ChanPtr<bool> quit,
                                             util::ChanPtr<ContainerEventsInfo> out) {
  if (!DockerClient) return log::Error("no docker client : Error in dockerEventHandler");
  auto err = dockerEventHandler(*this, EventURL(), *DockerClient, quit, out);
  if (err) log::Error(err, ": Error in dockerEventHandler");
  return err;
}

util::Result<std::vector<ContainerEventsInfo>> DockerCMInfo::GetCurrentContainerEvents(
    const std::string&) {
  ContainerTable table;
  util::Result<std::vector<ContainerEventsInfo>> r;
  if (!DockerClient) return {{}, util::Error("no docker client")};
  if (auto err = initContainers(table, *DockerClient, nullptr)) {
    log::Error("Error in initing container map");
    r.err = err;
    return r;
  }
  for (auto& [id, rec] : table) r.value.push_back(std::move(rec));
  return r;
}

util::Result<ContainerIDName> DockerCMInfo::findByIP(const std::string& ip,
                                                     const std::string* hostname) {
  if (!ValidIPv4(ip)) return {{}, util::Error("Error in specifying ip addr " + ip)};
  if (!DockerClient) return {{}, util::Error("no docker client")};
  auto list = DockerClient->ContainerList();
  if (list.err)
    return {{}, log::Error(list.err, ": Error in obtaining list of running containers")};
  std::string want = TrimBlanks(ip);
  std::optional<ContainerIDName> first;
  for (const auto& id : list.value) {
    auto c = DockerClient->ContainerInspect(id);
    if (c.err) return {{}, log::Error(c.err, "Error in inspecting container")};
    bool match = false;
    for (const auto& addr : c.value.NetworkIPs) match = match || addr == want;
    if (!match) continue;
    ContainerIDName found{id, c.value.Name};
    if (hostname == nullptr || (c.value.NodeName && *c.value.NodeName == *hostname)) {
      return {found, {}};
    }
    if (!first) first = found;
  }
  return {first.value_or(ContainerIDName{}), {}};
}

util::Result<ContainerIDName> DockerCMInfo::GetContainerIDNameGivenIP(const std::string& ip) {
  return findByIP(ip, nullptr);
}

util::Result<ContainerIDName> DockerCMInfo::GetContainerIDNameGivenHostnameIPPort(
    const std::string& hostname, const std::string& ip, uint16_t) {
  return findByIP(ip, &hostname);
}

util::Result<std::shared_ptr<DockerCMInfo>> NewDockerCM(const std::string& endpoint, bool use_env) {
  util::Result<std::shared_ptr<EngineClient>> client;
  if (use_env) {
    client = EngineClient::FromEnv(RequestTimeout());
    if (client.err)
      return {nullptr, log::Error(client.err, ": Error in creating docker client using env")};
  } else {
    std::string ep = endpoint.empty() ? kDefaultDockerEndpoint : endpoint;
    client = EngineClient::New(ep, RequestTimeout());
    if (client.err) {
      return {nullptr,
              log::Error(": Error in creating docker client for endpoint: %s %v", ep, client.err)};
    }
  }
  auto cm = std::make_shared<DockerCMInfo>();
  cm->DockerClient = client.value;
  cm->Endpoint = client.value->Endpoint();
  cm->CMCh = util::MakeChan<ContainerMDList>(100);
  return {cm, {}};
}

util::Result<std::shared_ptr<DockerCMInfo>> CreateCM(const CMSettings& settings) {
  std::string type = settings.Type;
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type != "DOCKER") {
    return {nullptr,
            log::Error("Unexpected clustermanager %s: expected %s", settings.Type, "DOCKER")};
  }
  auto cm = NewDockerCM(settings.DockerEndpoint, settings.UseEnv);
  if (cm.err) return {nullptr, log::Error(cm.err, ": Error in getting new cm for docker")};
  return {cm.value, {}};
}

}  // namespace nk::clustermgr::dockermgr
