// Security messages as the controller sends them: kind 7 records whose payloads are the JSON that
// encoding/json writes for the controller's own structs.
//
//	stdin command "security NAME" sends the named script to the current connection as one value
//	fake_controller secseeds DIR writes every message of every script as a fuzz seed: one byte of
//	                             message type, then the payload
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
)

const (
	policyType            SecurityMessageType = 1
	attachPolicyType      SecurityMessageType = 2
	roleType              SecurityMessageType = 3
	roleBindingType       SecurityMessageType = 4
	deleteType            SecurityMessageType = 5
	transactionType       SecurityMessageType = 6
	registeredServiceType SecurityMessageType = 10
	trustScoreType        SecurityMessageType = 12
)

type secMsg struct {
	t   SecurityMessageType
	rec interface{}
}

func marker(kind string) secMsg {
	return secMsg{transactionType, &SecurityTransactionInfo{TransactionID: "tx-1", TransactionType: kind}}
}

func policy(id string, version int) secMsg {
	return secMsg{policyType, &SecurityPoliciesInfo{
		PolicyID: id, PolicyName: "policy " + id, PolicyVersion: version, Enabled: "true",
		PolicySpec: `{"kind":"Policy","Metadata":{"name":"` + id + `"},"Spec":{"access":[{"roles":["ANY"]}]}}`,
		CreatedAt:  1700000000, LastUpdatedAt: 1700000001,
	}}
}

func attach(pid, sid, enabled string) secMsg {
	return secMsg{attachPolicyType, &SecurityAttachPolicyInfo{PolicyID: pid, ServiceID: sid, Enabled: enabled, PolicyVersion: 99}}
}

// The scripts the tests ask for.
func securityScripts() map[string][]secMsg {
	full := []secMsg{marker("BEGIN"),
		{roleType, &SecurityRoleInfo{RoleID: "r1", RoleName: "web", RoleVersion: 2, RoleSpec: `{"metadata":{"name":"web"}}`}},
		{roleBindingType, &SecurityRoleBindingInfo{RoleID: "r1", ClientID: "c1", Enabled: "TRUE"}},
	}
	for i := 0; i < 3; i++ {
		full = append(full, policy(fmt.Sprintf("p%d", i), i+1))
	}
	full = append(full,
		attach("p0", "s1", "TRUE"), attach("p1", "s1", "false"), attach("p0", "s2", "True"),
		secMsg{registeredServiceType, &RegisteredServiceInfo{ServiceID: "s1", ServiceName: "web",
			OIDCClientSpec: `{"client_secret":"do-not-log-me"}`}},
		secMsg{trustScoreType, &TrustScoreInfo{TrustType: "EndUser", TrustID: "u1", Score: 90, LastUpdatedAt: 5}},
		secMsg{trustScoreType, &TrustScoreInfo{TrustType: "Device", TrustID: "gone", Score: 40}},
		secMsg{deleteType, &SecurityDeleteMessageInfo{DelType: policyType, PolicyID: "p2"}},
		secMsg{deleteType, &SecurityDeleteMessageInfo{DelType: trustScoreType, TrustID: "gone"}},
		marker("END"))
	// A large transaction: 200 roles, 1,000 policies, 1,000 attachments (five per service) and 200
	// registered services.
	big := []secMsg{marker("BEGIN")}
	for i := 0; i < 200; i++ {
		big = append(big, secMsg{roleType, &SecurityRoleInfo{RoleID: fmt.Sprintf("r%d", i), RoleVersion: 1,
			RoleSpec: fmt.Sprintf(`{"metadata":{"name":"role-%d"}}`, i)}})
	}
	for i := 0; i < 1000; i++ {
		big = append(big, policy(fmt.Sprintf("p%d", i), 1))
	}
	for i := 0; i < 1000; i++ {
		big = append(big, attach(fmt.Sprintf("p%d", i), fmt.Sprintf("s%d", i%200), "TRUE"))
	}
	for i := 0; i < 200; i++ {
		big = append(big, secMsg{registeredServiceType, &RegisteredServiceInfo{ServiceID: fmt.Sprintf("s%d", i),
			ServiceName: fmt.Sprintf("svc-%d", i)}})
	}
	big = append(big, marker("END"))
	// One role and one registered service, then a new version of the service on its own.
	service := func(version int, port string) secMsg {
		return secMsg{registeredServiceType, &RegisteredServiceInfo{ServiceID: "s7", ServiceName: "web",
			ServiceVersion: version, OIDCClientSpec: `{"client_id":"web","client_secret":"do-not-log-me"}`,
			ServiceSpec: `{"metadata":{"name":"web","cluster":"c1"},"spec":{"attributes":{` +
				`"tls_sni":["web.shop.example"],"frontend_addresses":[{"cidr":"10.0.0.5","port":"` + port + `"}]},` +
				`"client_cidrs":[{"addresses":[{"cidr":"10.9.0.0/16","ports":"443"}]},{"addresses":[]}]}}`}}
	}
	webRole := secMsg{roleType, &SecurityRoleInfo{RoleID: "r7", RoleVersion: 1,
		RoleSpec: `{"metadata":{"name":"web-clients"},"spec":{"label_selector":[{"app":"web"}]}}`}}
	return map[string][]secMsg{
		"service":  {marker("BEGIN"), webRole, service(1, "443"), marker("END")},
		"service2": {service(2, "8443")},
		"big":      big,
		"full":     full,
		"pq":       {marker("BEGIN"), policy("P", 1), marker("BEGIN"), policy("Q", 1), marker("END")},
		"endonly":  {marker("END")},
		// A role, a policy for it and its enforcing attachment to service "sa".
		"access": {marker("BEGIN"),
			{roleType, &SecurityRoleInfo{RoleID: "r1", RoleName: "web", RoleVersion: 2, RoleSpec: `{"metadata":{"name":"web"}}`}},
			{roleBindingType, &SecurityRoleBindingInfo{RoleID: "r1", ClientID: "c1", Enabled: "TRUE"}},
			{policyType, &SecurityPoliciesInfo{PolicyID: "pa", PolicyName: "orders", PolicyVersion: 4, Enabled: "true",
				PolicySpec: `{"kind":"Policy","metadata":{"name":"orders"},"spec":{"access":[{"roles":["web"]}]}}`}},
			attach("pa", "sa", "TRUE"),
			marker("END")},
		"lowerbegin": {marker("begin"), policy("L", 1)},
		// Two agents: role "web" for containers labelled app=client, the registered service
		// "orders" at 10.89.0.2:80 and :81 (reached by clients from every host of the cluster;
		// nothing listens on 81) and a policy that lets "web" in, attached to the service's
		// containers enforcing, or permissive in "e2e-permissive" (a transaction is the whole
		// state: both carry all).
		"e2e":            ordersScript("TRUE", ordersPolicy),
		"e2e-permissive": ordersScript("false", ordersPolicy),
		// The same, enforcing, with a policy text that does not decode.
		"e2e-undecodable": ordersScript("TRUE", `{"kind":"Policy","spec":`),
	}
}

const ordersPolicy = `{"kind":"Policy","metadata":{"name":"orders"},"spec":{"access":[{"roles":["web"]}]}}`

func ordersScript(enforcing, policySpec string) []secMsg {
	return []secMsg{marker("BEGIN"),
		{roleType, &SecurityRoleInfo{RoleID: "r-web", RoleName: "web", RoleVersion: 1,
			RoleSpec: `{"metadata":{"name":"web"},"spec":{"label_selector":[{"app":"client"}]}}`}},
		{registeredServiceType, ordersService},
		{registeredServiceType, catalogService},
		{policyType, &SecurityPoliciesInfo{PolicyID: "p-orders", PolicyName: "orders", PolicyVersion: 1, Enabled: "true",
			PolicySpec: policySpec}},
		// The service IDs of the agent's containers of services "orders" and "catalog" in cluster
		// "test-cluster".
		attach("p-orders", "orders.test-cluster.qvn", enforcing),
		attach("p-orders", "catalog.test-cluster.qvn", enforcing),
		marker("END")}
}

// A second service, at 10.89.0.3:80, whose certificates are filed under a server name: the one
// every client side of the proxy asks for. Its container publishes port 80 on 10.88.0.2:8081 for
// its health checks, which is how B's agent finds it.
var catalogService = &RegisteredServiceInfo{ServiceID: "s-catalog", ServiceName: "catalog", ServiceVersion: 1,
	ServiceSpec: `{"metadata":{"name":"catalog","cluster":"test-cluster"},"spec":{"attributes":{` +
		`"tls_sni":["workload.sorvel.local"],"frontend_addresses":[{"cidr":"10.89.0.3","port":"80"}]},` +
		`"http_settings":{"http_health_check":{"enabled":true,"addresses":["10.88.0.2:8081"],` +
		`"method":"GET","path":"/cgi-bin/ip","user_agent":"catalog-probe","https":false}},` +
		`"client_cidrs":[{"addresses":[{"cidr":"10.89.0.3","ports":"80"}]}]}}`}

// Its container also publishes port 80 on host B's 10.88.0.2:8080, where the health checks of
// the service reach it: that binding is how B's agent finds the container serving the service.
// The probe asks for /cgi-bin/ip with the user agent "orders-probe".
var ordersService = &RegisteredServiceInfo{ServiceID: "s-orders", ServiceName: "orders", ServiceVersion: 1,
	ServiceSpec: `{"metadata":{"name":"orders","cluster":"test-cluster"},"spec":{"attributes":{` +
		`"frontend_addresses":[{"cidr":"10.89.0.2","port":"80"},{"cidr":"10.89.0.2","port":"81"}]},` +
		`"http_settings":{"http_health_check":{"enabled":true,"addresses":["10.88.0.2:8080"],` +
		`"method":"GET","path":"/cgi-bin/ip","user_agent":"orders-probe","https":false}},` +
		`"client_cidrs":[{"addresses":[{"cidr":"10.89.0.2","ports":"80"},{"cidr":"10.89.0.2","ports":"81"}]}]}}`}

func (m secMsg) encode() *NodeKeepMessage {
	payload, err := json.Marshal(m.rec)
	if err != nil {
		die("json: %v", err)
	}
	return &NodeKeepMessage{MsgType: "SecurityMessageInfo",
		SecurityMessageInfo: &SecurityMessageInfo{MsgType: m.t, Message: payload}}
}

// One role naming n service accounts "a0" to "a<n-1>", then a small role "after" that names
// one: "security accounts:N".
func accountsScript(n int) []secMsg {
	var b strings.Builder
	b.WriteString(`{"metadata":{"name":"r"},"spec":{"service_account":[`)
	for i := 0; i < n; i++ {
		if i > 0 {
			b.WriteByte(',')
		}
		fmt.Fprintf(&b, `"a%d"`, i)
	}
	b.WriteString(`]}}`)
	return []secMsg{
		{roleType, &SecurityRoleInfo{RoleID: "r-many", RoleName: "r", RoleVersion: 1, RoleSpec: b.String()}},
		{roleType, &SecurityRoleInfo{RoleID: "r-after", RoleName: "after", RoleVersion: 1,
			RoleSpec: `{"metadata":{"name":"after"},"spec":{"service_account":["sa-after"]}}`}},
	}
}

func securityValue(name string) ([]*NodeKeepMessage, error) {
	if strings.HasPrefix(name, "accounts:") {
		rest := strings.TrimPrefix(name, "accounts:")
		n, err := strconv.Atoi(rest)
		if err != nil || n < 0 {
			return nil, fmt.Errorf("bad account count %q", rest)
		}
		var v []*NodeKeepMessage
		for _, m := range accountsScript(n) {
			v = append(v, m.encode())
		}
		return v, nil
	}
	script, ok := securityScripts()[name]
	if !ok {
		return nil, fmt.Errorf("no security script %q", name)
	}
	var v []*NodeKeepMessage
	for _, m := range script {
		v = append(v, m.encode())
	}
	return v, nil
}

func writeSecuritySeeds(dir string) {
	if err := os.MkdirAll(dir, 0o755); err != nil {
		die("%v", err)
	}
	scripts := securityScripts()
	names := make([]string, 0, len(scripts))
	for n := range scripts {
		names = append(names, n)
	}
	sort.Strings(names)
	for _, n := range names {
		if n == "big" {
			continue
		}
		for i, m := range scripts[n] {
			enc := m.encode().SecurityMessageInfo
			data := append([]byte{byte(enc.MsgType)}, enc.Message...)
			if err := os.WriteFile(filepath.Join(dir, fmt.Sprintf("%s-%02d", n, i)), data, 0o644); err != nil {
				die("%v", err)
			}
		}
	}
}
