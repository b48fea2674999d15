import yaml

from models.io.k8s.apimachinery.pkg.apis.meta import v1 as metav1
from models.io.morvane.dev.meta.v1alpha1 import e2etest

test = e2etest.E2ETest(
    apiVersion="meta.dev.morvane.io/v1alpha1",
    kind="E2ETest",
    metadata=metav1.ObjectMeta(name=""),
    spec=e2etest.Spec(
        crossplane=e2etest.Crossplane(autoUpgrade=e2etest.AutoUpgrade(channel="Rapid")),
        defaultConditions=["Ready"],
        manifests=[],
        extraResources=[],
        # Set to True to keep the test's resources and control plane for inspection.
        skipDelete=False,
        timeoutSeconds=4500,
    ),
)

print(yaml.safe_dump({"items": [test.model_dump(by_alias=True, exclude_none=True)]}))
