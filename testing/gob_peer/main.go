// gob_peer plays the controller's side of the record stream in tests: it writes and reads
// streams of []*NodeKeepMessage with Go's encoding/gob and prints JSON forms with encoding/json.
//
//	gob_peer gen [SET]   writes the values of a sample set to stdout
//	gob_peer check [SET] reads values from stdin and compares them field by field with the set
//	gob_peer json        prints "name<TAB>json" (or "name<TAB>error: text") for every JSON sample
//	gob_peer bench SECS  encodes and decodes the benchmark batch; prints messages per second as JSON
//	gob_peer seeds DIR   writes fuzz seeds to DIR: a stream per kind of message, and the sets
//
// SET is "samples" (the default) or "nonfinite" (floats that JSON has no number for).
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"io"
	"math"
	"os"
	"reflect"
	"strconv"
	"time"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: gob_peer gen|check|json|bench SECS")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "gen":
		w := bufio.NewWriter(os.Stdout)
		enc := gob.NewEncoder(w)
		for _, v := range sampleSet() {
			if err := enc.Encode(v); err != nil {
				fail("encode: %v", err)
			}
		}
		w.Flush()
	case "check":
		dec := gob.NewDecoder(bufio.NewReader(os.Stdin))
		var diffs []string
		want := sampleSet()
		for i := 0; ; i++ {
			var got []*NodeKeepMessage
			err := dec.Decode(&got)
			if err == io.EOF {
				if i != len(want) {
					diffs = append(diffs, fmt.Sprintf("got %d values, want %d", i, len(want)))
				}
				break
			}
			if err != nil {
				fail("decode value %d: %v", i, err)
			}
			if i >= len(want) {
				diffs = append(diffs, fmt.Sprintf("extra value %d", i))
				continue
			}
			diff(fmt.Sprintf("value%d", i), reflect.ValueOf(got), reflect.ValueOf(want[i]), &diffs)
		}
		for _, d := range diffs {
			fmt.Println(d)
		}
		if len(diffs) > 0 {
			os.Exit(1)
		}
	case "json":
		for _, s := range sampleJSON() {
			b, err := json.Marshal(s.v)
			if err != nil {
				fmt.Printf("%s\terror: %v\n", s.name, err)
				continue
			}
			fmt.Printf("%s\t%s\n", s.name, b)
		}
	case "seeds":
		if len(os.Args) < 3 {
			fail("seeds needs a directory")
		}
		writeSeeds(os.Args[2])
	case "bench":
		secs := 1.0
		if len(os.Args) > 2 {
			secs, _ = strconv.ParseFloat(os.Args[2], 64)
		}
		bench(secs)
	default:
		fail("unknown mode %q", os.Args[1])
	}
}

// writeSeeds writes each sample message as a stream of its own, named by its kind, and each
// sample set as one stream.
func writeSeeds(dir string) {
	write := func(name string, values ...[]*NodeKeepMessage) {
		var buf bytes.Buffer
		enc := gob.NewEncoder(&buf)
		for _, v := range values {
			if err := enc.Encode(v); err != nil {
				fail("%s: %v", name, err)
			}
		}
		if err := os.WriteFile(dir+"/"+name, buf.Bytes(), 0o644); err != nil {
			fail("%v", err)
		}
	}
	samples := sampleStreams()
	seen := map[string]int{}
	for _, v := range samples {
		for _, m := range v {
			name := m.MsgType
			if name == "" {
				name = "NoKind"
			}
			if seen[name]++; seen[name] > 1 {
				name = fmt.Sprintf("%s-%d", name, seen[name])
			}
			write(name, []*NodeKeepMessage{m})
		}
	}
	write("EmptyList", []*NodeKeepMessage{})
	write("samples", samples...)
	write("nonfinite", nonfiniteStreams()...)
}

func sampleSet() [][]*NodeKeepMessage {
	set := "samples"
	if len(os.Args) > 2 {
		set = os.Args[2]
	}
	switch set {
	case "samples":
		return sampleStreams()
	case "nonfinite":
		return nonfiniteStreams()
	}
	fail("unknown sample set %q", set)
	return nil
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "gob_peer: "+format+"\n", args...)
	os.Exit(1)
}

var timeType = reflect.TypeOf(time.Time{})

// diff compares field by field; a time must be the same instant in the same kind of zone
// (UTC itself or a fixed offset).
func diff(path string, got, want reflect.Value, out *[]string) {
	bad := func(format string, args ...interface{}) {
		*out = append(*out, path+": "+fmt.Sprintf(format, args...))
	}
	if got.Type() == timeType {
		g, w := got.Interface().(time.Time), want.Interface().(time.Time)
		_, go_ := g.Zone()
		_, wo := w.Zone()
		if !g.Equal(w) || go_ != wo || (g.Location() == time.UTC) != (w.Location() == time.UTC) {
			bad("time %v (utc %v), want %v (utc %v)", g, g.Location() == time.UTC, w, w.Location() == time.UTC)
		}
		return
	}
	switch got.Kind() {
	case reflect.Ptr:
		if got.IsNil() != want.IsNil() {
			bad("present %v, want %v", !got.IsNil(), !want.IsNil())
		} else if !got.IsNil() {
			diff(path, got.Elem(), want.Elem(), out)
		}
	case reflect.Struct:
		for i := 0; i < got.NumField(); i++ {
			diff(path+"."+got.Type().Field(i).Name, got.Field(i), want.Field(i), out)
		}
	case reflect.Slice:
		if got.Len() != want.Len() {
			bad("length %d, want %d", got.Len(), want.Len())
			return
		}
		for i := 0; i < got.Len(); i++ {
			diff(fmt.Sprintf("%s[%d]", path, i), got.Index(i), want.Index(i), out)
		}
	case reflect.Map:
		if got.IsNil() != want.IsNil() {
			bad("map present %v, want %v", !got.IsNil(), !want.IsNil())
			return
		}
		if got.Len() != want.Len() {
			bad("map size %d, want %d", got.Len(), want.Len())
			return
		}
		for _, k := range want.MapKeys() {
			g := got.MapIndex(k)
			if !g.IsValid() {
				bad("missing key %q", k)
				continue
			}
			diff(fmt.Sprintf("%s[%q]", path, k), g, want.MapIndex(k), out)
		}
	case reflect.Float64:
		if math.Float64bits(got.Float()) != math.Float64bits(want.Float()) {
			bad("%v, want %v", got.Float(), want.Float())
		}
	default:
		if got.Interface() != want.Interface() {
			bad("%#v, want %#v", got.Interface(), want.Interface())
		}
	}
}

func bench(secs float64) {
	batch := benchBatch()
	n := 0
	for _, v := range batch {
		n += len(v)
	}
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	for _, v := range batch { // definitions go out once, as on a connection
		if err := enc.Encode(v); err != nil {
			fail("%v", err)
		}
	}
	rounds, start := 0, time.Now()
	for time.Since(start).Seconds() < secs {
		buf.Reset()
		for _, v := range batch {
			if err := enc.Encode(v); err != nil {
				fail("%v", err)
			}
		}
		rounds++
	}
	encRate := float64(rounds*n) / time.Since(start).Seconds()

	// One stream holding the definitions and then the batch 50 times.
	buf.Reset()
	enc = gob.NewEncoder(&buf)
	const repeat = 50
	for r := 0; r < repeat; r++ {
		for _, v := range batch {
			if err := enc.Encode(v); err != nil {
				fail("%v", err)
			}
		}
	}
	stream := buf.Bytes()
	decoded, start := 0, time.Now()
	for time.Since(start).Seconds() < secs {
		dec := gob.NewDecoder(bytes.NewReader(stream))
		for {
			var v []*NodeKeepMessage
			if err := dec.Decode(&v); err == io.EOF {
				break
			} else if err != nil {
				fail("%v", err)
			}
			decoded += len(v)
		}
	}
	decRate := float64(decoded) / time.Since(start).Seconds()
	fmt.Printf("{\"encode\": %.0f, \"decode\": %.0f, \"bytes_per_batch\": %d}\n", encRate, decRate, len(stream)/repeat)
}
