module {{ .ModulePath }}

go 1.24.9

require (
	dev.morvane.io/models {{ .ModelsVersion }}
	k8s.io/utils v0.0.0-20241104100929-3ea5e8cea738
	sigs.k8s.io/yaml v1.4.0
)
{{- if .ModelsReplace }}

replace dev.morvane.io/models => {{ .ModelsReplace }}
{{- end }}
