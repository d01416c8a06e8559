// relay_load: the far ends and the load of the relay benchmark, and a Go relay beside ours.
//
//	relay_load sink ADDR                      accept; read and drop until EOF; close
//	relay_load echo ADDR                      accept; echo until EOF; close
//	relay_load stream TARGET MB               one connection; MB MiB out; MB/s once the sink closed
//	relay_load cps TARGET SECONDS CONC        CONC workers: connect, 100 bytes out, 100 back, close
//	relay_load rtt TARGET COUNT               one connection: COUNT 100-byte echoes; p50 and p99 in µs
//	relay_load relay LISTEN TARGET            Go relay: io.Copy both ways with half-close
//	relay_load idle TARGET N SECONDS          N connections, one 100-byte echo each, "open" once
//	                                          all are carried, held SECONDS, then closed
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strconv"
	"sync"
	"time"
)

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func serve(addr string, handle func(net.Conn)) {
	l, err := net.Listen("tcp4", addr)
	must(err)
	for {
		c, err := l.Accept()
		if err != nil {
			continue
		}
		go handle(c)
	}
}

func main() {
	switch os.Args[1] {
	case "sink":
		serve(os.Args[2], func(c net.Conn) {
			io.Copy(io.Discard, c)
			c.Close()
		})
	case "echo":
		serve(os.Args[2], func(c net.Conn) {
			io.Copy(c, c)
			c.Close()
		})
	case "relay":
		target := os.Args[3]
		serve(os.Args[2], func(c net.Conn) {
			b, err := net.Dial("tcp4", target)
			if err != nil {
				c.Close()
				return
			}
			done := make(chan struct{}, 2)
			pipe := func(dst, src *net.TCPConn) {
				io.Copy(dst, src) // splice(2) between TCP connections
				dst.CloseWrite()
				done <- struct{}{}
			}
			go pipe(b.(*net.TCPConn), c.(*net.TCPConn))
			go pipe(c.(*net.TCPConn), b.(*net.TCPConn))
			<-done
			<-done
			c.Close()
			b.Close()
		})
	case "stream":
		mb, _ := strconv.Atoi(os.Args[3])
		c, err := net.Dial("tcp4", os.Args[2])
		must(err)
		buf := make([]byte, 256<<10)
		start := time.Now()
		for sent := 0; sent < mb<<20; sent += len(buf) {
			_, err := c.Write(buf)
			must(err)
		}
		c.(*net.TCPConn).CloseWrite()
		io.Copy(io.Discard, c) // ends when the sink has read everything and closed
		secs := time.Since(start).Seconds()
		fmt.Printf("%.0f\n", float64(mb)*1.048576/secs)
	case "rtt":
		n, _ := strconv.Atoi(os.Args[3])
		c, err := net.Dial("tcp4", os.Args[2])
		must(err)
		msg := make([]byte, 100)
		back := make([]byte, 100)
		lat := make([]time.Duration, 0, n)
		for i := 0; i < n; i++ {
			t := time.Now()
			_, err := c.Write(msg)
			must(err)
			_, err = io.ReadFull(c, back)
			must(err)
			lat = append(lat, time.Since(t))
		}
		c.Close()
		sort.Slice(lat, func(i, j int) bool { return lat[i] < lat[j] })
		fmt.Printf("%.0f %.0f\n", float64(lat[n/2].Nanoseconds())/1000, float64(lat[n*99/100].Nanoseconds())/1000)
	case "idle":
		n, _ := strconv.Atoi(os.Args[3])
		secs, _ := strconv.Atoi(os.Args[4])
		conns := make([]net.Conn, 0, n)
		msg := make([]byte, 100)
		back := make([]byte, 100)
		for i := 0; i < n; i++ {
			c, err := net.Dial("tcp4", os.Args[2])
			must(err)
			_, err = c.Write(msg)
			must(err)
			_, err = io.ReadFull(c, back)
			must(err)
			conns = append(conns, c)
		}
		fmt.Println("open")
		time.Sleep(time.Duration(secs) * time.Second)
		for _, c := range conns {
			c.Close()
		}
	case "cps":
		secs, _ := strconv.Atoi(os.Args[3])
		conc, _ := strconv.Atoi(os.Args[4])
		target := os.Args[2]
		deadline := time.Now().Add(time.Duration(secs) * time.Second)
		var mu sync.Mutex
		var lat []time.Duration
		errs := 0
		var wg sync.WaitGroup
		for i := 0; i < conc; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				msg := make([]byte, 100)
				back := make([]byte, 100)
				var mine []time.Duration
				bad := 0
				for time.Now().Before(deadline) {
					t := time.Now()
					c, err := net.Dial("tcp4", target)
					if err != nil {
						bad++
						continue
					}
					_, err = c.Write(msg)
					if err == nil {
						_, err = io.ReadFull(c, back)
					}
					c.Close()
					if err != nil {
						bad++
						continue
					}
					mine = append(mine, time.Since(t))
				}
				mu.Lock()
				lat = append(lat, mine...)
				errs += bad
				mu.Unlock()
			}()
		}
		wg.Wait()
		sort.Slice(lat, func(i, j int) bool { return lat[i] < lat[j] })
		if len(lat) == 0 {
			fmt.Println("0 0 0 ", errs)
			return
		}
		p := func(q float64) float64 { return float64(lat[int(q*float64(len(lat)-1))].Microseconds()) }
		fmt.Printf("%.0f %.0f %.0f %d\n", float64(len(lat))/float64(secs), p(0.5), p(0.99), errs)
	}
}
