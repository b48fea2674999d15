{{- define "platform.name" -}}
{{ .Release.Name }}-{{ .Chart.Name }}
{{- end -}}
