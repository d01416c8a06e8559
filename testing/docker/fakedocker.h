#pragma once
// A fake Docker Engine API on a Unix socket, for the faults a real daemon cannot be made to show:
// containers and images are JSON answers the test writes, and the event stream is a handler the
// test scripts (chunks, stalls, junk, a cut in the middle of an object). Written from what the
// agent reads of the API.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/docker/fakehttp.h"

namespace nk::testdocker {

// A container inspection answer with the members the agent reads.
struct FakeContainer {
  std::string ID;
  std::string Name;                    // with the leading "/"
  std::string Image = "sha256:feed";   // image ID
  std::string ConfigImage = "busy:1";  // reference it was created from
  std::string LabelsJSON = "null";     // Config.Labels
  std::vector<std::string> Env;        // Config.Env
  std::string StartedAt = "2024-05-01T12:30:45.123456789Z";
  std::string NetworksJSON = R"({"bridge":{"IPAddress":"172.17.0.2"}})";
  std::string PortsJSON = "null";
  int Pid = 4242;

  std::string InspectJSON() const;
};

class FakeDocker {
 public:
  explicit FakeDocker(const std::string& socket_path);

  std::string Endpoint() const { return server_->Address(); }
  FakeHTTPServer& Server() { return *server_; }

  void AddContainer(const FakeContainer& c);
  void RemoveContainer(const std::string& id);
  // image name or ID -> image ID
  void AddImage(const std::string& name, const std::string& id);
  // The handler of GET /events.
  void SetEvents(FakeHandler h) { server_->Handle("/events", std::move(h)); }

 private:
  std::unique_ptr<FakeHTTPServer> server_;
  std::mutex mu_;
  std::vector<std::string> order_;                   // guarded by mu_
  std::map<std::string, FakeContainer> containers_;  // guarded by mu_
  std::map<std::string, std::string> images_;        // guarded by mu_
};

// One event object as the daemon writes it for API versions before 1.52: the top-level "status"
// and "id" beside "Type", "Action" and "Actor".
std::string EventJSON(const std::string& status, const std::string& id);
// The same event as engines of API 1.52 and later write it to a request without an API version:
// only "Type", "Action" and "Actor", no top-level "status" or "id".
std::string NewerEventJSON(const std::string& action, const std::string& id);

}  // namespace nk::testdocker
