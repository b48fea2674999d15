// Prints the values writer_test.cc expects, as the Kubernetes YAML writer
// (Go's encoding/json, then yaml.v2) gives them.
// Regenerate with:
//   GO111MODULE=off GOPATH=/usr/share/gocode go run lib/yaml/testdata/writer_go.go
package main

import (
	"encoding/json"
	"fmt"
	"strconv"
	"strings"

	"gopkg.in/yaml.v2"
)

// The Kubernetes path: JSON text, read by yaml.v2 into plain values, written by yaml.v2.
func viaJSON(v interface{}) string {
	j, err := json.Marshal(v)
	if err != nil {
		return "error: " + err.Error()
	}
	var obj interface{}
	if err := yaml.Unmarshal(j, &obj); err != nil {
		return "error: " + err.Error()
	}
	out, err := yaml.Marshal(obj)
	if err != nil {
		return "error: " + err.Error()
	}
	return string(out)
}

func direct(v interface{}) string {
	out, err := yaml.Marshal(v)
	if err != nil {
		return "error: " + err.Error()
	}
	return string(out)
}

func main() {
	binary := func(n int) string {
		var b strings.Builder
		for i := 0; i < n; i++ {
			b.WriteByte(byte(0x80 + i%64))
		}
		return b.String()
	}
	cases := []struct {
		name string
		out  string
	}{
		// Integral doubles above 2^53 keep Go's shortest digits.
		{"6.902794097740845e17", viaJSON(map[string]interface{}{"a": 6.902794097740845e17})},
		{"9007199254740993.0", viaJSON(map[string]interface{}{"a": 9007199254740993.0})},
		{"-1.2345678901234567e18", viaJSON(map[string]interface{}{"a": -1.2345678901234567e18})},
		{"9.223372036854775807e18", viaJSON(map[string]interface{}{"a": 9.223372036854775807e18})},
		{"1.8446744073709552e19", viaJSON(map[string]interface{}{"a": 1.8446744073709552e19})},
		{"1e20", viaJSON(map[string]interface{}{"a": 1e20})},
		{"-0.0", viaJSON(map[string]interface{}{"a": negZero()})},
		{"123456789.0", viaJSON(map[string]interface{}{"a": 123456789.0})},
		// The merge key (as a key, the C++ writer keeps it quoted: Go's plain
		// "<<: x" reads back as a merge).
		{"<< key", viaJSON(map[string]interface{}{"<<": "x", "a": "<<"})},
		// Line and paragraph separators.
		{"ls nested", viaJSON(map[string]interface{}{"a": map[string]interface{}{"b": "x\u2028y", "c": "p\u2029q"}})},
		{"ls top", viaJSON(map[string]interface{}{"k": "one\u2028two"})},
		{"ls list", viaJSON(map[string]interface{}{"l": []interface{}{"a\u2028b"}})},
		{"ls twice", viaJSON(map[string]interface{}{"a": map[string]interface{}{"b": "x\u2028\u2028y"}})},
		{"ls leading", viaJSON(map[string]interface{}{"a": map[string]interface{}{"b": "\u2028y"}})},
		{"ls trailing", viaJSON(map[string]interface{}{"a": map[string]interface{}{"b": "y\u2028"}})},
		{"ls alone", viaJSON(map[string]interface{}{"a": map[string]interface{}{"b": "\u2028"}})},
		{"ls space after", viaJSON(map[string]interface{}{"a": map[string]interface{}{"b": "x\u2028 y"}})},
		{"ls space before", viaJSON(map[string]interface{}{"a": map[string]interface{}{"b": "x \u2028y"}})},
		{"ls key", viaJSON(map[string]interface{}{"a": map[string]interface{}{"k\u2028x": "v"}})},
		{"ls list in map", viaJSON(map[string]interface{}{"a": map[string]interface{}{"l": []interface{}{"a\u2028b", map[string]interface{}{"c": "d\u2029e"}}}})},
		{"ls trailing twice", viaJSON(map[string]interface{}{"a": map[string]interface{}{"b": "y\u2029\u2029"}})},
		// Strings that are not UTF-8 (written directly: JSON cannot carry them).
		{"binary short", direct(map[string]interface{}{"d": binary(10)})},
		{"binary 52", direct(map[string]interface{}{"d": binary(52)})},
		{"binary 53", direct(map[string]interface{}{"d": binary(53)})},
		{"binary long", direct(map[string]interface{}{"d": binary(120)})},
		{"binary nested", direct(map[string]interface{}{"a": map[string]interface{}{"d": binary(60)}})},
	}
	for _, c := range cases {
		fmt.Printf("{%s, %s},\n", strconv.Quote(c.name), strconv.Quote(c.out))
	}
}

func negZero() float64 {
	z := 0.0
	return -z
}
