#pragma once
// The records the agent exchanges with the controller and hands between its subsystems. Field
// names and declaration order are part of the protocol: the record stream matches fields by name
// and numbers them in this order, and the JSON forms use the names as keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/gotime.h"
#include "common/record.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::common {

// ---- Enumerations ----------------------------------------------------------------------------

enum LinkType : int64_t { DUMMY_LINK_TYPE = 0, CONNECT = 1, ACCEPT = 2, MAX_SIZE_LINK_TYPE = 3 };

enum L7ProtoType : int64_t {
  DUMMY_L7_PROTO = 0,
  HTTP = 1,
  MYSQL = 2,
  UNKNOWN_L7_PROTO = 3,
  TLS = 4,
  MAX_SIZE_L7_PROTO = 5,
};

enum SecurityMessageType : int64_t {
  DUMMY_SECURITY_MESSAGE_TYPE = 0,
  POLICY_TYPE = 1,
  ATTACH_POLICY_TYPE = 2,
  ROLE_TYPE = 3,
  ROLE_BINDING_TYPE = 4,
  DELETE_TYPE = 5,
  TRANSACTION_TYPE = 6,
  CACERT_TYPE = 7,
  CSR_TYPE = 8,
  SCEP_TYPE = 9,
  REGISTERED_SERVICE_TYPE = 10,
  MAX_SECURITY_MESSAGE_TYPE = 11,  // not the last kind: 12 and 13 follow
  TRUSTSCORE_TYPE = 12,
  NODEKEEP_SERVICE_HANDLING_TYPE = 13,
};

enum ContainerType : int64_t {
  DOCKER_CONTAINER_TYPE = 1,
  PROCESS_CONTAINER_TYPE = 2,
  SERVICE_ENDPOINT_CONTAINER_TYPE = 3,
};

// Name texts; a value outside the table gives e.g. "LinkType(7)".
std::string String(LinkType v);
std::string String(L7ProtoType v);
std::string String(SecurityMessageType v);

// Text kinds.
using CRUDType = std::string;
inline constexpr std::string_view CRUD_CREATE = "CREATE";
inline constexpr std::string_view CRUD_READ = "READ";
inline constexpr std::string_view CRUD_UPDATE = "UPDATE";
inline constexpr std::string_view CRUD_DELETE = "DELETE";
using AccessLevelType = std::string;
inline constexpr std::string_view ACCESS_LEVEL_CONNECTION = "connection";
inline constexpr std::string_view ACCESS_LEVEL_L7RESOURCE = "l7resource";

// ---- Topology records ------------------------------------------------------------------------

struct LinksInfo {
  std::string LinkID;  // kernel link ID, 16 lower-case hexadecimal digits
  std::string SrcID;
  std::string SrcName;
  std::string SrcSvcName;
  std::string SrcIP;
  std::string DestID;
  std::string DestName;
  std::string DestSvcName;
  std::string DestIP;
  uint64_t DestPort = 0;
  std::string L7Protocol;  // a name of L7ProtoType
  std::string Type;        // a name of LinkType
  Time InsertTime;
  std::string Hostname;
  int32_t Tgid = 0;
  int32_t Ppid = 0;
  std::string TLSData;
  friend bool operator==(const LinksInfo&, const LinksInfo&) = default;
};
NK_RECORD(LinksInfo, LinkID, SrcID, SrcName, SrcSvcName, SrcIP, DestID, DestName, DestSvcName,
          DestIP, DestPort, L7Protocol, Type, InsertTime, Hostname, Tgid, Ppid, TLSData)

struct LinkStatsInfo {
  std::string LinkID;
  std::string QueryType;
  std::string QueryResource;
  double Tput = 0;
  double RTimeMean = 0;
  double RTime95 = 0;
  double ErrorRate = 0;
  double TxRate = 0;
  double RxRate = 0;
  double ConnRate = 0;
  util::Duration DeltaTime{};
  int64_t StatsEndTime = 0;
  std::string DeviceID;
  std::string UserEmail;
  double AuthRequestRate = 0;
  double UnauthRequestRate = 0;
  std::string RequestServiceID;
  friend bool operator==(const LinkStatsInfo&, const LinkStatsInfo&) = default;
};
NK_RECORD(LinkStatsInfo, LinkID, QueryType, QueryResource, Tput, RTimeMean, RTime95, ErrorRate,
          TxRate, RxRate, ConnRate, DeltaTime, StatsEndTime, DeviceID, UserEmail, AuthRequestRate,
          UnauthRequestRate, RequestServiceID)

struct PortBindingInfo {
  std::string HostIP;
  std::string HostPort;
  friend bool operator==(const PortBindingInfo&, const PortBindingInfo&) = default;
};
NK_RECORD(PortBindingInfo, HostIP, HostPort)

struct ContainerEventsInfo {
  std::string ContainerID;
  std::string ContainerName;
  std::string Action;  // "START" or "STOP"
  std::string AppName;
  std::string Image;
  std::string Repo;
  std::string Tag;
  std::string Hostname;
  std::vector<std::string> HostIPs;
  Map<std::string, std::string> Labels;
  std::vector<std::string> ContainerIPs;
  Map<std::string, std::vector<PortBindingInfo>> PortMap;  // "80/tcp" -> host bindings
  Time Timestamp;
  std::string ClusterID;
  friend bool operator==(const ContainerEventsInfo&, const ContainerEventsInfo&) = default;
};
NK_RECORD(ContainerEventsInfo, ContainerID, ContainerName, Action, AppName, Image, Repo, Tag,
          Hostname, HostIPs, Labels, ContainerIPs, PortMap, Timestamp, ClusterID)

struct ProcessEventsInfo {
  uint64_t PID = 0;
  std::string ProcessName;
  std::string Action;
  std::string Hostname;
  std::vector<std::string> HostIPs;
  std::vector<PortBindingInfo> Ports;
  friend bool operator==(const ProcessEventsInfo&, const ProcessEventsInfo&) = default;
};
NK_RECORD(ProcessEventsInfo, PID, ProcessName, Action, Hostname, HostIPs, Ports)

struct HostInfo {
  std::string Hostname;
  std::vector<std::string> IPs;
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};
NK_RECORD(HostInfo, Hostname, IPs)

struct TLSInfo {
  std::string LinkID;
  std::string Version;
  std::string CipherSuite;
  std::string Subject;
  std::vector<std::string> DNSNames;
  std::string Issuer;
  Time NotBefore;
  Time NotAfter;
  std::string ALPN;
  std::string ClientSubject;
  std::string ClientIssuer;
  Time ClientNotBefore;
  Time ClientNotAfter;
  friend bool operator==(const TLSInfo&, const TLSInfo&) = default;
};
NK_RECORD(TLSInfo, LinkID, Version, CipherSuite, Subject, DNSNames, Issuer, NotBefore, NotAfter,
          ALPN, ClientSubject, ClientIssuer, ClientNotBefore, ClientNotAfter)

// Whether the new TLS details differ from the earlier ones (absent: nullptr) enough to be stored
// and sent again.
bool Updated(const TLSInfo& next, const TLSInfo* earlier);

// One activity report of a link from the kernel module; never travels to the controller.
struct KernelLinkDetails {
  std::string Dir;  // "in" or "out"
  uint64_t LinkID = 0;
  std::string SrcIP;
  uint64_t SocketID = 0;
  int64_t SocketTS = 0;
  uint64_t CumBytesTX = 0;
  uint64_t CumBytesRX = 0;
  uint32_t RID = 0;
  int64_t Timestamp = 0;
  L7ProtoType L7Proto = DUMMY_L7_PROTO;
  uint32_t SrcPort = 0;
  Bytes Payload;
  friend bool operator==(const KernelLinkDetails&, const KernelLinkDetails&) = default;
};
NK_RECORD(KernelLinkDetails, Dir, LinkID, SrcIP, SocketID, SocketTS, CumBytesTX, CumBytesRX, RID,
          Timestamp, L7Proto, SrcPort, Payload)

// ---- Controller link records -----------------------------------------------------------------

struct CASignInfo {
  std::string ID;  // request ID; "-1" at enrolment
  std::string Profile;
  std::string ReqPEM;
  std::string CertPEM;
  std::string UserPrincipalName;
  friend bool operator==(const CASignInfo&, const CASignInfo&) = default;
};
NK_RECORD(CASignInfo, ID, Profile, ReqPEM, CertPEM, UserPrincipalName)
constexpr std::string_view JsonTag(const CASignInfo*, std::string_view f) {
  return f == "UserPrincipalName" ? ",omitempty" : "";
}

struct CACertInfo {
  std::string CACertPEM;
  std::string ClusterName;
  friend bool operator==(const CACertInfo&, const CACertInfo&) = default;
};
NK_RECORD(CACertInfo, CACertPEM, ClusterName)

struct BootstrapNodekeepInfo {
  Embedded<nk::common::CASignInfo> CASignInfo;
  std::string Nonce;
  Time Timestamp;
  std::string Signature;  // raw HMAC bytes carried as text
  friend bool operator==(const BootstrapNodekeepInfo&, const BootstrapNodekeepInfo&) = default;
};
NK_RECORD(BootstrapNodekeepInfo, CASignInfo, Nonce, Timestamp, Signature)

struct BootstrapParapetInfo {
  Embedded<nk::common::CACertInfo> CACertInfo;
  Embedded<nk::common::CASignInfo> CASignInfo;
  std::string ParapetCN;
  std::string Nonce;
  Time Timestamp;
  std::string Signature;
  friend bool operator==(const BootstrapParapetInfo&, const BootstrapParapetInfo&) = default;
};
NK_RECORD(BootstrapParapetInfo, CACertInfo, CASignInfo, ParapetCN, Nonce, Timestamp, Signature)

struct NodekeepDownInfo {
  Time DetectTime;
  util::Duration NoHeartbeatDuration{};
  Embedded<nk::common::HostInfo> HostInfo;
  friend bool operator==(const NodekeepDownInfo&, const NodekeepDownInfo&) = default;
};
NK_RECORD(NodekeepDownInfo, DetectTime, NoHeartbeatDuration, HostInfo)

struct NodekeepServiceHandlingInfo {
  std::string Hostname;
  std::string Report;  // JSON of the service-handling report
  friend bool operator==(const NodekeepServiceHandlingInfo&,
                         const NodekeepServiceHandlingInfo&) = default;
};
NK_RECORD(NodekeepServiceHandlingInfo, Hostname, Report)

struct ContainerMDInfo {
  std::string ContainerID;
  std::string ContainerName;
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceIP;
  std::string ServiceVersion;
  std::string AppName;
  std::vector<std::string> DNSNames;
  friend bool operator==(const ContainerMDInfo&, const ContainerMDInfo&) = default;
};
NK_RECORD(ContainerMDInfo, ContainerID, ContainerName, ServiceID, ServiceName, ServiceIP,
          ServiceVersion, AppName, DNSNames)

struct ServiceAddressInfo {
  std::string ServiceName;
  std::string ServiceID;
  std::vector<std::string> IPs;
  std::vector<std::string> Ports;
  friend bool operator==(const ServiceAddressInfo&, const ServiceAddressInfo&) = default;
};
NK_RECORD(ServiceAddressInfo, ServiceName, ServiceID, IPs, Ports)

// ---- Security messages (controller to agent) -------------------------------------------------

struct SecurityMessageInfo {
  SecurityMessageType MsgType = DUMMY_SECURITY_MESSAGE_TYPE;
  RawJSON Message;  // JSON form of the record MsgType names
  friend bool operator==(const SecurityMessageInfo&, const SecurityMessageInfo&) = default;
};
NK_RECORD(SecurityMessageInfo, MsgType, Message)

struct SecurityTransactionInfo {
  std::string TransactionID;
  std::string TransactionType;  // "BEGIN" or "END"
  friend bool operator==(const SecurityTransactionInfo&, const SecurityTransactionInfo&) = default;
};
NK_RECORD(SecurityTransactionInfo, TransactionID, TransactionType)

struct SecurityPoliciesInfo {
  std::string PolicyID;
  std::string PolicyName;
  std::string PolicySpec;
  std::string Subject;
  std::string APIVersion;
  int64_t CreatedAt = 0;
  int64_t LastUpdatedAt = 0;
  std::string Description;
  std::string ClusterID;
  std::string Enabled;
  int64_t PolicyVersion = 0;
  friend bool operator==(const SecurityPoliciesInfo&, const SecurityPoliciesInfo&) = default;
};
NK_RECORD(SecurityPoliciesInfo, PolicyID, PolicyName, PolicySpec, Subject, APIVersion, CreatedAt,
          LastUpdatedAt, Description, ClusterID, Enabled, PolicyVersion)

struct SecurityAttachPolicyInfo {
  std::string PolicyID;
  int64_t PolicyVersion = 0;
  std::string ServiceID;
  std::string AttachedBy;
  int64_t AttachedAt = 0;
  std::string Enabled;
  friend bool operator==(const SecurityAttachPolicyInfo&,
                         const SecurityAttachPolicyInfo&) = default;
};
NK_RECORD(SecurityAttachPolicyInfo, PolicyID, PolicyVersion, ServiceID, AttachedBy, AttachedAt,
          Enabled)

struct SecurityRoleInfo {
  std::string RoleID;
  std::string RoleName;
  std::string RoleSpec;
  std::string CreatedBy;
  int64_t CreatedAt = 0;
  std::string LastUpdatedBy;
  int64_t LastUpdatedAt = 0;
  std::string Description;
  std::string RoleType;
  int64_t RoleVersion = 0;
  friend bool operator==(const SecurityRoleInfo&, const SecurityRoleInfo&) = default;
};
NK_RECORD(SecurityRoleInfo, RoleID, RoleName, RoleSpec, CreatedBy, CreatedAt, LastUpdatedBy,
          LastUpdatedAt, Description, RoleType, RoleVersion)

struct SecurityRoleBindingInfo {
  std::string RoleID;
  std::string RoleName;
  int64_t RoleVersion = 0;
  std::string ClientID;
  std::string ServiceID;
  std::string BoundBy;
  int64_t BoundAt = 0;
  std::string Enabled;
  friend bool operator==(const SecurityRoleBindingInfo&, const SecurityRoleBindingInfo&) = default;
};
NK_RECORD(SecurityRoleBindingInfo, RoleID, RoleName, RoleVersion, ClientID, ServiceID, BoundBy,
          BoundAt, Enabled)

struct SecurityDeleteMessageInfo {
  SecurityMessageType DelType = DUMMY_SECURITY_MESSAGE_TYPE;
  std::string PolicyID;
  std::string RoleID;
  std::string ClientID;
  std::string ServiceID;
  std::string TrustID;
  int64_t DeletedAt = 0;
  friend bool operator==(const SecurityDeleteMessageInfo&,
                         const SecurityDeleteMessageInfo&) = default;
};
NK_RECORD(SecurityDeleteMessageInfo, DelType, PolicyID, RoleID, ClientID, ServiceID, TrustID,
          DeletedAt)

struct TrustScoreInfo {
  std::string TrustType;  // "EndUser", "Device", "ServiceID" or "External"
  std::string TrustID;
  int32_t Score = 0;
  int64_t LastUpdatedAt = 0;
  std::string ExtSource;
  std::string Reason;
  int64_t CreatedAt = 0;
  friend bool operator==(const TrustScoreInfo&, const TrustScoreInfo&) = default;
};
NK_RECORD(TrustScoreInfo, TrustType, TrustID, Score, LastUpdatedAt, ExtSource, Reason, CreatedAt)

struct RegisteredServiceInfo {
  std::string ServiceID;
  std::string ServiceName;
  std::string ClusterName;
  std::string ServiceType;
  std::string ServiceDiscovery;
  int64_t ServiceVersion = 0;
  std::string Description;
  int64_t CreatedAt = 0;
  std::string CreatedBy;
  int64_t LastUpdatedAt = 0;
  std::string LastUpdatedBy;
  int64_t DeletedAt = 0;
  std::string DeletedBy;
  std::string External;
  std::string OIDCEnabled;
  std::string OIDCClientSpec;
  std::string ServiceSpec;
  friend bool operator==(const RegisteredServiceInfo&, const RegisteredServiceInfo&) = default;
};
NK_RECORD(RegisteredServiceInfo, ServiceID, ServiceName, ClusterName, ServiceType, ServiceDiscovery,
          ServiceVersion, Description, CreatedAt, CreatedBy, LastUpdatedAt, LastUpdatedBy,
          DeletedAt, DeletedBy, External, OIDCEnabled, OIDCClientSpec, ServiceSpec)

// ---- Security events (agent to controller) ---------------------------------------------------

struct SecurityEventsInfo {
  int64_t Timestamp = 0;  // nanoseconds since the Unix epoch
  std::string EventType;  // "access", "policy" or "role"
  std::string EventAction;
  std::string ServiceID;
  std::string ServiceName;
  std::string ClusterID;
  std::string ClusterName;
  std::string EventJSON;
  friend bool operator==(const SecurityEventsInfo&, const SecurityEventsInfo&) = default;
};
NK_RECORD(SecurityEventsInfo, Timestamp, EventType, EventAction, ServiceID, ServiceName, ClusterID,
          ClusterName, EventJSON)

struct SourceDestInfo {
  std::string ContainerID;
  std::string ContainerName;
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceVersion;
  std::string IPAddr;
  std::string Hostname;
  friend bool operator==(const SourceDestInfo&, const SourceDestInfo&) = default;
};
NK_RECORD(SourceDestInfo, ContainerID, ContainerName, ServiceID, ServiceName, ServiceVersion,
          IPAddr, Hostname)

struct SNIInfo {
  std::string NameRequested;
  std::string NameMatched;
  friend bool operator==(const SNIInfo&, const SNIInfo&) = default;
};
NK_RECORD(SNIInfo, NameRequested, NameMatched)

struct NameVersionIDInfo {
  std::string Name;
  int64_t Version = 0;
  std::string ID;
  friend bool operator==(const NameVersionIDInfo&, const NameVersionIDInfo&) = default;
};
NK_RECORD(NameVersionIDInfo, Name, Version, ID)

struct UserDeviceInfo {
  std::string DeviceID;
  std::string SerialNumber;
  std::vector<std::string> Email;
  std::vector<std::string> Groups;
  friend bool operator==(const UserDeviceInfo&, const UserDeviceInfo&) = default;
};
NK_RECORD(UserDeviceInfo, DeviceID, SerialNumber, Email, Groups)

// A device as described by a user's login claims.
struct DeviceInfo {
  std::string DeviceID;
  std::string MACAddress;
  std::string UDID;
  std::string SerialNumber;
  bool RegisteredStatus = false;
  std::string CompromisedStatus;
  std::string ComplianceStatus;
  std::string OEMInfo;
  std::string Model;
  std::string Platform;
  std::string Ownership;
  std::string DeviceJSON;
  std::string Name;
  std::vector<std::string> Email;
  std::vector<std::string> Groups;
  std::string UserAgent;
  std::string IPAddress;
  std::string Architecture;
  std::string Source;
  std::string ParapetUUID;
  std::string DeviceFriendlyName;
  int64_t LastMDMDataSyncedAt = 0;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;

  // The first non-empty of DeviceID, SerialNumber, MACAddress, UDID.
  std::string GetDeviceID() const;
  // The JSON form in URL-safe base64 with padding.
  util::Result<std::string> EncodeClaimsString() const;
  // The reverse; on error the record may be partly filled.
  util::Error DecodeClaimsString(std::string_view claims);
};
NK_RECORD(DeviceInfo, DeviceID, MACAddress, UDID, SerialNumber, RegisteredStatus, CompromisedStatus,
          ComplianceStatus, OEMInfo, Model, Platform, Ownership, DeviceJSON, Name, Email, Groups,
          UserAgent, IPAddress, Architecture, Source, ParapetUUID, DeviceFriendlyName,
          LastMDMDataSyncedAt)

struct RequestInfo {
  std::string Protocol;
  std::string RequestType;
  std::vector<CRUDType> QueryCRUDTypes;
  std::vector<std::string> QueryResources;
  std::vector<NameVersionIDInfo> RequestRoles;
  Embedded<nk::common::DeviceInfo> DeviceInfo;
  friend bool operator==(const RequestInfo&, const RequestInfo&) = default;

  // The operations of the embedded DeviceInfo (an absent one reads as empty; decoding creates it).
  std::string GetDeviceID() const;
  util::Result<std::string> EncodeClaimsString() const;
  util::Error DecodeClaimsString(std::string_view claims);
};
NK_RECORD(RequestInfo, Protocol, RequestType, QueryCRUDTypes, QueryResources, RequestRoles,
          DeviceInfo)

struct AccessTrustScoreInfo {
  std::string App;
  int32_t AppTS = 0;
  int64_t AppTimestamp = 0;
  std::string Device;
  int32_t DeviceTS = 0;
  int64_t DeviceTimestamp = 0;
  std::string EndUser;
  int32_t EndUserTS = 0;
  int64_t EndUserTimestamp = 0;
  int32_t ExtTS = 0;
  std::string ExtSource;
  std::string ExtReason;
  std::string Level;
  friend bool operator==(const AccessTrustScoreInfo&, const AccessTrustScoreInfo&) = default;
};
NK_RECORD(AccessTrustScoreInfo, App, AppTS, AppTimestamp, Device, DeviceTS, DeviceTimestamp,
          EndUser, EndUserTS, EndUserTimestamp, ExtTS, ExtSource, ExtReason, Level)

// The body of an access event.
struct ServiceAccessInfo {
  std::string ConnectionID;
  SourceDestInfo SourceData;
  SourceDestInfo DestData;
  SNIInfo SNIData;
  std::vector<NameVersionIDInfo> Roles;
  NameVersionIDInfo Policy;
  AccessLevelType AccessLevel;
  Ref<UserDeviceInfo> UserDevice;
  RequestInfo RequestData;
  Embedded<nk::common::AccessTrustScoreInfo> AccessTrustScoreInfo;
  std::string AuthMessage;
  bool Enforced = false;
  friend bool operator==(const ServiceAccessInfo&, const ServiceAccessInfo&) = default;
};
NK_RECORD(ServiceAccessInfo, ConnectionID, SourceData, DestData, SNIData, Roles, Policy,
          AccessLevel, UserDevice, RequestData, AccessTrustScoreInfo, AuthMessage, Enforced)
constexpr std::string_view JsonTag(const ServiceAccessInfo*, std::string_view f) {
  return f == "UserDevice"             ? ",omitempty"
         : f == "AccessTrustScoreInfo" ? "AccessTrustScoreInfo,omitempty"
                                       : "";
}

// ---- The envelope ----------------------------------------------------------------------------

// Every record exchanged with the controller travels in one of these, in a list. MsgType names the
// one payload field that is set.
// The kinds of outbound message the agent's own code builds and looks at, kept beside the
// message's text (MsgType) so the sending path compares numbers. Other is any other text.
enum class MsgKind : uint8_t {
  Other,
  LinksInfo,
  LinkStatsInfo,
  ContainerEventsInfo,
  TLSInfo,
  CASignReqInfo,
  SecurityEventsInfo,
  NodekeepServiceHandlingInfo,
  DiscardLinks,
  ResyncRequest,
  ResyncDone,
  KeepAlive,
  HostInfo,
};
// MsgType's text of the kind; empty for Other.
std::string_view MsgKindText(MsgKind k);
// The kind a text names; Other for any text not listed.
MsgKind MsgKindOf(std::string_view text);

struct NodeKeepMessage {
  std::string MsgType;
  Embedded<nk::common::LinksInfo> LinksInfo;
  Embedded<nk::common::LinkStatsInfo> LinkStatsInfo;
  Embedded<nk::common::ContainerEventsInfo> ContainerEventsInfo;
  Embedded<nk::common::ProcessEventsInfo> ProcessEventsInfo;
  Embedded<nk::common::HostInfo> HostInfo;
  Embedded<nk::common::TLSInfo> TLSInfo;
  Embedded<nk::common::SecurityMessageInfo> SecurityMessageInfo;
  Embedded<nk::common::CASignInfo> CASignInfo;
  Embedded<nk::common::SecurityEventsInfo> SecurityEventsInfo;
  Embedded<nk::common::BootstrapNodekeepInfo> BootstrapNodekeepInfo;
  Embedded<nk::common::BootstrapParapetInfo> BootstrapParapetInfo;
  Embedded<nk::common::NodekeepDownInfo> NodekeepDownInfo;
  Embedded<nk::common::NodekeepServiceHandlingInfo> NodekeepServiceHandlingInfo;
  std::vector<std::string> DiscardLinks;
  std::vector<std::string> UndiscardLinksCIDs;
  std::vector<Ref<ContainerMDInfo>> ContainerMDs;
  std::vector<Ref<ServiceAddressInfo>> ServiceAddresses;
  // The kind MsgType names, when whoever built the message set it (not sent, not compared).
  struct KindTag {
    std::optional<MsgKind> kind;
    friend bool operator==(const KindTag&, const KindTag&) { return true; }
  } Kind;
  // The embedded link's LinkID as a number (when it is 16 lower-case hexadecimal digits), read by
  // whoever built the message from the record `of` (not sent, not compared): the batcher tells
  // duplicates apart without reaching into the shared record.
  struct LinkIDTag {
    const nk::common::LinksInfo* of = nullptr;
    uint64_t id = 0;
    friend bool operator==(const LinkIDTag&, const LinkIDTag&) { return true; }
  } LinkNumber;
  friend bool operator==(const NodeKeepMessage&, const NodeKeepMessage&) = default;

  // Updated of the embedded TLSInfo (an absent one is empty TLS details).
  bool Updated(const nk::common::TLSInfo* earlier) const;
  // Kind if set, else the kind MsgType names.
  MsgKind KindOf() const { return Kind.kind ? *Kind.kind : MsgKindOf(MsgType); }
};
NK_RECORD(NodeKeepMessage, MsgType, LinksInfo, LinkStatsInfo, ContainerEventsInfo,
          ProcessEventsInfo, HostInfo, TLSInfo, SecurityMessageInfo, CASignInfo, SecurityEventsInfo,
          BootstrapNodekeepInfo, BootstrapParapetInfo, NodekeepDownInfo,
          NodekeepServiceHandlingInfo, DiscardLinks, UndiscardLinksCIDs, ContainerMDs,
          ServiceAddresses)

// What travels on the controller connection: one list per value.
using NodeKeepMessages = std::vector<Ref<NodeKeepMessage>>;

}  // namespace nk::common
