{{ range .Imports }}import {{ .ImportPath }} as {{ .Alias }}
{{ end }}{{ if .Imports }}
{{ end }}oxr = option("params").oxr # observed composite resource
_ocds = option("params").ocds # observed composed resources
_dxr = option("params").dxr # desired composite resource
dcds = option("params").dcds # desired composed resources

_metadata = lambda name: str -> any {
    { annotations = { "krm.kcl.dev/composition-resource-name" = name }}
}

# Read settings of the composite resource, for example its region:
# _region = "us-east-1"
# if oxr.spec?.parameters?.region:
#     _region = oxr.spec.parameters.region

_items = [
    # The resources to compose, for example a bucket:
    # s3v1beta1.Bucket{
    #     metadata: _metadata("my-bucket")
    #     spec.forProvider.region = _region
    # }
]
items = _items
