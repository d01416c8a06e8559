package main

import (
	"encoding/json"
	"fmt"
	"math"
	"time"
)

// The sample values; tests/parapet/samples.h builds the same values on the agent's side.

var (
	tUTC   = time.Unix(1709634030, 123456789).UTC()
	tIndia = time.Unix(1709634030, 0).In(time.FixedZone("", 19800))
	tWest  = time.Unix(-1, 999999999).In(time.FixedZone("", -25200))
	tZero  = time.Unix(1700000000, 0).In(time.FixedZone("", 0))
)

const badUTF8 = "caf\xe9 \xff\xfe"

func sampleStreams() [][]*NodeKeepMessage {
	links := &LinksInfo{
		LinkID: "00000000deadbeef", SrcID: "src", SrcName: "/web", SrcSvcName: "web", SrcIP: "10.0.0.1",
		DestID: "dst", DestName: "/db", DestSvcName: "db", DestIP: "10.0.0.2", DestPort: 1<<64 - 1,
		L7Protocol: "HTTP", Type: "CONNECT", InsertTime: tUTC, Hostname: "node-1",
		Tgid: -2147483648, Ppid: 2147483647, TLSData: badUTF8,
	}
	stats := &LinkStatsInfo{
		LinkID: "00000000deadbeef", QueryType: "GET", QueryResource: "/x", Tput: 2.0, RTimeMean: 0.1,
		RTime95: -17.5, ErrorRate: 1e-300, TxRate: 1e300, RxRate: 65, ConnRate: -0.25,
		DeltaTime: 90 * time.Second, StatsEndTime: -9223372036854775808, DeviceID: "dev", UserEmail: "a@b",
		AuthRequestRate: 3, UnauthRequestRate: 4.5, RequestServiceID: "svc",
	}
	container := &ContainerEventsInfo{
		ContainerID: "c1", ContainerName: "/c1", Action: "START", AppName: "app", Image: "sha256:1",
		Repo: "repo", Tag: "latest", Hostname: "node-1", HostIPs: []string{"10.0.0.1", "192.168.1.1"},
		Labels:       map[string]string{"a": "1", "com.sorvelops.nodetype": "container", "": "", "k" + badUTF8: badUTF8},
		ContainerIPs: []string{"172.17.0.2"},
		PortMap: map[string][]PortBindingInfo{
			"80/tcp":  {{HostIP: "0.0.0.0", HostPort: "8080"}, {HostIP: "::", HostPort: "8080"}},
			"53/udp":  {{}},
			"443/tcp": nil,
		},
		Timestamp: tIndia, ClusterID: "cluster",
	}
	emptyMaps := &ContainerEventsInfo{ContainerID: "c2", Labels: map[string]string{}, PortMap: map[string][]PortBindingInfo{}}
	process := &ProcessEventsInfo{
		PID: 4294967296, ProcessName: "nginx", Action: "START", Hostname: "h", HostIPs: []string{"1.2.3.4"},
		Ports: []PortBindingInfo{{HostIP: "1.2.3.4", HostPort: "80"}, {}},
	}
	tls := &TLSInfo{
		LinkID: "1", Version: "TLS 1.3", CipherSuite: "TLS_AES_128_GCM_SHA256", Subject: "CN=a",
		DNSNames: []string{"a", "b"}, Issuer: "CN=ca", NotBefore: tUTC, NotAfter: tWest, ALPN: "h2",
		ClientSubject: "CN=c", ClientIssuer: "CN=ca2", ClientNotBefore: tZero,
	}
	return [][]*NodeKeepMessage{
		{{MsgType: "KeepAlive"}},
		{
			{MsgType: "LinksInfo", LinksInfo: links},
			{MsgType: "LinkStatsInfo", LinkStatsInfo: stats},
			{MsgType: "ContainerEventsInfo", ContainerEventsInfo: container},
			{MsgType: "ContainerEventsInfo", ContainerEventsInfo: emptyMaps},
			{MsgType: "ContainerEventsInfo", ContainerEventsInfo: &ContainerEventsInfo{ContainerID: "c3"}},
			{MsgType: "ProcessEventsInfo", ProcessEventsInfo: process},
			{MsgType: "HostInfo", HostInfo: &HostInfo{Hostname: "node-1", IPs: []string{"10.0.0.1"}}},
			{MsgType: "TLSInfo", TLSInfo: tls},
			{MsgType: "SecurityMessageInfo", SecurityMessageInfo: &SecurityMessageInfo{
				MsgType: 12, Message: json.RawMessage(`{"TrustType": "Device", "Score": -5}`)}},
			{MsgType: "SecurityMessageInfo", SecurityMessageInfo: &SecurityMessageInfo{MsgType: -1}},
			{MsgType: "CASignInfo", CASignInfo: &CASignInfo{ID: "7", Profile: "p", ReqPEM: "req", CertPEM: "cert", UserPrincipalName: "u@x"}},
			{MsgType: "SecurityEventsInfo", SecurityEventsInfo: &SecurityEventsInfo{
				Timestamp: 1709634030123456789, EventType: "access", EventAction: "authorized", ServiceID: "s",
				ServiceName: "n", ClusterID: "c", ClusterName: "cn", EventJSON: `{"a":"<b>"}`}},
			{MsgType: "BootstrapNodekeepInfo", BootstrapNodekeepInfo: &BootstrapNodekeepInfo{
				CASignInfo: &CASignInfo{ID: "-1", ReqPEM: "pem"}, Nonce: "abcdefghijklmnop", Timestamp: tIndia,
				Signature: "\x00\xff\x80sig\xc3"}},
			{MsgType: "BootstrapNodekeepInfo", BootstrapNodekeepInfo: &BootstrapNodekeepInfo{}},
			{MsgType: "BootstrapParapetInfo", BootstrapParapetInfo: &BootstrapParapetInfo{
				CACertInfo: &CACertInfo{CACertPEM: "ca", ClusterName: "cl"}, CASignInfo: &CASignInfo{CertPEM: "c"},
				ParapetCN: "parapet", Nonce: "n", Timestamp: tUTC, Signature: "s"}},
			{MsgType: "NodekeepDownInfo", NodekeepDownInfo: &NodekeepDownInfo{
				DetectTime: tWest, NoHeartbeatDuration: -time.Nanosecond, HostInfo: &HostInfo{}}},
			{MsgType: "NodekeepServiceHandlingInfo", NodekeepServiceHandlingInfo: &NodekeepServiceHandlingInfo{Hostname: "h", Report: "{}"}},
			{MsgType: "DiscardLinks", DiscardLinks: []string{"0000000000000001", ""}},
			{MsgType: "UndiscardLinksCIDs", UndiscardLinksCIDs: []string{"c1"}},
			{MsgType: "ContainerMDs", ContainerMDs: []*ContainerMDInfo{
				{ContainerID: "c1", ContainerName: "n", ServiceID: "s", ServiceName: "sn", ServiceIP: "1.1.1.1",
					ServiceVersion: "v1", AppName: "a", DNSNames: []string{"x.local"}},
				{},
			}},
			{MsgType: "ServiceAddresses", ServiceAddresses: []*ServiceAddressInfo{{ServiceName: "s", ServiceID: "i", IPs: []string{"1.1.1.1"}, Ports: []string{"80"}}}},
			{},
		},
		{},
	}
}

// Floats that JSON has no number for, beside the extremes it has; NaNs of two payloads.
func nonfiniteStreams() [][]*NodeKeepMessage {
	return [][]*NodeKeepMessage{{{MsgType: "LinkStatsInfo", LinkStatsInfo: &LinkStatsInfo{
		LinkID: "1", Tput: math.Inf(1), RTimeMean: math.Inf(-1), RTime95: math.NaN(),
		ErrorRate: math.Float64frombits(0xfff4000000000123), TxRate: math.MaxFloat64, RxRate: 5e-324,
		ConnRate: -math.MaxFloat64, AuthRequestRate: math.Inf(1),
	}}}}
}

type named struct {
	name string
	v    interface{}
}

// Records whose JSON forms are compared.
func sampleJSON() []named {
	streams := sampleStreams()
	var out []named
	for i, m := range streams[1] {
		out = append(out, named{fmt.Sprintf("message%d", i), m})
	}
	device := &DeviceInfo{
		DeviceID: "d1", MACAddress: "aa:bb", UDID: "u", SerialNumber: "sn", RegisteredStatus: true,
		CompromisedStatus: "no", Name: "n", Email: []string{"a@b"}, LastMDMDataSyncedAt: 1700000000,
		DeviceJSON: "{\"x\":1}\u2028<&>\t\x01" + badUTF8,
	}
	req := RequestInfo{Protocol: "HTTP", RequestType: "GET", QueryCRUDTypes: []CRUDType{"READ"},
		QueryResources: []string{"/a"}, RequestRoles: []NameVersionIDInfo{{Name: "r", Version: 2, ID: "i"}}, DeviceInfo: device}
	out = append(out,
		named{"device", device},
		named{"deviceEmpty", &DeviceInfo{}},
		named{"request", &req},
		named{"accessBare", &ServiceAccessInfo{ConnectionID: "c", AccessLevel: "connection", RequestData: RequestInfo{Protocol: "TCP"}}},
		named{"accessFull", &ServiceAccessInfo{
			ConnectionID: "c", SourceData: SourceDestInfo{ContainerID: "a", IPAddr: "1.1.1.1"}, DestData: SourceDestInfo{Hostname: "h"},
			SNIData: SNIInfo{NameRequested: "x", NameMatched: "y"}, Roles: []NameVersionIDInfo{{Name: "r"}},
			Policy: NameVersionIDInfo{Name: "p", Version: -3}, AccessLevel: "l7resource",
			UserDevice: &UserDeviceInfo{DeviceID: "d", Email: []string{"e"}}, RequestData: req,
			AccessTrustScoreInfo: &AccessTrustScoreInfo{App: "a", AppTS: -1, ExtTS: 2147483647, Level: "high"},
			AuthMessage: "ok", Enforced: true}},
		named{"policy", &SecurityPoliciesInfo{PolicyID: "p", PolicySpec: `{"rules":[]}`, CreatedAt: -1, PolicyVersion: 9223372036854775807}},
		named{"attach", &SecurityAttachPolicyInfo{PolicyID: "p", PolicyVersion: 1, Enabled: "true"}},
		named{"role", &SecurityRoleInfo{RoleID: "r", RoleVersion: 3}},
		named{"binding", &SecurityRoleBindingInfo{RoleID: "r", BoundAt: 5}},
		named{"delete", &SecurityDeleteMessageInfo{DelType: 12, TrustID: "t"}},
		named{"transaction", &SecurityTransactionInfo{TransactionID: "t", TransactionType: "BEGIN"}},
		named{"trust", &TrustScoreInfo{TrustType: "Device", Score: -2147483648}},
		named{"registered", &RegisteredServiceInfo{ServiceID: "s", ServiceVersion: 2, OIDCClientSpec: "{}"}},
		named{"kernel", &KernelLinkDetails{Dir: "in", LinkID: 1<<64 - 1, RID: 4294967295, L7Proto: 4, SrcPort: 443, Payload: []byte("GET / HTTP/1.1\r\n\x00\xff")}},
		named{"kernelEmpty", &KernelLinkDetails{}},
		named{"infinite", &LinkStatsInfo{RTimeMean: math.Inf(-1)}},
		named{"nan", &LinkStatsInfo{ErrorRate: math.Float64frombits(0xfff4000000000123)}},
		named{"floats", &LinkStatsInfo{Tput: 1e21, RTimeMean: 1e-7, RTime95: 100000, ErrorRate: 0.000001, TxRate: 123456789.125, RxRate: -1e-320, ConnRate: 5e-324}},
		named{"signedReply", &BootstrapParapetInfo{
			CACertInfo: &CACertInfo{CACertPEM: "-----BEGIN CERTIFICATE-----\nMII<&>\n", ClusterName: "c"},
			CASignInfo: &CASignInfo{ID: "-1", CertPEM: "cert"}, ParapetCN: "parapet"}},
		named{"signedReplyBare", &BootstrapParapetInfo{ParapetCN: "p"}},
		named{"casignUPN", &CASignInfo{ID: "1"}},
	)
	return out
}

// The benchmark batch: 1,000 links and 100 container events, every eleventh message a container.
func benchBatch() [][]*NodeKeepMessage {
	var all []*NodeKeepMessage
	for i := 0; i < 1100; i++ {
		if i%11 == 10 {
			c := i / 11
			all = append(all, &NodeKeepMessage{MsgType: "ContainerEventsInfo", ContainerEventsInfo: &ContainerEventsInfo{
				ContainerID:   fmt.Sprintf("%064x", c*7919),
				ContainerName: fmt.Sprintf("/k8s_app_web-%d_default_0", c), Action: "START", AppName: "web",
				Image: fmt.Sprintf("sha256:%064x", c), Repo: "registry.local/web", Tag: "1.2.3", Hostname: "node-12",
				HostIPs: []string{"10.1.0.12", "192.168.10.12"},
				Labels: map[string]string{
					"app": "web", "tier": "frontend", "version": "1.2.3", "io.kubernetes.pod.namespace": "default",
					"io.kubernetes.pod.name": fmt.Sprintf("web-%d", c), "io.kubernetes.container.name": "web",
					"com.sorvelops.nodetype": "container", "com.sorvelops.hosttag.zone": "eu-1",
				},
				ContainerIPs: []string{fmt.Sprintf("172.17.%d.%d", c/250, c%250+2)},
				PortMap: map[string][]PortBindingInfo{
					"80/tcp":  {{HostIP: "0.0.0.0", HostPort: fmt.Sprint(30000 + c)}},
					"443/tcp": {{HostIP: "0.0.0.0", HostPort: fmt.Sprint(31000 + c)}, {HostIP: "::", HostPort: fmt.Sprint(31000 + c)}},
				},
				Timestamp: time.Unix(1709634030+int64(c), 0).UTC(),
			}})
			continue
		}
		all = append(all, &NodeKeepMessage{MsgType: "LinksInfo", LinksInfo: &LinksInfo{
			LinkID: fmt.Sprintf("%016x", uint64(i)*0x9e3779b97f4a7c15), SrcID: fmt.Sprintf("%064x", i%100*7919),
			SrcName: fmt.Sprintf("/k8s_app_web-%d_default_0", i%100), SrcSvcName: "web",
			SrcIP: fmt.Sprintf("172.17.0.%d", i%250+2), DestID: fmt.Sprintf("%064x", i%37*104729),
			DestName: fmt.Sprintf("/k8s_db_pg-%d_default_0", i%37), DestSvcName: "postgres",
			DestIP: fmt.Sprintf("10.1.%d.%d", i%7, i%250+1), DestPort: 5432, L7Protocol: "UNKNOWN_L7_PROTO",
			Type: "CONNECT", InsertTime: time.Unix(1709634030+int64(i), int64(i)*1000).UTC(), Hostname: "node-12",
			Tgid: int32(1000 + i), Ppid: 1,
		}})
	}
	return [][]*NodeKeepMessage{all[:1000], all[1000:]}
}
