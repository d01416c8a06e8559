// istio_adapter plays the mesh adapter in tests: it sends authorization queries with Go's
// encoding/gob over one TCP connection and prints the answers.
//
//	istio_adapter ADDR   reads one JSON Query per line from stdin, sends them all, then reads one
//	                     Response per query and prints each as a JSON line
package main

import (
	"bufio"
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

func main() {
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
