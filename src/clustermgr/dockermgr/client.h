#pragma once
// A client of the Docker Engine API: the few operations the agent uses, over the daemon's Unix
// socket (or plain TCP), one connection per request, each bounded by a time-out and a body cap.
// Answers are outside input: every member read is checked for its JSON type.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpclient/httpclient.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::clustermgr::dockermgr {

// The daemon's default endpoint.
inline constexpr const char* kDefaultDockerEndpoint = "unix:///var/run/docker.sock";

struct DockerPortBinding {
  std::string HostIP;
  std::string HostPort;
};

// What the agent reads of a container inspection.
struct DockerContainerJSON {
  std::string ID;
  std::string Name;         // with Docker's leading "/"
  std::string Image;        // the image ID the container runs
  std::string ConfigImage;  // the image reference the container was created from
  std::optional<std::map<std::string, std::string>> Labels;
  std::vector<std::string> Env;
  int64_t Pid = 0;  // State.Pid
  std::string StartedAt;
  std::vector<std::string> NetworkIPs;  // one address (maybe empty) per attached network
  std::map<std::string, std::vector<DockerPortBinding>> Ports;
  std::optional<std::string> NodeName;  // set when the daemon reports the node it runs on
};

// The answer of the container process list.
struct DockerTop {
  std::vector<std::string> Titles;
  std::vector<std::vector<std::string>> Processes;
};

class EngineClient {
 public:
  // endpoint: "unix:///path" or "tcp://host:port". The time-out bounds every request but the
  // event stream's body.
  static util::Result<std::shared_ptr<EngineClient>> New(const std::string& endpoint,
                                                         util::Duration timeout);
  // The endpoint from DOCKER_HOST (the default endpoint when unset); DOCKER_TLS_VERIFY is refused
  // since this client speaks no TLS.
  static util::Result<std::shared_ptr<EngineClient>> FromEnv(util::Duration timeout);

  const std::string& Endpoint() const { return endpoint_; }
  std::shared_ptr<const httpclient::Client> HTTP() const { return http_; }
  // The host part that fills request lines: the placeholder for a Unix socket, else host:port.
  const std::string& URLHost() const { return url_host_; }

  util::Error Ping(util::Duration deadline) const;
  // IDs of the running containers, in the daemon's order.
  util::Result<std::vector<std::string>> ContainerList() const;
  util::Result<DockerContainerJSON> ContainerInspect(const std::string& id) const;
  // The image's ID.
  util::Result<std::string> ImageInspect(const std::string& name) const;
  util::Result<DockerTop> ContainerTop(const std::string& id, const std::string& ps_args) const;

 private:
  EngineClient(std::string endpoint, httpclient::Endpoint ep, std::string url_host,
               util::Duration timeout);
  util::Result<std::string> GetJSON(const std::string& path,
                                    const httpclient::Client* client = nullptr) const;

  std::string endpoint_;
  std::string url_host_;
  std::shared_ptr<const httpclient::Client> http_;
};

// Decoders of the answers, apart for tests and fuzzing.
util::Result<std::vector<std::string>> ParseContainerList(const std::string& body);
util::Result<DockerContainerJSON> ParseContainerInspect(const std::string& body);
util::Result<std::string> ParseImageInspect(const std::string& body);
util::Result<DockerTop> ParseContainerTop(const std::string& body);

}  // namespace nk::clustermgr::dockermgr
