// Validates objects against schemas with the OpenAPI validator of the
// Kubernetes API server (k8s.io/kube-openapi), prepared as the API server
// prepares a custom resource's schema (formats it does not check dropped,
// x-kubernetes-int-or-string typed "integer" or "string") and decoding
// numbers as it does (integers as int64, others as float64). Reads one JSON
// document per line, {"schema": ..., "object": ...}, and prints per line a
// JSON list of [code, field, message], list items written "[n]".
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"regexp"
	"strings"

	"k8s.io/kube-openapi/pkg/validation/errors"
	"k8s.io/kube-openapi/pkg/validation/spec"
	"k8s.io/kube-openapi/pkg/validation/strfmt"
	"k8s.io/kube-openapi/pkg/validation/validate"
)

var index = regexp.MustCompile(`\.([0-9]+)\b`)

func numbers(v interface{}) interface{} {
	switch t := v.(type) {
	case json.Number:
		if i, err := t.Int64(); err == nil {
			return i
		}
		f, _ := t.Float64()
		return f
	case map[string]interface{}:
		for k, e := range t {
			t[k] = numbers(e)
		}
	case []interface{}:
		for i, e := range t {
			t[i] = numbers(e)
		}
	}
	return v
}

func prepare(s *spec.Schema) {
	if s == nil {
		return
	}
	if s.Format != "" && !strfmt.Default.ContainsName(s.Format) {
		s.Format = ""
	}
	if v, ok := s.Extensions["x-kubernetes-int-or-string"].(bool); ok && v {
		s.Type = spec.StringOrArray{"integer", "string"}
	}
	for k, p := range s.Properties {
		prepare(&p)
		s.Properties[k] = p
	}
	if s.Items != nil {
		prepare(s.Items.Schema)
	}
	if s.AdditionalProperties != nil {
		prepare(s.AdditionalProperties.Schema)
	}
	for _, list := range [][]spec.Schema{s.AllOf, s.AnyOf, s.OneOf} {
		for i := range list {
			prepare(&list[i])
		}
	}
	prepare(s.Not)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	for in.Scan() {
		var line struct {
			Schema spec.Schema     `json:"schema"`
			Object json.RawMessage `json:"object"`
		}
		if err := json.Unmarshal(in.Bytes(), &line); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		d := json.NewDecoder(bytes.NewReader(line.Object))
		d.UseNumber()
		var obj interface{}
		if err := d.Decode(&obj); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		prepare(&line.Schema)
		r := validate.NewSchemaValidator(&line.Schema, nil, "", strfmt.Default).Validate(numbers(obj))
		out := [][]interface{}{}
		for _, e := range r.Errors {
			code, field := int32(0), ""
			if ve, ok := e.(*errors.Validation); ok {
				code, field = ve.Code(), ve.Name
			} else if c, ok := e.(errors.Error); ok {
				code = c.Code()
			}
			msg := e.Error()
			if field != "" {
				indexed := index.ReplaceAllString(field, "[$1]")
				msg = strings.Replace(msg, field, indexed, 1)
				field = indexed
			}
			out = append(out, []interface{}{code, field, msg})
		}
		b, _ := json.Marshal(out)
		fmt.Println(string(b))
	}
}
