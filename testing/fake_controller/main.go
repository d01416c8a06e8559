// fake_controller plays the controller for the agent's link tests: TLS (Go's crypto/tls) and the
// record stream (Go's encoding/gob), scripted per test, writing what it receives as JSON lines.
//
//	fake_controller certs DIR   writes a test CA (ca.crt) and server certificates signed by it:
//	                            good (CN sorvelctl), wrongcn, expired, and unknownca (another CA)
//	fake_controller serve -certs DIR [-cert good] [-mode normal] [-resync allow] [-sign]
//	                      [-listen 127.0.0.1:0]
//	                            prints "listening PORT", then one JSON line per event:
//	                              {"ev":"accept"} {"ev":"tls","err":""} {"ev":"recv","msgs":[...]}
//	                              {"ev":"closed","err":"..."}
//	                            commands on stdin: "send JSON-LIST" (to the current connection),
//	                            "close", "read" (start reading again in noread mode)
//	                            "security NAME" (a scripted list of security messages, security.go)
//	                            "all send ..." and "all security ..." (to every open connection,
//	                            for several agents on one controller)
//	fake_controller secseeds DIR (security.go)
//	fake_controller send -addr HOST:PORT -ca FILE -secs S
//	                            a Go sender: writes the benchmark batch over TLS for S seconds
//	                            and prints messages per second
//
// Modes: normal; enrol... (enrol.go); notls (accepts TCP, never answers); noread (answers the first ResyncRequest,
// then stops reading); junk, truncate, hugelen (after the handshake and the first value, sends
// bytes that are no record stream); flap (closes each connection after its first value); count
// (reports only the number of messages received so far, for the benchmark); sink (as count,
// but frames the stream without decoding it).
// -sign (sign.go): sends the test CA once TLS is up and signs every certificate request.
// Resync policies: allow; deny1 (the first request of the run is denied); never; none (the test
// answers with "send").
package main

import (
	"bufio"
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/gob"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"sync"
	"syscall"
	"time"
)

var (
	outMu sync.Mutex
	out   = json.NewEncoder(os.Stdout)
)

func emit(v map[string]interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	out.Encode(v)
}

func die(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "fake_controller: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 2 {
		die("usage: fake_controller certs DIR | serve ... | send ...")
	}
	switch os.Args[1] {
	case "certs":
		if len(os.Args) != 3 {
			die("usage: fake_controller certs DIR")
		}
		makeCerts(os.Args[2])
	case "serve":
		serve(os.Args[2:])
	case "send":
		goSender(os.Args[2:])
	case "secseeds":
		if len(os.Args) != 3 {
			die("usage: fake_controller secseeds DIR")
		}
		writeSecuritySeeds(os.Args[2])
	default:
		die("unknown command %q", os.Args[1])
	}
}

// ---- Certificates ----

func writePEM(path, kind string, der []byte) {
	if err := os.WriteFile(path, pem.EncodeToMemory(&pem.Block{Type: kind, Bytes: der}), 0600); err != nil {
		die("%v", err)
	}
}

type issuer struct {
	cert *x509.Certificate
	key  *ecdsa.PrivateKey
}

func newCA(name string) issuer {
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: name},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour),
		IsCA: true, BasicConstraintsValid: true, KeyUsage: x509.KeyUsageCertSign,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		die("%v", err)
	}
	cert, _ := x509.ParseCertificate(der)
	return issuer{cert, key}
}

func issue(dir, name, cn string, by issuer, notAfter time.Time) {
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()), Subject: pkix.Name{CommonName: cn}, DNSNames: []string{cn},
		NotBefore: time.Now().Add(-48 * time.Hour), NotAfter: notAfter,
		KeyUsage: x509.KeyUsageDigitalSignature, ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, by.cert, &key.PublicKey, by.key)
	if err != nil {
		die("%v", err)
	}
	writePEM(filepath.Join(dir, name+".crt"), "CERTIFICATE", der)
	kder, _ := x509.MarshalECPrivateKey(key)
	writePEM(filepath.Join(dir, name+".key"), "EC PRIVATE KEY", kder)
}

func makeCerts(dir string) {
	ca, other := newCA("Test Parapet CA"), newCA("Unknown CA")
	writePEM(filepath.Join(dir, "ca.crt"), "CERTIFICATE", ca.cert.Raw)
	caKey, _ := x509.MarshalECPrivateKey(ca.key)
	writePEM(filepath.Join(dir, "ca.key"), "EC PRIVATE KEY", caKey) // the enrolment modes sign with it
	later := time.Now().Add(24 * time.Hour)
	issue(dir, "good", "sorvelctl", ca, later)
	issue(dir, "wrongcn", "sorvelctx", ca, later)
	issue(dir, "expired", "sorvelctl", ca, time.Now().Add(-24*time.Hour))
	issue(dir, "unknownca", "sorvelctl", other, later)
	// An intermediate CA under the test CA, the two as bundles in both orders, and a server
	// certificate the intermediate signed (sent without its chain).
	inter := newCA("Test Parapet Intermediate CA")
	tmpl := *inter.cert
	der, err := x509.CreateCertificate(rand.Reader, &tmpl, ca.cert, &inter.key.PublicKey, ca.key)
	if err != nil {
		die("%v", err)
	}
	inter.cert, _ = x509.ParseCertificate(der)
	writePEM(filepath.Join(dir, "inter.crt"), "CERTIFICATE", inter.cert.Raw)
	interKey, _ := x509.MarshalECPrivateKey(inter.key)
	writePEM(filepath.Join(dir, "inter.key"), "EC PRIVATE KEY", interKey)
	interPEM := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: inter.cert.Raw})
	caPEM := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: ca.cert.Raw})
	for name, b := range map[string][]byte{"inter-root.crt": append(interPEM, caPEM...), "root-inter.crt": append(caPEM, interPEM...)} {
		if err := os.WriteFile(filepath.Join(dir, name), b, 0600); err != nil {
			die("%v", err)
		}
	}
	issue(dir, "goodinter", "sorvelctl", inter, later)
}

// ---- Serving ----

type server struct {
	mode, resync string
	mu           sync.Mutex
	cur          net.Conn
	enc          *gob.Encoder
	open         map[*gob.Encoder]bool // every connection past its handshake
	denied       bool
	received     int
	readAgain    chan bool
	enroller     *enroller
	signer       *enroller // -sign: the test CA that signs certificate requests
}

func serve(args []string) {
	fs := flag.NewFlagSet("serve", flag.ExitOnError)
	certs := fs.String("certs", "", "directory of fake_controller certs")
	which := fs.String("cert", "good", "server certificate")
	mode := fs.String("mode", "normal", "behaviour")
	resync := fs.String("resync", "allow", "answer to ResyncRequest")
	otk := fs.String("otk", "test-one-time-key", "one-time key of the enrolment modes")
	signing := fs.Bool("sign", false, "send the test CA and sign certificate requests")
	listen := fs.String("listen", "127.0.0.1:0", "address to listen on")
	fs.Parse(args)
	cert, err := tls.LoadX509KeyPair(filepath.Join(*certs, *which+".crt"), filepath.Join(*certs, *which+".key"))
	if err != nil {
		die("%v", err)
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		die("%v", err)
	}
	fmt.Printf("listening %d\n", ln.Addr().(*net.TCPAddr).Port)
	s := &server{mode: *mode, resync: *resync, readAgain: make(chan bool, 1), open: map[*gob.Encoder]bool{}}
	go s.commands()
	cfg := &tls.Config{Certificates: []tls.Certificate{cert}}
	if strings.HasPrefix(*mode, "enrol") {
		s.enroller = newEnroller(*mode, *otk, *certs, cert)
	}
	if *signing {
		s.signer = newEnroller(*mode, *otk, *certs, cert)
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			die("%v", err)
		}
		emit(map[string]interface{}{"ev": "accept"})
		go s.handle(c, cfg)
	}
}

func (s *server) commands() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 64<<20)
	for in.Scan() {
		line := in.Text()
		s.mu.Lock()
		c, encs := s.cur, []*gob.Encoder{s.enc}
		if strings.HasPrefix(line, "all ") {
			line, encs = line[4:], nil
			for e := range s.open {
				encs = append(encs, e)
			}
		}
		s.mu.Unlock()
		switch {
		case len(line) > 5 && line[:5] == "send ":
			v, err := fromPlain([]byte(line[5:]))
			if err != nil {
				die("send: %v", err)
			}
			s.sendTo(encs, v)
		case len(line) > 9 && line[:9] == "security ":
			v, err := securityValue(line[9:])
			if err != nil {
				die("security: %v", err)
			}
			s.sendTo(encs, v)
		case line == "close":
			if c != nil {
				c.Close()
			}
		case line == "read":
			s.readAgain <- true
		}
	}
	os.Exit(0) // the test has gone
}

// sendTo sends one value to each connection and reports one "sent" event (or "error" when there
// is no connection).
func (s *server) sendTo(encs []*gob.Encoder, v []*NodeKeepMessage) {
	var err error
	n := 0
	s.mu.Lock()
	for _, enc := range encs {
		if enc == nil {
			continue
		}
		n++
		if e := enc.Encode(v); e != nil {
			err = e
		}
	}
	s.mu.Unlock()
	if n == 0 {
		emit(map[string]interface{}{"ev": "error", "err": "no connection"})
		return
	}
	emit(map[string]interface{}{"ev": "sent", "err": errText(err), "n": n})
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

// send answers on one connection.
func (s *server) send(enc *gob.Encoder, v []*NodeKeepMessage) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	return enc.Encode(v)
}

func (s *server) handle(raw net.Conn, cfg *tls.Config) {
	if s.mode == "notls" {
		buf := make([]byte, 4096)
		for {
			if _, err := raw.Read(buf); err != nil {
				emit(map[string]interface{}{"ev": "closed", "err": err.Error()})
				return
			}
		}
	}
	if s.mode == "noread" {
		raw.(*net.TCPConn).SetReadBuffer(4096)
	}
	if s.enroller != nil {
		if !s.enroller.enrol(raw) {
			raw.Close()
			return
		}
		cfg = s.enroller.mtls
	}
	c := tls.Server(raw, cfg)
	defer c.Close()
	err := c.Handshake()
	emit(map[string]interface{}{"ev": "tls", "err": errText(err)})
	if err != nil {
		return
	}
	if peers := c.ConnectionState().PeerCertificates; len(peers) > 0 {
		emit(map[string]interface{}{"ev": "peer", "cn": peers[0].Subject.CommonName})
	}
	enc := gob.NewEncoder(c)
	s.mu.Lock()
	s.cur, s.enc = c, enc
	s.open[enc] = true
	s.mu.Unlock()
	defer func() {
		s.mu.Lock()
		delete(s.open, enc)
		s.mu.Unlock()
	}()
	if s.signer != nil {
		emit(map[string]interface{}{"ev": "sent ca", "err": errText(s.send(enc, s.signer.caMessage()))})
	}
	if s.mode == "sink" {
		// The answer to the resync request comes before the request: the agent keeps it.
		s.send(enc, []*NodeKeepMessage{{MsgType: "ResyncAllow"}})
		s.sink(bufio.NewReaderSize(c, 1<<20))
		return
	}
	dec := gob.NewDecoder(bufio.NewReader(c))
	for n := 0; ; n++ {
		var v []*NodeKeepMessage
		if err := dec.Decode(&v); err != nil {
			emit(map[string]interface{}{"ev": "closed", "err": err.Error()})
			return
		}
		if s.mode == "count" {
			s.mu.Lock()
			s.received += len(v)
			total := s.received
			s.mu.Unlock()
			emit(map[string]interface{}{"ev": "count", "n": total})
		} else {
			emit(map[string]interface{}{"ev": "recv", "msgs": toPlain(v)})
		}
		if n == 0 {
			switch s.mode {
			case "flap":
				emit(map[string]interface{}{"ev": "closed", "err": "flap"})
				return
			case "junk":
				c.Write([]byte("\x05\xff\x00junk and more junk that no decoder takes"))
			case "truncate":
				c.Write([]byte{0x40, 0x03, 0x01, 0x02})
				emit(map[string]interface{}{"ev": "closed", "err": "truncate"})
				return
			case "hugelen":
				c.Write([]byte{0xf8, 0x3f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})
			}
		}
		for _, m := range v {
			if m != nil && m.MsgType == "CASignReqInfo" && m.CASignInfo != nil && s.signer != nil {
				s.answerCSR(enc, m.CASignInfo)
			}
			if m == nil || m.MsgType != "ResyncRequest" {
				continue
			}
			reply := ""
			switch s.resync {
			case "allow":
				reply = "ResyncAllow"
			case "deny1":
				s.mu.Lock()
				reply = "ResyncAllow"
				if !s.denied {
					s.denied, reply = true, "ResyncDeny"
				}
				s.mu.Unlock()
			}
			if reply != "" {
				s.send(enc, []*NodeKeepMessage{{MsgType: reply}})
			}
			if s.mode == "noread" {
				emit(map[string]interface{}{"ev": "stopped reading"})
				<-s.readAgain
			}
		}
	}
}

// answerCSR signs a certificate request and sends the certificate back.
func (s *server) answerCSR(enc *gob.Encoder, req *CASignInfo) {
	reply, err := s.signer.signWorkload(req)
	if err == nil {
		err = s.send(enc, []*NodeKeepMessage{reply})
	}
	emit(map[string]interface{}{"ev": "signed", "id": req.ID, "err": errText(err)})
}

// sink frames the stream without decoding records: for each value (a list) it adds the list's
// length to the count, so that a benchmark measures its sender rather than this decoder.
func (s *server) sink(r *bufio.Reader) {
	var buf []byte
	for {
		n, err := readUint(r)
		if err == nil && n > 64<<20 {
			err = fmt.Errorf("message of %d bytes", n)
		}
		if err == nil {
			if uint64(cap(buf)) < n {
				buf = make([]byte, n)
			}
			buf = buf[:n]
			_, err = io.ReadFull(r, buf)
		}
		if err != nil {
			emit(map[string]interface{}{"ev": "closed", "err": err.Error()})
			return
		}
		b := bytes.NewReader(buf)
		id, _ := readUint(b)
		if id&1 == 1 { // a negative type number: a definition
			continue
		}
		zero, _ := readUint(b) // a list is no record: its value follows a 0 byte
		length, err := readUint(b)
		if zero != 0 || err != nil {
			continue
		}
		s.mu.Lock()
		s.received += int(length)
		total := s.received
		s.mu.Unlock()
		emit(map[string]interface{}{"ev": "count", "n": total})
	}
}

// readUint reads one unsigned integer in the stream's form.
func readUint(r io.ByteReader) (uint64, error) {
	c, err := r.ReadByte()
	if err != nil || c < 0x80 {
		return uint64(c), err
	}
	n := int(-int8(c))
	if n > 8 {
		return 0, fmt.Errorf("bad count byte %#x", c)
	}
	var v uint64
	for i := 0; i < n; i++ {
		b, err := r.ReadByte()
		if err != nil {
			return 0, err
		}
		v = v<<8 | uint64(b)
	}
	return v, nil
}

// ---- The Go sender of the benchmark ----
//
// send -mix links|mixed|batch: lists of 1,000 links only, of 1,000 links and 10 containers (one
// per 100 links), or the benchmark batch (one container per 10 links). With -samework it does
// per message what the agent's sender does beside the encoding: copies each record under a read
// lock (the agent's records are shared with its registry) and writes the per-container info line,
// formatted with %#v, to a log file in -logdir. Prints messages per second and CPU microseconds
// per message (user + system of the whole process, from after the handshake).

func mixBatch(mix string) [][]*NodeKeepMessage {
	batch := benchBatch()
	if mix == "batch" {
		return batch
	}
	var links, containers []*NodeKeepMessage
	for _, list := range batch {
		for _, m := range list {
			if m.LinksInfo != nil {
				links = append(links, m)
			} else {
				containers = append(containers, m)
			}
		}
	}
	var out []*NodeKeepMessage
	for i, l := range links {
		out = append(out, l)
		if mix == "mixed" && i%100 == 99 {
			out = append(out, containers[i/100])
		}
	}
	return [][]*NodeKeepMessage{out}
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Sec+ru.Stime.Sec) + float64(ru.Utime.Usec+ru.Stime.Usec)/1e6
}

func goSender(args []string) {
	fs := flag.NewFlagSet("send", flag.ExitOnError)
	addr := fs.String("addr", "", "controller address")
	caFile := fs.String("ca", "", "CA certificate")
	secs := fs.Float64("secs", 2, "seconds")
	mix := fs.String("mix", "batch", "links, mixed or batch")
	same := fs.Bool("samework", false, "copy records under a read lock and log each container")
	logDir := fs.String("logdir", os.TempDir(), "directory of the -samework log")
	fs.Parse(args)
	pemCA, err := os.ReadFile(*caFile)
	if err != nil {
		die("%v", err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pemCA)
	c, err := tls.Dial("tcp", *addr, &tls.Config{RootCAs: pool, ServerName: "sorvelctl"})
	if err != nil {
		die("%v", err)
	}
	defer c.Close()
	var logger *log.Logger
	if *same {
		f, err := os.CreateTemp(*logDir, "gosender-*.log")
		if err != nil {
			die("%v", err)
		}
		defer os.Remove(f.Name())
		defer f.Close()
		logger = log.New(f, "", log.LstdFlags|log.Lmicroseconds)
	}
	var mu sync.RWMutex
	enc := gob.NewEncoder(c)
	batch := mixBatch(*mix)
	n, start, cpu0 := 0, time.Now(), cpuSeconds()
	for time.Since(start).Seconds() < *secs {
		for _, v := range batch {
			if *same {
				out := make([]*NodeKeepMessage, 0, len(v))
				mu.RLock()
				for _, m := range v {
					cp := &NodeKeepMessage{MsgType: m.MsgType}
					if m.LinksInfo != nil {
						l := *m.LinksInfo
						cp.LinksInfo = &l
					}
					if m.ContainerEventsInfo != nil {
						e := *m.ContainerEventsInfo
						cp.ContainerEventsInfo = &e
					}
					out = append(out, cp)
				}
				mu.RUnlock()
				v = out
			}
			c.SetWriteDeadline(time.Now().Add(2 * time.Minute))
			if err := enc.Encode(v); err != nil {
				die("%v", err)
			}
			if *same {
				for _, m := range v {
					if m.ContainerEventsInfo != nil {
						logger.Printf("INFO sent container info to Parapet: %#v", *m.ContainerEventsInfo)
					}
				}
			}
			n += len(v)
		}
	}
	wall, cpu := time.Since(start).Seconds(), cpuSeconds()-cpu0
	fmt.Printf("%.0f %.3f\n", float64(n)/wall, cpu*1e6/float64(n))
}

// ---- Messages as JSON ----
//
// The records a message embeds are written under their own names ({"MsgType": "LinksInfo",
// "LinksInfo": {...}}) rather than flattened, so fields of the same name in two records stay apart.

func toPlain(v []*NodeKeepMessage) []map[string]interface{} {
	out := []map[string]interface{}{}
	for _, m := range v {
		if m == nil {
			out = append(out, nil)
			continue
		}
		rv := reflect.ValueOf(m).Elem()
		o := map[string]interface{}{}
		for i := 0; i < rv.NumField(); i++ {
			if f := rv.Field(i); !f.IsZero() {
				o[rv.Type().Field(i).Name] = f.Interface()
			}
		}
		out = append(out, o)
	}
	return out
}

func fromPlain(text []byte) ([]*NodeKeepMessage, error) {
	var plain []map[string]json.RawMessage
	if err := json.Unmarshal(text, &plain); err != nil {
		return nil, err
	}
	var v []*NodeKeepMessage
	for _, o := range plain {
		m := &NodeKeepMessage{}
		rv := reflect.ValueOf(m).Elem()
		for name, raw := range o {
			f := rv.FieldByName(name)
			if !f.IsValid() {
				return nil, fmt.Errorf("no field %s", name)
			}
			if err := json.Unmarshal(raw, f.Addr().Interface()); err != nil {
				return nil, fmt.Errorf("%s: %v", name, err)
			}
		}
		v = append(v, m)
	}
	return v, nil
}
