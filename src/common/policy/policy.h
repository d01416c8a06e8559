#pragma once
// The policy object: which client roles may reach a service, under which conditions, with which
// application-level rights, and which client addresses are exempt. The controller sends it as the
// JSON text of a policy record; the agent core keeps that text as it came and the proxy decodes
// it with Decode. Keys are matched without regard to case when read ("metadata" fills Metadata);
// unknown keys are ignored; absent keys leave empty values.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "util/error.h"

namespace nk::common::policy {

struct Tags {
  std::string Template;
  friend bool operator==(const Tags&, const Tags&) = default;
};
NK_RECORD(Tags, Template)
constexpr std::string_view JsonTag(const Tags*, std::string_view) { return "template"; }

struct Metadata {
  std::string ID;
  std::string Name;
  std::string Description;
  policy::Tags Tags;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};
NK_RECORD(Metadata, ID, Name, Description, Tags)
constexpr std::string_view JsonTag(const Metadata*, std::string_view f) {
  return f == "ID" ? "id" : f == "Name" ? "name" : f == "Description" ? "description" : "tags";
}

struct Options {
  bool DisableTLSClientAuthentication = false;
  std::string L7Protocol;  // "http" or "kafka", any case
  bool MixedUsersAndWorkloads = false;
  friend bool operator==(const Options&, const Options&) = default;
};
NK_RECORD(Options, DisableTLSClientAuthentication, L7Protocol, MixedUsersAndWorkloads)
constexpr std::string_view JsonTag(const Options*, std::string_view f) {
  return f == "DisableTLSClientAuthentication" ? "disable_tls_client_authentication"
         : f == "L7Protocol"                   ? "l7_protocol"
                                               : "mixed_users_and_workloads";
}

// One application-level rule: resource patterns ("!" denies) and the request kinds they cover.
struct L7Access {
  std::vector<std::string> Resources;
  std::vector<std::string> Actions;
  std::vector<std::string> Action;  // further kinds, added to Actions
  friend bool operator==(const L7Access&, const L7Access&) = default;
};
NK_RECORD(L7Access, Resources, Actions, Action)
constexpr std::string_view JsonTag(const L7Access*, std::string_view f) {
  return f == "Resources" ? "resources" : f == "Actions" ? "actions" : "action,omitempty";
}

struct Conditions {
  std::string StartTime;   // RFC 3339
  std::string EndTime;     // RFC 3339
  std::string TrustLevel;  // a trust level name
  friend bool operator==(const Conditions&, const Conditions&) = default;
};
NK_RECORD(Conditions, StartTime, EndTime, TrustLevel)
constexpr std::string_view JsonTag(const Conditions*, std::string_view f) {
  return f == "StartTime" ? "start_time,omitempty"
         : f == "EndTime" ? "end_time,omitempty"
                          : "trust_level,omitempty";
}

struct Rules {
  std::string Comment;
  std::vector<policy::L7Access> L7Access;
  policy::Conditions Conditions;
  friend bool operator==(const Rules&, const Rules&) = default;
};
NK_RECORD(Rules, Comment, L7Access, Conditions)
constexpr std::string_view JsonTag(const Rules*, std::string_view f) {
  return f == "Comment" ? "_comment,omitempty" : f == "L7Access" ? "l7_access" : "conditions";
}

// One grant: the role names it is for ("ANY" is every client) and what it allows.
struct Access {
  std::vector<std::string> Roles;
  policy::Rules Rules;
  friend bool operator==(const Access&, const Access&) = default;
};
NK_RECORD(Access, Roles, Rules)
constexpr std::string_view JsonTag(const Access*, std::string_view f) {
  return f == "Roles" ? "roles" : "rules";
}

// Client addresses (IP or CIDR) exempt from role checks, or from presenting a certificate.
struct Exception {
  std::vector<std::string> SrcAddr;
  std::vector<std::string> TLSSrcAddr;
  friend bool operator==(const Exception&, const Exception&) = default;
};
NK_RECORD(Exception, SrcAddr, TLSSrcAddr)
constexpr std::string_view JsonTag(const Exception*, std::string_view f) {
  return f == "SrcAddr" ? "src_addr" : "tls_src_addr";
}

struct Spec {
  policy::Options Options;
  std::vector<policy::Access> Access;
  policy::Exception Exception;
  friend bool operator==(const Spec&, const Spec&) = default;
};
NK_RECORD(Spec, Options, Access, Exception)
constexpr std::string_view JsonTag(const Spec*, std::string_view f) {
  return f == "Options" ? "options" : f == "Access" ? "access" : "exception";
}

struct Object {
  std::string Kind;
  std::string APIVersion;
  std::string Type;
  policy::Metadata Metadata;
  policy::Spec Spec;
  friend bool operator==(const Object&, const Object&) = default;
};
NK_RECORD(Object, Kind, APIVersion, Type, Metadata, Spec)
constexpr std::string_view JsonTag(const Object*, std::string_view f) {
  return f == "Kind" ? "kind" : f == "APIVersion" ? "apiVersion" : f == "Type" ? "type" : "";
}

// Decodes a policy text. Text that is not a JSON object, or a value of the wrong JSON type,
// is an error; JSON null gives an empty object, as the controller's own decoder does.
util::Result<std::shared_ptr<const Object>> Decode(std::string_view text);

// The policy's JSON form, keys as written above.
util::Result<std::string> Encode(const Object& o);

}  // namespace nk::common::policy
