// istio_adapter plays the mesh adapter in tests: it sends authorization queries with Go's
// encoding/gob over one TCP connection and prints the answers.
//
//	istio_adapter ADDR   reads one JSON Query per line from stdin, sends them all, then reads one
//	                     Response per query and prints each as a JSON line
//	istio_adapter seeds DIR   writes query streams to DIR as fuzz seeds
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"net"
	"os"
	"time"
)

type Query struct {
	ClientSrcIP    string
	ClientName     string
	ClientVersion  string
	ClientIdentity []string
	ServerIdentity string
	ServiceName    string
	ServiceVersion string
	QueryProtocol  string
	QueryType      string
	QueryResources []string
}

type ErrorCode int

type Response struct {
	Authorized bool
	ErrorCode
}

func fail(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", a...)
	os.Exit(1)
}

func seeds(dir string) {
	full := Query{"[10 0 0 1]", "productpage", "v1", []string{"spiffe://c1/ns/default/sa/a", "b"},
		"spiffe://c1/ns/default/sa/reviews", "reviews", "v2", "http", "GET", []string{"/api", "/b"}}
	sets := map[string][]Query{
		"one":   {full},
		"two":   {full, {ServiceName: "ratings", QueryType: "POST"}},
		"empty": {{}},
		"lists": {{ClientIdentity: []string{"", "x"}, QueryResources: []string{"", "", "/c"}}},
	}
	for name, qs := range sets {
		var b bytes.Buffer
		enc := gob.NewEncoder(&b)
		for i := range qs {
			if err := enc.Encode(&qs[i]); err != nil {
				fail("encode: %v", err)
			}
		}
		if err := os.WriteFile(dir+"/"+name, b.Bytes(), 0o644); err != nil {
			fail("write: %v", err)
		}
	}
}

func main() {
	if len(os.Args) == 3 && os.Args[1] == "seeds" {
		seeds(os.Args[2])
		return
	}
	if len(os.Args) != 2 {
		fail("usage: istio_adapter ADDR")
	}
	var queries []Query
	sc := bufio.NewScanner(os.Stdin)
	for sc.Scan() {
		var q Query
		if err := json.Unmarshal(sc.Bytes(), &q); err != nil {
			fail("query %q: %v", sc.Text(), err)
		}
		queries = append(queries, q)
	}
	conn, err := net.DialTimeout("tcp", os.Args[1], 10*time.Second)
	if err != nil {
		fail("dial: %v", err)
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(20 * time.Second))
	enc := gob.NewEncoder(conn)
	dec := gob.NewDecoder(bufio.NewReader(conn))
	for i := range queries {
		if err := enc.Encode(&queries[i]); err != nil {
			fail("encode: %v", err)
		}
	}
	for range queries {
		var r Response
		if err := dec.Decode(&r); err != nil {
			fail("decode: %v", err)
		}
		b, _ := json.Marshal(r)
		fmt.Println(string(b))
	}
}
