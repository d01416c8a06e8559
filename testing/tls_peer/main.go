// A TLS peer for the proxy's tests, on Go's crypto/tls: a client that dials once, or a server that
// takes one connection and requires a client certificate issued by the CA.
//
//	tls_peer client -addr 127.0.0.1:P -ca ca.pem [-cert c.pem -key k.pem] [-servername N] [-tls13]
//	tls_peer server -ca ca.pem -cert c.pem -key k.pem
//
// The server prints "listening <addr>" first. Each side prints one result line, "ok ..." or
// "error: ...", and exits 0 or 1.
package main

import (
	"bufio"
	"crypto/tls"
	"crypto/x509"
	"flag"
	"fmt"
	"net"
	"os"
	"time"
)

var netDialer = net.Dialer{Timeout: 10 * time.Second}

func fail(err error) {
	fmt.Println("error:", err)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 2 {
		fail(fmt.Errorf("mode: client or server"))
	}
	mode := os.Args[1]
	fs := flag.NewFlagSet(mode, flag.ExitOnError)
	caFile := fs.String("ca", "", "CA certificates (PEM)")
	certFile := fs.String("cert", "", "own certificate chain (PEM)")
	keyFile := fs.String("key", "", "own private key (PEM)")
	addr := fs.String("addr", "127.0.0.1:0", "address to dial or listen on")
	name := fs.String("servername", "", "server name to ask for")
	tls13 := fs.Bool("tls13", false, "offer TLS 1.3 only")
	fs.Parse(os.Args[2:])

	pem, err := os.ReadFile(*caFile)
	if err != nil {
		fail(err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		fail(fmt.Errorf("no CA certificate in %s", *caFile))
	}
	cfg := &tls.Config{RootCAs: pool, ClientCAs: pool, ServerName: *name}
	if *certFile != "" {
		c, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			fail(err)
		}
		cfg.Certificates = []tls.Certificate{c}
	}
	if *tls13 {
		cfg.MinVersion = tls.VersionTLS13
	}

	switch mode {
	case "client":
		conn, err := tls.DialWithDialer(&netDialer, "tcp", *addr, cfg)
		if err != nil {
			fail(err)
		}
		defer conn.Close()
		conn.SetDeadline(time.Now().Add(10 * time.Second))
		line, err := bufio.NewReader(conn).ReadString('\n')
		if err != nil {
			fail(err)
		}
		st := conn.ConnectionState()
		fmt.Printf("ok version=%04x suite=%04x server=%s read=%q\n", st.Version, st.CipherSuite,
			st.PeerCertificates[0].Subject.CommonName, line)
	case "server":
		cfg.ClientAuth = tls.RequireAndVerifyClientCert
		ln, err := tls.Listen("tcp", *addr, cfg)
		if err != nil {
			fail(err)
		}
		fmt.Println("listening", ln.Addr())
		conn, err := ln.Accept()
		if err != nil {
			fail(err)
		}
		defer conn.Close()
		tc := conn.(*tls.Conn)
		tc.SetDeadline(time.Now().Add(10 * time.Second))
		if err := tc.Handshake(); err != nil {
			fail(err)
		}
		tc.Write([]byte("hello\n"))
		st := tc.ConnectionState()
		fmt.Printf("ok version=%04x suite=%04x client=%s\n", st.Version, st.CipherSuite,
			st.PeerCertificates[0].Subject.CommonName)
	default:
		fail(fmt.Errorf("unknown mode %s", mode))
	}
}
