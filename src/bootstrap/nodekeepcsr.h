#pragma once
// The agent's own enrolment identity: a fresh P-256 key and a certificate request for
// "Sorvel Nodekeep". A stop-gap beside the key-pair package: it goes once that package offers the
// same maker.

#include <string>

#include "util/error.h"

namespace nk::bootstrap {

struct NodekeepCSR {
  std::string reqPEM;  // "CERTIFICATE REQUEST"
  std::string keyPEM;  // "EC PRIVATE KEY" (SEC 1); a secret
};

util::Result<NodekeepCSR> ClientNodekeep();

}  // namespace nk::bootstrap
