// Client roles: who the client of a server-side connection is and which roles it holds, read
// from its certificate: service accounts in URI names, "<version>.<role>" and plain role names in
// DNS names, and a user's device as a claims token in a DNS name.

#include <openssl/x509v3.h>

#include <charconv>

#include "keypair/keypair.h"
#include "log/log.h"
#include "proxy/conn.h"
#include "proxy/namekey.h"
#include "util/gofmt.h"

namespace nk::proxy {

namespace {

std::vector<std::string> SubjectUnits(const X509* cert) {
  std::vector<std::string> out;
  const X509_NAME* n = X509_get_subject_name(cert);
  for (int i = -1; (i = X509_NAME_get_index_by_NID(n, NID_organizationalUnitName, i)) >= 0;) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     ASN1_STRING_length(s));
  }
  return out;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// A decimal whole number with an optional sign.
bool ParseVersion(const std::string& s, int64_t& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') b++;
  auto [p, ec] = std::from_chars(b, e, v);
  return b != e && ec == std::errc() && p == e;
}

}  // namespace

bool QVNConn::HoldsTokenClaims(const X509& cert) {
  return HoldsTokenClaims(keypair::SubjectAltNames(cert));
}

bool QVNConn::HoldsTokenClaims(const keypair::AltNames& names) {
  for (const std::string& d : names.dns)
    if (d.starts_with("claims.")) return true;
  return false;
}

void QVNConn::PopulateClientRoles(const X509* cert) {
  PopulateClientRoles(cert, cert ? keypair::SubjectAltNames(*cert) : keypair::AltNames{});
}

void QVNConn::PopulateClientRoles(const X509* cert, const keypair::AltNames& certNames) {
  if (!cert) {
    log::Error("nil argument");
    return;
  }
  std::vector<std::string> names;
  if (!certNames.readable)
    log::Error("PROXY [%s] unable to find service accounts in cert", ConnectionID);
  for (const std::string& u : certNames.uris) {
    log::Info("PROXY [%s] service account %s mapping to role", ConnectionID, ClientText(u));
    const RolesResult r =
        helpers().callback ? helpers().callback->RolesFromServiceAccount(u) : RolesResult{};
    if (r.names.empty()) {
      log::Info("PROXY [%s] service account %s mapping to no roles", ConnectionID, ClientText(u));
      continue;
    }
    log::Info("PROXY [%s] service account %s mapping to roles: %v", ConnectionID, ClientText(u),
              r.names);
    names.insert(names.end(), r.names.begin(), r.names.end());
  }
  names.insert(names.end(), certNames.dns.begin(), certNames.dns.end());

  ClientRoles.clear();
  for (const std::string& name : names) {
    const std::vector<std::string> parts = Split(name);
    if (parts.size() == 1) {
      ClientRoles.push_back({name, 0, ""});
      continue;
    }
    if (parts[0] == "claims") {
      if (parts.size() != 2 || parts[1].empty()) {
        log::Warn("PROXy [%s] invalid client role: %s", ConnectionID,
                  util::gofmt("claims.(%d bytes)", name.size()));
        continue;
      }
      TokenRolesSource* src = helpers().tokenRoles.get();
      if (!src) continue;
      // The token is a credential: its length goes to the log, never its text.
      log::Info("PROXY [%s] claims in client cert %s", ConnectionID,
                util::gofmt("(%d bytes)", name.size()));
      TokenRolesSource::Cached got = src->Lookup(name);
      if (!got.roles) {
        log::Info("PROXY [%s] token roles cache miss", ConnectionID);
        auto c = src->SimpleRolesFromTokenClaims(name);
        if (c.err) {
          log::Warn("PROXY [%s] Failed to get roles from token: %s", ConnectionID, c.err.What());
          continue;
        }
        src->Insert(name, c.roles, c.device);
        got = src->Lookup(name);
        if (!got.roles) got = {std::make_shared<const TokenRoles>(c.roles), c.device};
      }
      if (got.device) {
        UserDeviceInfo = std::make_shared<common::UserDeviceInfo>(common::UserDeviceInfo{
            got.device->DeviceID, got.device->SerialNumber, got.device->Email, got.device->Groups});
      }
      TokenRolesPtr roles = got.roles;
      if (helpers().clock->Now() > roles->RolesExpire) {
        log::Info("PROXY [%s] refresh token roles", ConnectionID);
        auto c = src->SimpleRolesFromTokenClaims(name);
        if (c.err) {
          log::Warn("PROXY [%s] Failed to refresh token roles: %s", ConnectionID, c.err.What());
          continue;
        }
        src->Insert(name, c.roles, c.device);
        roles = std::make_shared<const TokenRoles>(std::move(c.roles));
      }
      const size_t n =
          std::min({roles->RoleNames.size(), roles->RoleIDs.size(), roles->RoleVersions.size()});
      for (size_t k = 0; k < n; k++) {
        log::Info("PROXY [%s] Role from token: %s %s %s", ConnectionID, roles->RoleNames[k],
                  roles->RoleIDs[k], std::to_string(roles->RoleVersions[k]));
        ClientRoles.push_back({roles->RoleNames[k], roles->RoleVersions[k], roles->RoleIDs[k]});
      }
      continue;
    }
    int64_t version = 0;
    if (!ParseVersion(parts[0], version)) continue;
    ClientRoles.push_back({name.substr(parts[0].size() + 1), version, ""});
  }
  std::set<std::string> roleNames;
  for (const auto& r : ClientRoles) roleNames.insert(r.Name);
  SetClientRoleMap(std::move(roleNames));
  ClientCN = keypair::SubjectCommonName(*cert);
  const std::vector<std::string> units = SubjectUnits(cert);
  ClientName = units.size() > 0 ? units[0] : "";
  ClientHost = units.size() > 1 ? units[1] : "";
  std::vector<std::string> shown;
  for (const auto& r : ClientRoles)
    shown.push_back(util::gofmt("{%s %d %s}", ClientText(r.Name), r.Version, r.ID));
  log::Info("PROXY [%s] RCTRL %s->%s client CN %s, name %s, host %s roles %v", ConnectionID,
            ClientAddr, ServerAddress, ClientText(ClientCN), ClientText(ClientName),
            ClientText(ClientHost), shown);
}

}  // namespace nk::proxy
