// Prints the values template_test.cc expects, as Go's text/template gives them.
// Regenerate with: go run lib/template/testdata/template_go.go
package main

import (
	"errors"
	"fmt"
	"os"
	"strconv"
	"text/template"
)

func main() {
	funcs := template.FuncMap{
		"typeOf": func(v interface{}) string { return fmt.Sprintf("%T", v) },
		"fail":   func(a, b int) (int, error) { return 0, errors.New("boom") },
	}
	data := map[string]interface{}{
		"BinaryFunc": func(a, b int) (int, error) { return 0, errors.New("boom") },
		"list":       []interface{}{1, 2, 3},
	}
	cases := []string{
		// Execution errors name the whole node.
		"{{call .BinaryFunc 1 2}}",
		"{{fail 1 2 | printf \"%v and a long tail\"}}",
		"{{call .BinaryFunc 1 22222}}",
		"{{index .list 1 2 3 4 5 6 7 8}}",
		// Complex constants.
		"{{1i}}",
		"{{1+2i}}",
		"{{-1.5-2e3i}}",
		"{{0i}}",
		"{{2+0i}}",
		"{{typeOf 1i}}",
		"{{typeOf 2+0i}}",
		"{{printf \"%v|%v\" 1+2i 3i}}",
		"{{print 1e3-0.5i}}",
		"{{1e1000i}}",
		"{{1+i}}",
		// Character constants.
		"{{'xx'}}",
		"{{'\\q'}}",
		"{{'a'}}",
		"{{'\\x41'}}",
		"{{'\\x41b'}}",
		"{{'\\n\\n'}}",
		"{{'\\\"'}}",
		"{{'\\x4'}}",
	}
	for _, c := range cases {
		var out string
		t, err := template.New("t").Funcs(funcs).Parse(c)
		if err == nil {
			var b stringWriter
			err = t.Execute(&b, data)
			out = string(b)
		}
		msg := ""
		if err != nil {
			msg = err.Error()
		}
		fmt.Fprintf(os.Stdout, "{%s, %s, %s},\n", strconv.Quote(c), strconv.Quote(out), strconv.Quote(msg))
	}
}

type stringWriter []byte

func (w *stringWriter) Write(p []byte) (int, error) { *w = append(*w, p...); return len(p), nil }
