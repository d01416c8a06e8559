#include "testing/docker/fakedocker.h"

#include <algorithm>

namespace nk::testdocker {
namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Unescape(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string FakeContainer::InspectJSON() const {
  std::string env = "[";
  for (size_t i = 0; i < Env.size(); ++i) {
    if (i) env += ',';
    env += Quote(Env[i]);
  }
  env += "]";
  return "{\"Id\":" + Quote(ID) + ",\"Name\":" + Quote(Name) + ",\"Image\":" + Quote(Image) +
         ",\"State\":{\"Status\":\"running\",\"Pid\":" + std::to_string(Pid) +
         ",\"StartedAt\":" + Quote(StartedAt) + "},\"Config\":{\"Image\":" + Quote(ConfigImage) +
         ",\"Labels\":" + LabelsJSON + ",\"Env\":" + env +
         "},\"NetworkSettings\":{\"Networks\":" + NetworksJSON + ",\"Ports\":" + PortsJSON + "}}";
}

std::string EventJSON(const std::string& status, const std::string& id) {
  return "{\"status\":" + Quote(status) + ",\"id\":" + Quote(id) +
         ",\"from\":\"busy:1\",\"Type\":\"container\",\"Action\":" + Quote(status) +
         ",\"Actor\":{\"ID\":" + Quote(id) +
         ",\"Attributes\":{\"name\":\"n\"}},\"scope\":\"local\",\"time\":1714566645,"
         "\"timeNano\":1714566645000000000}\n";
}

std::string NewerEventJSON(const std::string& action, const std::string& id) {
  return "{\"Type\":\"container\",\"Action\":" + Quote(action) + ",\"Actor\":{\"ID\":" + Quote(id) +
         ",\"Attributes\":{\"image\":\"busy:1\",\"name\":\"n\"}},\"scope\":\"local\","
         "\"time\":1714566645,\"timeNano\":1714566645000000000}\n";
}

FakeDocker::FakeDocker(const std::string& socket_path)
    : server_(FakeHTTPServer::ListenUnix(socket_path)) {
  server_->Handle("/_ping", [](FakeConn& c) { c.Respond(200, "OK"); });
  server_->Handle("/containers/json", [this](FakeConn& c) {
    std::string list = "[";
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i) list += ',';
      list += "{\"Id\":";
      list += Quote(order_[i]);
      list += '}';
    }
    c.Respond(200, list + "]");
  });
  server_->Handle("/containers/", [this](FakeConn& c) {
    std::string rest = c.Path().substr(std::string("/containers/").size());
    std::string id = Unescape(rest.substr(0, rest.find('/')));
    std::lock_guard lk(mu_);
    auto it = containers_.find(id);
    if (it == containers_.end())
      return c.Respond(404, "{\"message\":\"No such container: " + id + "\"}");
    c.Respond(200, it->second.InspectJSON());
  });
  server_->Handle("/images/", [this](FakeConn& c) {
    std::string rest = c.Path().substr(std::string("/images/").size());
    std::string name = Unescape(rest.substr(0, rest.rfind("/json")));
    std::lock_guard lk(mu_);
    auto it = images_.find(name);
    if (it == images_.end()) return c.Respond(404, "{\"message\":\"No such image: " + name + "\"}");
    c.Respond(200, "{\"Id\":" + Quote(it->second) + "}");
  });
}

void FakeDocker::AddContainer(const FakeContainer& c) {
  std::lock_guard lk(mu_);
  if (!containers_.count(c.ID)) order_.push_back(c.ID);
  containers_[c.ID] = c;
}

void FakeDocker::RemoveContainer(const std::string& id) {
  std::lock_guard lk(mu_);
  containers_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

void FakeDocker::AddImage(const std::string& name, const std::string& id) {
  std::lock_guard lk(mu_);
  images_[name] = id;
}

}  // namespace nk::testdocker
