package main

import (
	"encoding/json"
	"time"
)

// The controller's records, declared as the agent declares them (same names, order and kinds).

type NodeKeepMessage struct {
	MsgType string
	*LinksInfo
	*LinkStatsInfo
	*ContainerEventsInfo
	*ProcessEventsInfo
	*HostInfo
	*TLSInfo
	*SecurityMessageInfo
	*CASignInfo
	*SecurityEventsInfo
	*BootstrapNodekeepInfo
	*BootstrapParapetInfo
	*NodekeepDownInfo
	*NodekeepServiceHandlingInfo
	DiscardLinks       []string
	UndiscardLinksCIDs []string
	ContainerMDs       []*ContainerMDInfo
	ServiceAddresses   []*ServiceAddressInfo
}

type LinksInfo struct {
	LinkID      string
	SrcID       string
	SrcName     string
	SrcSvcName  string
	SrcIP       string
	DestID      string
	DestName    string
	DestSvcName string
	DestIP      string
	DestPort    uint
	L7Protocol  string
	Type        string
	InsertTime  time.Time
	Hostname    string
	Tgid        int32
	Ppid        int32
	TLSData     string
}

type LinkStatsInfo struct {
	LinkID            string
	QueryType         string
	QueryResource     string
	Tput              float64
	RTimeMean         float64
	RTime95           float64
	ErrorRate         float64
	TxRate            float64
	RxRate            float64
	ConnRate          float64
	DeltaTime         time.Duration
	StatsEndTime      int64
	DeviceID          string
	UserEmail         string
	AuthRequestRate   float64
	UnauthRequestRate float64
	RequestServiceID  string
}

type PortBindingInfo struct {
	HostIP   string
	HostPort string
}

type ContainerEventsInfo struct {
	ContainerID   string
	ContainerName string
	Action        string
	AppName       string
	Image         string
	Repo          string
	Tag           string
	Hostname      string
	HostIPs       []string
	Labels        map[string]string
	ContainerIPs  []string
	PortMap       map[string][]PortBindingInfo
	Timestamp     time.Time
	ClusterID     string
}

type ProcessEventsInfo struct {
	PID         uint
	ProcessName string
	Action      string
	Hostname    string
	HostIPs     []string
	Ports       []PortBindingInfo
}

type HostInfo struct {
	Hostname string
	IPs      []string
}

type TLSInfo struct {
	LinkID          string
	Version         string
	CipherSuite     string
	Subject         string
	DNSNames        []string
	Issuer          string
	NotBefore       time.Time
	NotAfter        time.Time
	ALPN            string
	ClientSubject   string
	ClientIssuer    string
	ClientNotBefore time.Time
	ClientNotAfter  time.Time
}

type L7ProtoType int

type KernelLinkDetails struct {
	Dir        string
	LinkID     uint64
	SrcIP      string
	SocketID   uint64
	SocketTS   int64
	CumBytesTX uint64
	CumBytesRX uint64
	RID        uint32
	Timestamp  int64
	L7Proto    L7ProtoType
	SrcPort    uint32
	Payload    []byte
}

type CASignInfo struct {
	ID                string
	Profile           string
	ReqPEM            string
	CertPEM           string
	UserPrincipalName string `json:",omitempty"`
}

type CACertInfo struct {
	CACertPEM   string
	ClusterName string
}

type BootstrapNodekeepInfo struct {
	*CASignInfo
	Nonce     string
	Timestamp time.Time
	Signature string
}

type BootstrapParapetInfo struct {
	*CACertInfo
	*CASignInfo
	ParapetCN string
	Nonce     string
	Timestamp time.Time
	Signature string
}

type NodekeepDownInfo struct {
	DetectTime          time.Time
	NoHeartbeatDuration time.Duration
	*HostInfo
}

type NodekeepServiceHandlingInfo struct {
	Hostname string
	Report   string
}

type ContainerMDInfo struct {
	ContainerID    string
	ContainerName  string
	ServiceID      string
	ServiceName    string
	ServiceIP      string
	ServiceVersion string
	AppName        string
	DNSNames       []string
}

type ServiceAddressInfo struct {
	ServiceName string
	ServiceID   string
	IPs         []string
	Ports       []string
}

type SecurityMessageType int

type SecurityMessageInfo struct {
	MsgType SecurityMessageType
	Message json.RawMessage
}

type SecurityTransactionInfo struct {
	TransactionID   string
	TransactionType string
}

type SecurityPoliciesInfo struct {
	PolicyID      string
	PolicyName    string
	PolicySpec    string
	Subject       string
	APIVersion    string
	CreatedAt     int64
	LastUpdatedAt int64
	Description   string
	ClusterID     string
	Enabled       string
	PolicyVersion int
}

type SecurityAttachPolicyInfo struct {
	PolicyID      string
	PolicyVersion int
	ServiceID     string
	AttachedBy    string
	AttachedAt    int64
	Enabled       string
}

type SecurityRoleInfo struct {
	RoleID        string
	RoleName      string
	RoleSpec      string
	CreatedBy     string
	CreatedAt     int64
	LastUpdatedBy string
	LastUpdatedAt int64
	Description   string
	RoleType      string
	RoleVersion   int
}

type SecurityRoleBindingInfo struct {
	RoleID      string
	RoleName    string
	RoleVersion int
	ClientID    string
	ServiceID   string
	BoundBy     string
	BoundAt     int64
	Enabled     string
}

type SecurityDeleteMessageInfo struct {
	DelType   SecurityMessageType
	PolicyID  string
	RoleID    string
	ClientID  string
	ServiceID string
	TrustID   string
	DeletedAt int64
}

type TrustScoreInfo struct {
	TrustType     string
	TrustID       string
	Score         int32
	LastUpdatedAt int64
	ExtSource     string
	Reason        string
	CreatedAt     int64
}

type RegisteredServiceInfo struct {
	ServiceID        string
	ServiceName      string
	ClusterName      string
	ServiceType      string
	ServiceDiscovery string
	ServiceVersion   int
	Description      string
	CreatedAt        int64
	CreatedBy        string
	LastUpdatedAt    int64
	LastUpdatedBy    string
	DeletedAt        int64
	DeletedBy        string
	External         string
	OIDCEnabled      string
	OIDCClientSpec   string
	ServiceSpec      string
}

type SecurityEventsInfo struct {
	Timestamp   int64
	EventType   string
	EventAction string
	ServiceID   string
	ServiceName string
	ClusterID   string
	ClusterName string
	EventJSON   string
}

type SourceDestInfo struct {
	ContainerID    string
	ContainerName  string
	ServiceID      string
	ServiceName    string
	ServiceVersion string
	IPAddr         string
	Hostname       string
}

type SNIInfo struct {
	NameRequested string
	NameMatched   string
}

type NameVersionIDInfo struct {
	Name    string
	Version int
	ID      string
}

type UserDeviceInfo struct {
	DeviceID     string
	SerialNumber string
	Email        []string
	Groups       []string
}

type DeviceInfo struct {
	DeviceID            string
	MACAddress          string
	UDID                string
	SerialNumber        string
	RegisteredStatus    bool
	CompromisedStatus   string
	ComplianceStatus    string
	OEMInfo             string
	Model               string
	Platform            string
	Ownership           string
	DeviceJSON          string
	Name                string
	Email               []string
	Groups              []string
	UserAgent           string
	IPAddress           string
	Architecture        string
	Source              string
	ParapetUUID         string
	DeviceFriendlyName  string
	LastMDMDataSyncedAt int64
}

type CRUDType string

type AccessLevelType string

type RequestInfo struct {
	Protocol       string
	RequestType    string
	QueryCRUDTypes []CRUDType
	QueryResources []string
	RequestRoles   []NameVersionIDInfo
	*DeviceInfo
}

type AccessTrustScoreInfo struct {
	App              string
	AppTS            int32
	AppTimestamp     int64
	Device           string
	DeviceTS         int32
	DeviceTimestamp  int64
	EndUser          string
	EndUserTS        int32
	EndUserTimestamp int64
	ExtTS            int32
	ExtSource        string
	ExtReason        string
	Level            string
}

type ServiceAccessInfo struct {
	ConnectionID          string
	SourceData            SourceDestInfo
	DestData              SourceDestInfo
	SNIData               SNIInfo
	Roles                 []NameVersionIDInfo
	Policy                NameVersionIDInfo
	AccessLevel           AccessLevelType
	UserDevice            *UserDeviceInfo `json:",omitempty"`
	RequestData           RequestInfo
	*AccessTrustScoreInfo `json:"AccessTrustScoreInfo,omitempty"`
	AuthMessage           string
	Enforced              bool
}
