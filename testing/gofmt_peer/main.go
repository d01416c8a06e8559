// Prints Go's own formatting of a table of cases, one line per case: ID, a tab, the output with
// backslash, newline and tab escaped as \\, \n and \t. The C++ peer test formats the same cases
// and compares line by line.
//
//	gofmt_peer            the fmt.Sprintf, Duration.String and ParseDuration cases
//	gofmt_peer -nonprint  the code point ranges strconv.IsPrint rejects, "lo hi" in hex
package main

import (
	"errors"
	"flag"
	"fmt"
	"math"
	"os"
	"strconv"
	"strings"
	"time"
)

type Inner struct {
	Name string
	Port uint16
}

type Base struct {
	ID int64
}

type Record struct {
	Base
	Name   string
	Count  int
	Ratio  float64
	On     bool
	Tags   []string
	Labels map[string]string
	In     Inner
	Hash   uint64
	Err    error
	Wait   time.Duration
}

type Color int

const (
	Red Color = iota
	Green
)

func (c Color) String() string {
	switch c {
	case Red:
		return "Red"
	case Green:
		return "Green"
	}
	return "Color(" + strconv.Itoa(int(c)) + ")"
}

type Addr struct {
	IP   string
	Port int
}

func (a Addr) String() string { return a.IP + ":" + strconv.Itoa(a.Port) }

func record() Record {
	return Record{
		Base:   Base{ID: 7},
		Name:   "web \"1\"",
		Count:  -3,
		Ratio:  0.25,
		On:     true,
		Tags:   []string{"a", "b c"},
		Labels: map[string]string{"zone": "x", "app": "y"},
		In:     Inner{Name: "db", Port: 5432},
		Hash:   0xdeadbeef,
		Wait:   90 * time.Second,
	}
}

type fcase struct {
	id     string
	format string
	args   []any
}

func fmtCases() []fcase {
	rec := record()
	recErr := record()
	recErr.Err = errors.New("boom")
	var nilRec *Record
	return []fcase{
		{"int_d", "%d|%v|%d|%d", []any{42, -42, int8(-128), uint8(255)}},
		{"int_width", "[%5d][%-5d][%05d][%-05d][%05d]", []any{42, 42, 42, 42, -42}},
		{"int_sign", "%+d %+d % d % d|% 05d|%+05d", []any{5, -5, 5, -5, 5, 5}},
		{"int_bases", "%x %X %#x %#X %o %#o %O %b %#b", []any{255, 255, 255, 255, 8, 8, 8, 5, 5}},
		{"int_neg_hex", "%x %X %o %b", []any{-255, int16(-255), int32(-8), int64(-5)}},
		{"int_016x", "%016x|%016x|%x|%#016x", []any{uint64(0xdeadbeef), uint64(0), uint64(0xdeadbeef), uint64(255)}},
		{"int_limits", "%d %d %d %x", []any{uint64(math.MaxUint64), int64(math.MinInt64), int64(math.MaxInt64), uint64(math.MaxUint64)}},
		{"int_prec", "[%.3d][%6.3d][%.0d][%5.0d][%08.3d][%.3x]", []any{7, 7, 0, 0, 7, 10}},
		{"int_char", "%c|%c|%c|%5c|%-3c|", []any{65, 0x4e16, 0x1F600, 'x', 'y'}},
		{"int_quote", "%q %+q %#q %q %q %q", []any{'x', 0x263A, 0x263A, '\'', 0x7f, 0x110000}},
		{"int_unicode", "%U %#U %U %#U %#U", []any{0x1F600, 0x1F600, 0x41, 'x', 0x7}},
		{"int_bad_verb", "%s|%t|%.2s|%5z", []any{5, uint16(7), 42, 3}},
		{"float_v", "%v %v %v %v %v %v %v %v %v", []any{1.5, 1e21, 3.14, 1e6, 123456.0, 1234567.0, 1e-5, 0.0001, 100.0}},
		{"float_v_more", "%v %v %v %v %v", []any{func() float64 { a := 0.1; return a + 0.2 }(), 1.0 / 3, -2.5, math.MaxFloat64, math.SmallestNonzeroFloat64}},
		{"float_f", "%f %.2f %8.3f|%-8.2f|%+.1f %08.3f %.0f", []any{3.14159, 2.675, 3.14159, 1.5, 2.25, -3.5, 2.5}},
		{"float_e", "%e %.3e %E %e %.0e", []any{123456.789, 0.000123456, 1e-10, 0.0, 5e300}},
		{"float_g", "%g %.3g %g %G %.3g %g %.10g %g", []any{1e-7, 1234.5678, 1e21, 1e-7, 1.0, 100000.0, 1.0 / 3, 0.0}},
		{"float_round", "%.1f %.1f %.0f %.0f %.2f %.3f", []any{0.25, 0.35, 0.5, 1.5, 1.005, 2.0005}},
		{"float_special", "%v %v %v %f %5.1f|%05v|%+v|% v|%-6v|", []any{math.Inf(1), math.Inf(-1), math.NaN(), math.Inf(1), math.NaN(), math.Inf(-1), math.NaN(), math.Inf(1), math.NaN()}},
		{"float_zero", "%v %v %f %+v %05.1f % .2f", []any{0.0, math.Copysign(0, -1), math.Copysign(0, -1), 0.0, -1.25, 1.5}},
		{"float32", "%v %v %v %f %g", []any{float32(0.1), float32(16777216), float32(3.4e38), float32(0.1), float32(1e-7)}},
		{"float_b", "%b %b", []any{1.0, float32(1.0)}},
		{"float_x", "%x %X %.2x %x %x %x %.0x %8.1x|%-8x|%x", []any{1.5, -1.5, 3.14159, 0.0, 5e-324, float32(1.5), 1.5, 2.96875, 1.0, math.Inf(1)}},
		{"float_big_f", "%f|%.3f", []any{1e20, 1e-20}},
		{"float_bad_verb", "%d|%s|%t", []any{1.5, 2.0, 1e21}},
		{"bool", "%t %v %5t|%-6v|%d %s", []any{true, false, true, false, true, false}},
		{"str_basic", "%s|%v|%10s|%-10s|%.2s|%5.1s|%.0s|%05s", []any{"abc", "abc", "abc", "abc", "abc", "abc", "abc", "ab"}},
		{"str_unicode", "%5s|%-5s|%.2s|%.1s|%3q", []any{"é☺", "é☺", "é☺x", "\xffab", "é"}},
		{"str_q", "%q", []any{"a\"b\\c\n\t\r\x00\x07\x1b\x7f"}},
		{"str_q_unicode", "%q %q %q %q %q", []any{"héllo ☺", "\xff\xfe", "\u00a0\u2028\u00ad", "\U0001F600\U000E0001", "\uFFFD\ufeff"}},
		{"str_q_plus", "%+q %+q", []any{"héllo ☺\U0001F600", "\xffa"}},
		{"str_q_sharp", "%#q %#q %#q %#q %#+q", []any{"abc", "a`b", "tab\there", "nl\n", "é"}},
		{"str_q_width", "[%10q][%-10q][%.2q]", []any{"ab", "ab", "abcdef"}},
		{"str_x", "%x %X % x %#x % #X %.1x|%6x|%-6x|%x|%4x|", []any{"hi!", "hi!", "hi!", "hi!", "hi!", "hi!", "ab", "ab", "", ""}},
		{"str_bad_verb", "%d|%t|%5d", []any{"x", "y", "z"}},
		{"str_empty", "[%s][%q][%v][%5s]", []any{"", "", "", ""}},
		{"bytes", "%s|%v|%x|%X|%q|%d|%#v|% x|%#x", []any{[]byte("hi"), []byte("hi"), []byte("hi"), []byte("hi"), []byte("hi"), []byte("hi"), []byte("hi"), []byte{1, 0xab, 0xff}, []byte{1, 0xab}}},
		{"bytes_empty", "[%x][%v][%s][%#v][%q]", []any{[]byte{}, []byte{}, []byte{}, []byte{}, []byte{}}},
		{"bytes_other", "%o|%3d|%c", []any{[]byte{8, 9}, []byte{1, 2}, []byte("ab")}},
		{"byte_array", "%v|%x|%s|%#v|%T", []any{[3]byte{1, 2, 3}, [3]byte{1, 2, 3}, [2]byte{'o', 'k'}, [2]byte{1, 2}, [2]byte{}}},
		{"list_int", "%v|%d|%x|%#v|%3d|%T", []any{[]int{1, 2, 255}, []int{1, 2, 255}, []int{1, 2, 255}, []int{1, 2, 255}, []int{1, 2}, []int{}}},
		{"list_str", "%v|%q|%#v|%s|%x|%d", []any{[]string{"a", "b c"}, []string{"a", "b c"}, []string{"a", "b c"}, []string{"a", "b c"}, []string{"a", "hi"}, []string{"a"}}},
		{"list_nested", "%v|%+v|%#v", []any{[][]int{{1, 2}, {3}, {}}, [][]string{{"x"}}, [][]int{{1}, {}}}},
		{"list_empty", "%v|%#v|%d|%s", []any{[]string{}, []string{}, []int{}, []string{}}},
		{"list_structs", "%v|%+v|%#v", []any{[]Inner{{"a", 1}, {"b", 2}}, []Inner{{"a", 1}}, []Inner{{"a", 1}}}},
		{"list_array", "%v|%#v|%T", []any{[3]int{1, 2, 3}, [2]string{"a", "b"}, [2]string{}}},
		{"list_float", "%v|%.1f|%#v", []any{[]float64{1.5, 1e21, 0.1}, []float64{1.25, 2}, []float64{1, 0.5}}},
		{"list_bool", "%v|%t|%d", []any{[]bool{true, false}, []bool{true}, []bool{false}}},
		{"map_str", "%v|%#v|%q|%+v", []any{map[string]string{"b": "2", "a": "1", "c": "3"}, map[string]string{"b": "2", "a": "1"}, map[string]string{"k": "v"}, map[string]string{"k": "v"}}},
		{"map_int", "%v|%x|%#v", []any{map[int]string{3: "c", 1: "a", -2: "b", 10: "d"}, map[int]int{255: 16, 1: 2}, map[uint64]bool{2: true, 1: false}}},
		{"map_nested", "%v|%#v", []any{map[string][]int{"y": {2}, "x": {1, 3}}, map[string]map[string]int{"o": {"b": 2, "a": 1}}}},
		{"map_empty", "%v|%#v", []any{map[string]int{}, map[string]int{}}},
		{"map_struct", "%v|%+v|%#v", []any{map[string]Inner{"k": {"n", 1}}, map[string]Inner{"k": {"n", 1}}, map[string]Inner{"k": {"n", 1}}}},
		{"map_stringer", "%v|%d", []any{map[Color]int{Green: 2, Red: 1}, map[Color]int{Green: 2, Red: 1}}},
		{"rec_v", "%v", []any{rec}},
		{"rec_plus", "%+v", []any{rec}},
		{"rec_sharp", "%#v", []any{rec}},
		{"rec_err", "%v|%+v", []any{recErr, recErr}},
		{"rec_ptr", "%v|%+v|%d", []any{&rec, &rec, &Inner{"a", 1}}},
		{"rec_nil_ptr", "%v|%+v|%#v|%s|%d", []any{nilRec, nilRec, nilRec, nilRec, nilRec}},
		{"rec_verbs", "%d|%x|%s|%q|%5v|%-4v|", []any{Inner{"a", 1}, Inner{"hi", 255}, Inner{"a", 1}, Inner{"a", 1}, Inner{"a", 1}, Inner{"a", 1}}},
		{"rec_embedded", "%v|%+v|%#v", []any{Base{ID: 3}, struct{ Base }{Base{4}}, Base{5}}},
		{"rec_type", "%T|%T|%T|%10T|", []any{rec, Inner{}, &rec, Base{}}},
		{"stringer_enum", "%v %s %q %x %d %X|%5v|%#v|%T", []any{Green, Green, Green, Green, Green, Red, Red, Green, Red}},
		{"stringer_enum_unknown", "%v %d", []any{Color(7), Color(7)}},
		{"stringer_struct", "%v|%+v|%s|%#v|%q|%T", []any{Addr{"10.0.0.1", 80}, Addr{"10.0.0.1", 80}, Addr{"h", 1}, Addr{"h", 1}, Addr{"h", 1}, Addr{}}},
		{"stringer_in_list", "%v|%v|%d", []any{[]Color{Red, Green}, []Addr{{"a", 1}, {"b", 2}}, []Color{Green}}},
		{"stringer_ptr", "%v|%s", []any{&Addr{"p", 9}, (*Addr)(nil)}},
		{"error", "%v|%s|%q|%x|%10v|%-6s|", []any{errors.New("boom"), errors.New("boom"), errors.New("boom"), errors.New("hi"), errors.New("boom"), errors.New("x")}},
		{"error_nil", "%v|%s|%d|%T|%5v|", []any{error(nil), error(nil), error(nil), error(nil), error(nil)}},
		{"error_type", "%T|%#v", []any{errors.New("x"), errors.New("x")}},
		{"error_in_list", "%v|%#v", []any{[]error{errors.New("a"), nil}, []error{nil}}},
		{"duration", "%v|%s|%d|%q|%x|%8v|%-8v|%T|%#v", []any{90 * time.Second, 1500 * time.Nanosecond, time.Millisecond, 16 * time.Hour, time.Second, time.Second, time.Second, time.Second, time.Second}},
		{"duration_list", "%v|%v", []any{[]time.Duration{1500, -90 * time.Second, 0}, map[string]time.Duration{"b": time.Minute, "a": 2 * time.Millisecond}}},
		{"missing", "%d %d|%s", []any{1}},
		{"missing_none", "%v %d %#v", nil},
		{"extra", "%d", []any{1, 2, "x", nil, 1.5}},
		{"extra_only", "abc", []any{true, []int{1}}},
		{"percent", "100%% %5% %-5% %.2%|%", []any{}},
		{"noverb", "abc%", nil},
		{"noverb_flags", "x%-5", nil},
		{"index", "%[2]d %[1]d %d %[1]q|%[3]v", []any{1, 2, "s"}},
		{"index_bad", "%[3]d|%[0]d|%[x]d|%[1", []any{1, 2}},
		{"index_extra", "%[1]d", []any{1, 2}},
		{"star", "[%*d][%-*d][%.*f][%*.*f][%*d]", []any{5, 42, 3, 7, 2, 3.14159, 8, 3, 2.5, -4, 1}},
		{"star_bad", "[%*d][%.*d]", []any{"x", 5, 1.5, 7}},
		{"star_huge", "[%*d]", []any{10000000, 5}},
		{"verb_unicode", "%☺|%!", []any{1, 2}},
		{"verb_upper_bad", "%Z|%S|%V", []any{1, "x", true}},
		{"width_huge", "%99999999999999999999d|", []any{1}},
		{"types", "%T %T %T %T %T %T %T %T %T %T", []any{1, int64(1), uint64(1), "s", []string{}, map[string]string{}, true, 1.5, float32(1), uint8(1)}},
		{"types_more", "%T %T %T %T", []any{int8(1), int16(1), uint16(1), uint32(1)}},
		{"types_nested", "%T %T %T", []any{map[string][]int{}, [][]string{}, []*Inner{}}},
	}
}

var durations = []int64{
	0, 1, 999, 1000, 1500, 999999, 1000000, 1500000, 999999999, 1000000000, 1500000000,
	59999999999, 60000000000, 90000000000, 3600000000000, 57600000000000, 3723004005006,
	-1, -1500, -90000000000, -57600000000000, math.MaxInt64, math.MinInt64, 100 * 3600e9,
}

var parses = []string{
	"0", "+0", "-0", "5s", "30s", "1478s", "-5s", "+5s", "-0.5h", "1.5h", "0.1s", ".5s", "5.s",
	"1h30m", "1h2m3s4ms5us6ns", "1µs", "1μs", "1us", "100ns", "39h9m14.425s", "52763797000ns",
	"0.3333333333333333333h", "9007199254740993ns", "9223372036854775807ns", "9223372036854775808ns",
	"-9223372036854775808ns", "-9223372036854775809ns", "9223372036854775.807us",
	"9223372036854ms775us807ns", "2562047h47m16.854775807s", "2562047h47m16.854775808s",
	"-2562047h47m16.854775808s", "3000000h", "0.9223372036854775808s", "1.00000000000000000000001s",
	"", "-", "+", "x", "3", "1.5", "1x", "1xs", "s", ".s", "-.s", "1h-5m", "1 s", " 1s", "1s ",
	"1e3s", "1..5s", "1.5.5s", "1h\xffm", "5Ξ", "5 µs", "1µ", "é1s", "\x00", "1s\n", "\"1s\"",
	"99999999999999999999s", "1\\s",
}

func escape(s string) string {
	return strings.NewReplacer("\\", "\\\\", "\n", "\\n", "\t", "\\t").Replace(s)
}

func main() {
	nonprint := flag.Bool("nonprint", false, "print the ranges strconv.IsPrint rejects")
	flag.Parse()
	out := os.Stdout
	if *nonprint {
		in := false
		var lo rune
		for r := rune(0); r <= 0x110000; r++ {
			np := r <= 0x10FFFF && !strconv.IsPrint(r)
			if np && !in {
				lo, in = r, true
			}
			if !np && in {
				fmt.Fprintf(out, "%x %x\n", lo, r-1)
				in = false
			}
		}
		return
	}
	for _, c := range fmtCases() {
		fmt.Fprintf(out, "%s\t%s\n", c.id, escape(fmt.Sprintf(c.format, c.args...)))
	}
	for i, d := range durations {
		fmt.Fprintf(out, "dur_%d\t%s\n", i, escape(time.Duration(d).String()))
	}
	for i, s := range parses {
		d, err := time.ParseDuration(s)
		if err != nil {
			fmt.Fprintf(out, "parse_%d\terr %s\n", i, escape(err.Error()))
		} else {
			fmt.Fprintf(out, "parse_%d\tok %d\n", i, int64(d))
		}
	}
}
