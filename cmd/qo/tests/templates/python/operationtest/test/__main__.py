import yaml

from models.io.k8s.apimachinery.pkg.apis.meta import v1 as metav1
from models.io.morvane.dev.meta.v1alpha1 import operationtest

test = operationtest.OperationTest(
    apiVersion="meta.dev.morvane.io/v1alpha1",
    kind="OperationTest",
    metadata=metav1.ObjectMeta(name=""),
    spec=operationtest.Spec(
        operationPath="",
        assertResources=[],
        timeoutSeconds=120,
    ),
)

print(yaml.safe_dump({"items": [test.model_dump(by_alias=True, exclude_none=True)]}))
