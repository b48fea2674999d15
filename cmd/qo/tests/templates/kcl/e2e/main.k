{{- range .Imports }}
import {{ .ImportPath }} as {{ .Alias }}
{{- end }}

_items = [
    metav1alpha1.E2ETest{
        metadata.name = ""
        spec = {
            crossplane.autoUpgrade.channel = "Rapid"
            defaultConditions = ["Ready"]
            manifests = []
            extraResources = []
            # Set to True to keep the test's resources and control plane for inspection.
            skipDelete = False
            timeoutSeconds = 4500
        }
    }
]
items = _items
