// istio_adapter plays the mesh adapter in tests: it sends authorization queries with Go's
// encoding/gob over one TCP connection and prints the answers.
//
//	istio_adapter ADDR   reads one JSON Query per line from stdin, sends them all, then reads one
//	                     Response per query and prints each as a JSON line
//	istio_adapter seeds DIR   writes query streams to DIR as fuzz seeds
//	istio_adapter load ADDR CONNS SECONDS   asks over CONNS connections at once for SECONDS, each
//	                     connection sending one query and waiting for its answer, as the adapter
//	                     does for each request it checks; prints "answers N p50_us X p99_us Y"
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"net"
	"os"
	"sort"
	"strconv"
	"sync"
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

func load(addr string, conns int, seconds float64) {
	end := time.Now().Add(time.Duration(seconds * float64(time.Second)))
	lat := make([][]time.Duration, conns)
	var wg sync.WaitGroup
	for i := 0; i < conns; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			conn, err := net.DialTimeout("tcp", addr, 10*time.Second)
			if err != nil {
				fail("dial: %v", err)
			}
			defer conn.Close()
			enc := gob.NewEncoder(conn)
			dec := gob.NewDecoder(bufio.NewReader(conn))
			q := Query{fmt.Sprintf("[10 0 0 %d]", i+1), "productpage", "v1",
				[]string{"spiffe://c1/ns/default/sa/bookinfo"}, "", "reviews", "v2", "http", "GET",
				[]string{"/api/orders"}}
			for time.Now().Before(end) {
				t0 := time.Now()
				if err := enc.Encode(&q); err != nil {
					fail("encode: %v", err)
				}
				var r Response
				if err := dec.Decode(&r); err != nil {
					fail("decode: %v", err)
				}
				if !r.Authorized {
					fail("query refused")
				}
				lat[i] = append(lat[i], time.Since(t0))
			}
		}(i)
	}
	wg.Wait()
	var all []time.Duration
	for _, l := range lat {
		all = append(all, l...)
	}
	if len(all) == 0 {
		fail("no answers")
	}
	sort.Slice(all, func(a, b int) bool { return all[a] < all[b] })
	pct := func(p float64) float64 {
		return float64(all[int(p*float64(len(all)-1))]) / float64(time.Microsecond)
	}
	fmt.Printf("answers %d p50_us %.1f p99_us %.1f\n", len(all), pct(0.5), pct(0.99))
}

func main() {
	if len(os.Args) == 3 && os.Args[1] == "seeds" {
		seeds(os.Args[2])
		return
	}
	if len(os.Args) == 5 && os.Args[1] == "load" {
		conns, err1 := strconv.Atoi(os.Args[3])
		secs, err2 := strconv.ParseFloat(os.Args[4], 64)
		if err1 != nil || err2 != nil || conns < 1 {
			fail("usage: istio_adapter load ADDR CONNS SECONDS")
		}
		load(os.Args[2], conns, secs)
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
