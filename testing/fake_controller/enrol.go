// Enrolment modes of the fake controller (-mode enrol...): before TLS, one frame each way on the
// plain connection (a 4-byte little-endian length, then one gob stream of []*NodeKeepMessage).
// An empty BootstrapNodekeepInfo goes straight to mutual TLS; a signed certificate request is
// checked with the one-time key (-otk), signed by the test CA and answered, then mutual TLS
// follows with the client certificate verified against that CA.
//
//	enrol           answers as a controller does
//	enrol-badhmac   the reply's signature is off by one bit
//	enrol-otherkey  the certificate is for a key of our own, not the request's
//	enrol-wrongca   the certificate is signed by a CA other than the one sent
//	enrol-replay    the first reply is sent again to every later request
//	enrol-bigframe  the reply's length is 1 MiB + 1
//	enrol-stall     half the reply, then silence
//	enrol-inter     an intermediate CA signs; the CA sent is the bundle intermediate, root
//	enrol-rootfirst an intermediate CA signs; the CA sent is the bundle root, intermediate
//	enrol-ahead     the certificate's NotBefore is two minutes ahead, and so is this clock
//	                in the mutual handshake (the agent's clock lags the controller's)
//
// The enrol-inter and enrol-rootfirst modes go with -cert goodinter.
//
// Events: {"ev":"enrol","kind":"empty"|"csr","sig":"ok"|"bad"} and {"ev":"peer","cn":...}.
package main

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/gob"
	"encoding/json"
	"encoding/pem"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"sync"
	"time"
)

const maxFrame = 1 << 20

type enroller struct {
	mode, otk string
	ca        issuer
	caPEM     []byte
	mtls      *tls.Config
	mu        sync.Mutex
	first     []byte // the first reply frame, for enrol-replay
}

func newEnroller(mode, otk, certs string, server tls.Certificate) *enroller {
	signer, bundle := "ca", "ca.crt"
	switch mode {
	case "enrol-inter":
		signer, bundle = "inter", "inter-root.crt"
	case "enrol-rootfirst":
		signer, bundle = "inter", "root-inter.crt"
	}
	caPEM, err := os.ReadFile(filepath.Join(certs, bundle))
	if err != nil {
		die("%v", err)
	}
	signerPEM, err := os.ReadFile(filepath.Join(certs, signer+".crt"))
	if err != nil {
		die("%v", err)
	}
	keyPEM, err := os.ReadFile(filepath.Join(certs, signer+".key"))
	if err != nil {
		die("%v", err)
	}
	cb, _ := pem.Decode(signerPEM)
	kb, _ := pem.Decode(keyPEM)
	if cb == nil || kb == nil {
		die("bad test CA")
	}
	cert, err := x509.ParseCertificate(cb.Bytes)
	if err != nil {
		die("%v", err)
	}
	key, err := x509.ParseECPrivateKey(kb.Bytes)
	if err != nil {
		die("%v", err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(caPEM)
	mtls := &tls.Config{Certificates: []tls.Certificate{server}, ClientAuth: tls.RequireAndVerifyClientCert, ClientCAs: pool}
	if mode == "enrol-ahead" {
		mtls.Time = func() time.Time { return time.Now().Add(3 * time.Minute) }
	}
	return &enroller{mode: mode, otk: otk, ca: issuer{cert, key}, caPEM: caPEM, mtls: mtls}
}

func sign(key, text, nonce string, ts time.Time) string {
	m := hmac.New(sha256.New, []byte(key))
	m.Write([]byte(text + nonce + ts.Format(time.RFC3339Nano)))
	return string(m.Sum(nil))
}

func letters(n int) string {
	const abc = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
	b := make([]byte, n)
	for i := range b {
		v, _ := rand.Int(rand.Reader, big.NewInt(int64(len(abc))))
		b[i] = abc[v.Int64()]
	}
	return string(b)
}

func readFrame(c net.Conn) ([]*NodeKeepMessage, error) {
	var h [4]byte
	if _, err := io.ReadFull(c, h[:]); err != nil {
		return nil, err
	}
	n := binary.LittleEndian.Uint32(h[:])
	if n > maxFrame {
		return nil, fmt.Errorf("frame of %d bytes", n)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(c, body); err != nil {
		return nil, err
	}
	var v []*NodeKeepMessage
	return v, gob.NewDecoder(bytes.NewReader(body)).Decode(&v)
}

func frame(v []*NodeKeepMessage) []byte {
	var body bytes.Buffer
	if err := gob.NewEncoder(&body).Encode(v); err != nil {
		die("%v", err)
	}
	out := binary.LittleEndian.AppendUint32(nil, uint32(body.Len()))
	return append(out, body.Bytes()...)
}

// issueFor signs the request's key (or, in enrol-otherkey, a key of our own) as a client.
func (e *enroller) issueFor(reqPEM string) (string, error) {
	b, _ := pem.Decode([]byte(reqPEM))
	if b == nil {
		return "", fmt.Errorf("no PEM request")
	}
	req, err := x509.ParseCertificateRequest(b.Bytes)
	if err == nil {
		err = req.CheckSignature()
	}
	if err != nil {
		return "", err
	}
	pub, by := req.PublicKey, e.ca
	if e.mode == "enrol-otherkey" {
		k, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
		pub = &k.PublicKey
	}
	if e.mode == "enrol-wrongca" {
		by = newCA("Test Parapet CA")
	}
	notBefore := time.Now().Add(-time.Hour)
	if e.mode == "enrol-ahead" {
		notBefore = time.Now().Add(2 * time.Minute)
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()), Subject: req.Subject,
		NotBefore: notBefore, NotAfter: time.Now().Add(24 * time.Hour),
		KeyUsage: x509.KeyUsageDigitalSignature, ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, by.cert, pub, by.key)
	if err != nil {
		return "", err
	}
	return string(pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})), nil
}

// hold keeps the connection open until the agent closes it.
func hold(c net.Conn) {
	io.Copy(io.Discard, c)
	emit(map[string]interface{}{"ev": "closed", "err": "held"})
}

// enrol runs the frames on the plain connection; true when mutual TLS is to follow.
func (e *enroller) enrol(c net.Conn) bool {
	v, err := readFrame(c)
	if err != nil || len(v) == 0 || v[0] == nil || v[0].BootstrapNodekeepInfo == nil {
		emit(map[string]interface{}{"ev": "closed", "err": fmt.Sprintf("no enrolment request: %v", err)})
		return false
	}
	req := v[0].BootstrapNodekeepInfo
	if req.CASignInfo == nil {
		emit(map[string]interface{}{"ev": "enrol", "kind": "empty"})
		return true
	}
	sig := "ok"
	if !hmac.Equal([]byte(sign(e.otk, req.ReqPEM, req.Nonce, req.Timestamp)), []byte(req.Signature)) {
		sig = "bad"
	}
	emit(map[string]interface{}{"ev": "enrol", "kind": "csr", "sig": sig, "id": req.ID, "nonce": req.Nonce})
	if sig == "bad" {
		return false
	}
	certPEM, err := e.issueFor(req.ReqPEM)
	if err != nil {
		emit(map[string]interface{}{"ev": "closed", "err": err.Error()})
		return false
	}
	reply := &BootstrapParapetInfo{
		CACertInfo: &CACertInfo{CACertPEM: string(e.caPEM), ClusterName: "test-cluster"},
		CASignInfo: &CASignInfo{ID: "-1", ReqPEM: req.ReqPEM, CertPEM: certPEM},
		ParapetCN:  "sorvelctl",
	}
	signed, err := json.Marshal(reply)
	if err != nil {
		die("%v", err)
	}
	reply.Nonce, reply.Timestamp = letters(16), time.Now()
	reply.Signature = sign(e.otk, string(signed), reply.Nonce, reply.Timestamp)
	if e.mode == "enrol-badhmac" {
		b := []byte(reply.Signature)
		b[0] ^= 1
		reply.Signature = string(b)
	}
	out := frame([]*NodeKeepMessage{{MsgType: "BootstrapParapetInfo", BootstrapParapetInfo: reply}})
	e.mu.Lock()
	if e.first == nil {
		e.first = out
	} else if e.mode == "enrol-replay" {
		out = e.first
	}
	e.mu.Unlock()
	switch e.mode {
	case "enrol-bigframe":
		c.Write(binary.LittleEndian.AppendUint32(nil, maxFrame+1))
		c.Write(out[4:])
		hold(c)
		return false
	case "enrol-stall":
		c.Write(out[:len(out)/2])
		hold(c)
		return false
	}
	if _, err := c.Write(out); err != nil {
		emit(map[string]interface{}{"ev": "closed", "err": err.Error()})
		return false
	}
	return true
}
