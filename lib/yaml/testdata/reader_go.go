// Prints the values reader_test.cc expects: the errors and values yaml.v2
// gives for each input, read into plain values and passed to Go's JSON encoder
// as the Kubernetes YAML-to-JSON conversion does.
// Regenerate with:
//   GO111MODULE=off GOPATH=/usr/share/gocode go run lib/yaml/testdata/reader_go.go
package main

import (
	"encoding/json"
	"fmt"
	"strconv"
	"strings"
	"unicode/utf16"

	"gopkg.in/yaml.v2"
)

func utf16Text(s string, bigEndian bool) string {
	var b []byte
	put := func(u uint16) {
		if bigEndian {
			b = append(b, byte(u>>8), byte(u))
		} else {
			b = append(b, byte(u), byte(u>>8))
		}
	}
	put(0xFEFF)
	for _, u := range utf16.Encode([]rune(s)) {
		put(u)
	}
	return string(b)
}

// Map keys as strings, as the conversion to JSON makes them.
func jsonable(v interface{}) interface{} {
	switch t := v.(type) {
	case map[interface{}]interface{}:
		m := map[string]interface{}{}
		for k, e := range t {
			m[fmt.Sprint(k)] = jsonable(e)
		}
		return m
	case []interface{}:
		for i := range t {
			t[i] = jsonable(t[i])
		}
	}
	return v
}

func main() {
	cases := []string{
		// Errors of the scanner and the parser.
		"a: 'unterminated",
		"key: \"abc\n",
		"a: b\n c: d",
		"a:\n  b: 1\n c: 2",
		"a:\n\t- b",
		"- a\nb: c",
		"x: 1\ny: [1, 2\n",
		"a: \xff",
		"a: b\n\n\nc: @x",
		"a: b\r\n\r\nc: @",
		"a: |\n  x\n y: 1\n z",
		"x: \"\\q\"",
		"a: [\n",
		"{a: 1",
		"%TAG !x! tag:x\n%TAG !x! tag:y\n--- 1",
		"%YAML 2.0\n--- 1",
		"a: \"" + strings.Repeat("x", 1<<20),
		strings.Repeat("[", 10001) + strings.Repeat("]", 10001),
		// Errors of the decoder and of the JSON encoder.
		"a: *nope",
		"a: &x [*x]",
		"<<: 1",
		"<<: [{a: 1}, 1]",
		"x: &s [1]\n<<: *s",
		"a: [.nan]",
		"? &i -.inf\n: 1\nc: *i",
		"a: !!int abc",
		"a: !!bool 1",
		"a: !!binary '%%%'",
		// UTF-16 with a byte order mark.
		utf16Text("a: b\nc: [1, \u00e9, \U0001F600]\n", false),
		utf16Text("a: b\nc: [1, \u00e9, \U0001F600]\n", true),
		utf16Text("# note\na: b\n c: d", false),
		"\xff\xfea\x00:\x00\x00\xd8",
		"\xff\xfea\x00:\x00 \x00\x00\xdc",
		"\xff\xfea\x00:\x00 \x00b",
		"\ufeffa: 1",
	}
	for _, c := range cases {
		var v interface{}
		out := ""
		err := yaml.Unmarshal([]byte(c), &v)
		if err == nil {
			j, jerr := json.Marshal(jsonable(v))
			if jerr != nil {
				err = jerr
			} else {
				out = string(j)
			}
		}
		msg := ""
		if err != nil {
			msg = err.Error()
		}
		in := c
		if len(in) > 40 {
			in = in[:10] + "..."
		}
		fmt.Printf("{%s, %s, %s},\n", strconv.Quote(in), strconv.Quote(out), strconv.Quote(msg))
	}
}
