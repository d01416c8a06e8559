#pragma once
// The secure_bootstrap mode of the controller link: before TLS, enrolment frames on the plain
// connection. An agent holding its enrolled certificate, key and the controller's CA sends an
// empty request; one without them enrols with the one-time key (an HMAC-signed certificate
// request, answered by the signed certificate, the CA and the cluster name, which are stored).
// Then mutual TLS with the fixed controller name as server name.

#include <string>
#include <string_view>

#include "common/records.h"
#include "parapet/conn.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::bootstrap {

using namespace std::chrono_literals;

struct HandshakeSettings {
  bool secureBootstrap = false;
  std::string dir;         // where nodekeep.crt, nodekeep.key, cacert.crt, clustername.txt live
  std::string oneTimeKey;  // a secret: never logged
  util::Duration writeLimit = 1s;
  util::Duration readLimit = 10s;
  util::Duration tlsLimit = 5s;
};

// One enrolment frame each way.
util::Error Send(parapet::Conn& conn, const common::NodeKeepMessages& value,
                 parapet::Conn::Deadline deadline);
util::Error Receive(parapet::Conn& conn, common::NodeKeepMessages& value,
                    parapet::Conn::Deadline deadline);

struct PersistentInfo {
  std::string cert, key, ca;  // PEM texts
};
// The stored certificate, key and CA; the first that cannot be read is the error.
util::Result<PersistentInfo> readPersistentInfo(const std::string& dir);

// Mutual TLS over conn with the certificate and key, trusting only the CA.
util::Error TLSHandshake(parapet::Conn& conn, const PersistentInfo& info, util::Duration limit);

// Secures a plain connection; on an error the caller closes it.
util::Error bootstrapHandshake(parapet::Conn& conn, const HandshakeSettings& settings);

}  // namespace nk::bootstrap
