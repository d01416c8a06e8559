#pragma once
// Workload identities for the proxy's tests: P-256 (or RSA 2048) keys and requests made by the
// agent's own key code or the openssl command line, signed by a throw-away CA of the openssl
// command line.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/constants.h"
#include "keypair/keypair.h"
#include "testing/certs/testca.h"

namespace nk::proxy::testing {

struct Identity {
  std::string cert, key;
};

// A workload client: CN "Sorvel Client <id>", one DNS name per role.
inline Identity Client(nk::testing::TestCA& ca, const std::string& id,
                       const std::vector<std::string>& roles = {}) {
  auto r = keypair::Client(id, {id + "-name"}, roles);
  return {ca.Sign(r.csr).cert, r.key};
}

// A workload server: CN `cn`, OU the service ID, the workload server name first.
inline Identity Server(nk::testing::TestCA& ca, const std::string& cn = "svc",
                       const std::string& serviceID = "svc-id") {
  auto r = keypair::Server(cn, {serviceID}, {common::kWorkloadServerName});
  return {ca.Sign(r.csr).cert, r.key};
}

// An RSA 2048 identity made by the openssl command line.
inline Identity RSA(nk::testing::TestCA& ca, const std::string& cn, const std::string& dns) {
  const std::string dir = ca.Dir();
  const std::string key = dir + "/rsa-" + cn + ".key", csr = dir + "/rsa-" + cn + ".csr";
  nk::testing::RunCommand({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           key, "-subj", "/CN=" + cn, "-addext", "subjectAltName=DNS:" + dns,
                           "-out", csr});
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return {ca.Sign(read(csr)).cert, read(key)};
}

}  // namespace nk::proxy::testing
