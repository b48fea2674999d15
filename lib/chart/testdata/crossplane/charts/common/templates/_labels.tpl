{{- define "common.labels" -}}
common.example.io/chart: {{ .Chart.Name }}
common.example.io/release: {{ .Release.Name }}
{{- end -}}
