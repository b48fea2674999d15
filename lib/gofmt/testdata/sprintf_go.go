// Prints the values sprintf_test.cc expects, as Go's fmt formats them.
// Regenerate with: go run lib/gofmt/testdata/sprintf_go.go
package main

import (
	"fmt"
	"strconv"
)

func main() {
	cases := []struct {
		format string
		args   []interface{}
	}{
		// Width, precision and flags inside a wrong verb's report.
		{"%5d", []interface{}{"foo"}},
		{"%-5d|", []interface{}{"foo"}},
		{"%.1d", []interface{}{"foo"}},
		{"%+d", []interface{}{1.5}},
		{"%.2d", []interface{}{3.14159}},
		{"%6t", []interface{}{7}},
		{"%05s", []interface{}{true}},
		{"%3d", []interface{}{[]string{"a", "b"}}},
		// Widths and precisions from uint operands.
		{"%*d", []interface{}{uint(4), 42}},
		{"%*d", []interface{}{uint64(4), 42}},
		{"%.*f", []interface{}{uint8(2), 3.14159}},
		{"%*d", []interface{}{uint64(1 << 63), 42}},
		{"%*d", []interface{}{int64(10000000), 42}},
		{"%*d", []interface{}{"4", 42}},
		// Negative and bad precisions.
		{"%.*d", []interface{}{-1, 42}},
		{"%.*s|", []interface{}{-1, "abc"}},
		{"%.*d", []interface{}{10000001, 42}},
		{"%.*d", []interface{}{"x", 42}},
		// Width and precision numbers too long to be used.
		{"%2147483648d", []interface{}{42}},
		{"%-2147483648d", []interface{}{42}},
		{"%.2147483648d", []interface{}{42}},
		{"%100000000d|tail", []interface{}{42}},
		{"%.100000000d|tail", []interface{}{42}},
		{"%1000000d|", []interface{}{}},
		{"%-*d|", []interface{}{uint(3), 42}},
		{"%*d|", []interface{}{-1000001, 42}},
		{"%0*d|", []interface{}{-3, 42}},
		// []byte operands.
		{"%s", []interface{}{[]byte("hello")}},
		{"%q", []interface{}{[]byte("a\"b\n")}},
		{"%x", []interface{}{[]byte("hi")}},
		{"%X", []interface{}{[]byte{0xab, 0x01}}},
		{"% x", []interface{}{[]byte("hi")}},
		{"%#x", []interface{}{[]byte("hi")}},
		{"%v", []interface{}{[]byte("hi")}},
		{"%d", []interface{}{[]byte("hi")}},
		{"%o", []interface{}{[]byte("hi")}},
		{"%8s|", []interface{}{[]byte("abc")}},
		{"%.2s", []interface{}{[]byte("abc")}},
		{"%T", []interface{}{[]byte("abc")}},
		{"%t", []interface{}{[]byte("a")}},
		{"%s", []interface{}{[]byte{}}},
		{"%x", []interface{}{[]byte{}}},
		{"%s %s", []interface{}{[]byte("a")}},
		{"%s", []interface{}{"a", []byte("b")}},
		{"%s", []interface{}{[]byte("ok")}},
	}
	for _, c := range cases {
		fmt.Printf("{%s, %s},\n", strconv.Quote(c.format), strconv.Quote(fmt.Sprintf(c.format, c.args...)))
	}
}
