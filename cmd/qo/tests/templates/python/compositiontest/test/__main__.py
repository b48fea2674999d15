import yaml

from models.io.k8s.apimachinery.pkg.apis.meta import v1 as metav1
from models.io.morvane.dev.meta.v1alpha1 import compositiontest

test = compositiontest.CompositionTest(
    apiVersion="meta.dev.morvane.io/v1alpha1",
    kind="CompositionTest",
    metadata=metav1.ObjectMeta(name=""),
    spec=compositiontest.Spec(
        assertResources=[],
        compositionPath="",
        xrPath="",
        xrdPath="",
        timeoutSeconds=120,
        validate=False,
    ),
)

print(yaml.safe_dump({"items": [test.model_dump(by_alias=True, exclude_none=True)]}))
