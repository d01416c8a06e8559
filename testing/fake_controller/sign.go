// The signing controller (-sign): once TLS is up it sends its test CA as security message 7, and it
// answers every certificate request (a CASignReqInfo message) with a certificate for the request's
// key signed by that CA, as a controller does. Event: {"ev":"signed","id":...}.
package main

import (
	"crypto/rand"
	"crypto/x509"
	"encoding/json"
	"encoding/pem"
	"fmt"
	"math/big"
	"time"
)

const caCertMessage = 7

// caMessage is the security message carrying the CA certificate.
func (e *enroller) caMessage() []*NodeKeepMessage {
	body, err := json.Marshal(&CACertInfo{CACertPEM: string(e.caPEM), ClusterName: "test-cluster"})
	if err != nil {
		die("%v", err)
	}
	return []*NodeKeepMessage{{MsgType: "SecurityMessageInfo",
		SecurityMessageInfo: &SecurityMessageInfo{MsgType: caCertMessage, Message: body}}}
}

// signWorkload answers one certificate request: a certificate for both TLS sides, valid a day.
func (e *enroller) signWorkload(req *CASignInfo) (*NodeKeepMessage, error) {
	b, _ := pem.Decode([]byte(req.ReqPEM))
	if b == nil {
		return nil, fmt.Errorf("no PEM request")
	}
	csr, err := x509.ParseCertificateRequest(b.Bytes)
	if err == nil {
		err = csr.CheckSignature()
	}
	if err != nil {
		return nil, err
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()), Subject: csr.Subject,
		DNSNames: csr.DNSNames, IPAddresses: csr.IPAddresses, URIs: csr.URIs,
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour),
		KeyUsage:    x509.KeyUsageDigitalSignature | x509.KeyUsageKeyEncipherment,
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth, x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, e.ca.cert, csr.PublicKey, e.ca.key)
	if err != nil {
		return nil, err
	}
	certPEM := string(pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}))
	return &NodeKeepMessage{MsgType: "CASignInfo",
		CASignInfo: &CASignInfo{ID: req.ID, Profile: req.Profile, ReqPEM: req.ReqPEM, CertPEM: certPEM}}, nil
}
