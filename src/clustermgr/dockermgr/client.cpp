#include "clustermgr/dockermgr/client.h"

#include <cstdlib>

#include "clustermgr/jsonread.h"
#include "common/constants.h"
#include "util/gofmt.h"

namespace nk::clustermgr::dockermgr {
namespace {

// The message of a Docker error answer ({"message": "..."}), else the body's start.
std::string ErrorMessage(const httpclient::Response& r) {
  JSONReader rd({"message"});
  auto j = rd.Parse(r.Body);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    return j["message"].get<std::string>();
  }
  return r.Body.substr(0, 200);
}

// Parses an answer with `parse`; a large one hands back the memory its document took once both
// are gone.
template <class Parse>
auto Parsed(util::Result<std::string> answer, Parse parse) -> decltype(parse(answer.value)) {
  if (answer.err) return {{}, answer.err};
  const size_t bytes = answer.value.size();
  auto out = parse(answer.value);
  std::string().swap(answer.value);
  HandBackAfterAnswer(bytes);
  return out;
}

}  // namespace

EngineClient::EngineClient(std::string endpoint, httpclient::Endpoint ep, std::string url_host,
                           util::Duration timeout)
    : endpoint_(std::move(endpoint)),
      url_host_(std::move(url_host)),
      http_(std::make_shared<httpclient::Client>(std::move(ep), timeout,
                                                 common::kDockerMaxBodyBytes)) {}

util::Result<std::shared_ptr<EngineClient>> EngineClient::New(const std::string& endpoint,
                                                              util::Duration timeout) {
  std::string_view e = endpoint;
  httpclient::Endpoint ep;
  std::string url_host;
  if (e.starts_with("unix://")) {
    ep.UnixPath = std::string(e.substr(7));
    if (ep.UnixPath.empty()) return {nullptr, util::Error("unix endpoint without a path")};
    url_host = common::kDockerPlaceholderHost;
  } else if (e.starts_with("tcp://")) {
    std::string_view hp = e.substr(6);
    if (auto slash = hp.find('/'); slash != std::string_view::npos) hp = hp.substr(0, slash);
    // Requests then go to the host and port named in their URLs.
    auto u = httpclient::ParseURL("http://" + std::string(hp));
    if (u.err || !hp.ends_with(":" + u.value.Port)) {
      return {nullptr, util::Error("tcp endpoint needs host:port: " + endpoint)};
    }
    url_host = std::string(hp);
  } else {
    return {nullptr, util::Error("unsupported docker endpoint: " + endpoint)};
  }
  return {std::shared_ptr<EngineClient>(
              new EngineClient(endpoint, std::move(ep), std::move(url_host), timeout)),
          {}};
}

util::Result<std::shared_ptr<EngineClient>> EngineClient::FromEnv(util::Duration timeout) {
  const char* tls = std::getenv("DOCKER_TLS_VERIFY");
  if (tls != nullptr && *tls != '\0') {
    return {nullptr,
            util::Error("DOCKER_TLS_VERIFY is set but TLS to the daemon is not supported")};
  }
  const char* host = std::getenv("DOCKER_HOST");
  return New(host != nullptr && *host != '\0' ? host : kDefaultDockerEndpoint, timeout);
}

util::Result<std::string> EngineClient::GetJSON(const std::string& path,
                                                const httpclient::Client* client) const {
  if (client == nullptr) client = http_.get();
  auto r = client->Get("http://" + url_host_ + "/" + common::kDockerAPIVersion + path);
  if (r.err) return {{}, r.err};
  if (r.value.StatusCode < 200 || r.value.StatusCode > 299) {
    return {{},
            util::Error(util::gofmt("Error response from daemon (status %d): %s",
                                    r.value.StatusCode, ErrorMessage(r.value)))};
  }
  return {std::move(r.value.Body), {}};
}

util::Error EngineClient::Ping(util::Duration deadline) const {
  httpclient::Client quick(http_->GetEndpoint(), deadline, 4096);
  return GetJSON("/_ping", &quick).err;
}

util::Result<std::vector<std::string>> EngineClient::ContainerList() const {
  return Parsed(GetJSON("/containers/json"), ParseContainerList);
}

util::Result<DockerContainerJSON> EngineClient::ContainerInspect(const std::string& id) const {
  return Parsed(GetJSON("/containers/" + httpclient::EscapeURLComponent(id) + "/json"),
                ParseContainerInspect);
}

util::Result<std::string> EngineClient::ImageInspect(const std::string& name) const {
  return Parsed(GetJSON("/images/" + httpclient::EscapeURLComponent(name) + "/json"),
                ParseImageInspect);
}

util::Result<DockerTop> EngineClient::ContainerTop(const std::string& id,
                                                   const std::string& ps_args) const {
  return Parsed(GetJSON("/containers/" + httpclient::EscapeURLComponent(id) +
                        "/top?ps_args=" + httpclient::EscapeURLComponent(ps_args)),
                ParseContainerTop);
}

util::Result<std::vector<std::string>> ParseContainerList(const std::string& body) {
  JSONReader rd({"*.Id"});
  auto j = rd.Parse(body);
  std::vector<std::string> ids;
  for (const Json& c : rd.Array(j, "container list")) {
    if (!rd.IsObject(c, "container")) break;
    std::string id;
    rd.Str(c, "Id", id);
    if (rd.err) break;
    ids.push_back(std::move(id));
  }
  return {std::move(ids), rd.err};
}

util::Result<DockerContainerJSON> ParseContainerInspect(const std::string& body) {
  JSONReader rd({"Id", "Name", "Image", "Config.Image", "Config.Labels", "Config.Env", "State.Pid",
                 "State.StartedAt", "NetworkSettings.Networks.*.IPAddress", "NetworkSettings.Ports",
                 "Node.Name"});
  DockerContainerJSON c;
  auto j = rd.Parse(body);
  if (!rd.IsObject(j, "container")) return {c, rd.err};
  rd.Str(j, "Id", c.ID);
  rd.Str(j, "Name", c.Name);
  rd.Str(j, "Image", c.Image);
  if (const Json* cfg = rd.Obj(j, "Config")) {
    rd.Str(*cfg, "Image", c.ConfigImage);
    rd.StrMap(*cfg, "Labels", c.Labels);
    rd.StrList(*cfg, "Env", c.Env);
  }
  if (const Json* st = rd.Obj(j, "State")) {
    rd.Int(*st, "Pid", c.Pid);
    rd.Str(*st, "StartedAt", c.StartedAt);
  }
  if (const Json* ns = rd.Obj(j, "NetworkSettings")) {
    if (const Json* nets = rd.Obj(*ns, "Networks")) {
      for (const auto& [name, net] : nets->items()) {
        if (net.is_null()) {
          c.NetworkIPs.emplace_back();
          continue;
        }
        if (!rd.IsObject(net, "Networks." + name)) break;
        std::string ip;
        rd.Str(net, "IPAddress", ip);
        c.NetworkIPs.push_back(std::move(ip));
      }
    }
    if (const Json* ports = rd.Obj(*ns, "Ports")) {
      for (const auto& [port, bindings] : ports->items()) {
        auto& list = c.Ports[port];
        for (const Json& b : rd.Array(bindings, "Ports." + port)) {
          if (!rd.IsObject(b, "port binding")) break;
          DockerPortBinding pb;
          rd.Str(b, "HostIp", pb.HostIP);
          rd.Str(b, "HostPort", pb.HostPort);
          list.push_back(std::move(pb));
        }
      }
    }
  }
  if (const Json* node = rd.Obj(j, "Node")) {
    c.NodeName.emplace();
    rd.Str(*node, "Name", *c.NodeName);
  }
  return {std::move(c), rd.err};
}

util::Result<std::string> ParseImageInspect(const std::string& body) {
  JSONReader rd({"Id"});
  std::string id;
  auto j = rd.Parse(body);
  if (rd.IsObject(j, "image")) rd.Str(j, "Id", id);
  return {std::move(id), rd.err};
}

util::Result<DockerTop> ParseContainerTop(const std::string& body) {
  JSONReader rd({"Titles", "Processes"});
  DockerTop t;
  auto j = rd.Parse(body);
  if (!rd.IsObject(j, "process list")) return {t, rd.err};
  rd.StrList(j, "Titles", t.Titles);
  if (j.contains("Processes")) {
    for (const Json& row : rd.Array(j["Processes"], "Processes")) {
      std::vector<std::string> fields;
      for (const Json& f : rd.Array(row, "process row")) {
        if (!f.is_string()) {
          rd.TypeError("process row field", f);
          break;
        }
        fields.push_back(f.get<std::string>());
      }
      if (rd.err) break;
      t.Processes.push_back(std::move(fields));
    }
  }
  return {std::move(t), rd.err};
}

}  // namespace nk::clustermgr::dockermgr
