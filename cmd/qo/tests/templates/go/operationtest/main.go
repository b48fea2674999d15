package main

import (
	"fmt"
	"os"

	metav1 "dev.morvane.io/models/io/k8s/meta/v1"
	metav1alpha1 "dev.morvane.io/models/io/morvane/dev/meta/v1alpha1"
	"k8s.io/utils/ptr"
	"sigs.k8s.io/yaml"
)

func main() {
	test := metav1alpha1.OperationTest{
		APIVersion: ptr.To(metav1alpha1.OperationTestAPIVersionmetaDevMorvaneIoV1alpha1),
		Kind:       ptr.To(metav1alpha1.OperationTestKindOperationTest),
		Metadata:   &metav1.ObjectMeta{Name: ptr.To("")},
		Spec: &metav1alpha1.OperationTestSpec{
			OperationPath:   ptr.To(""),
			AssertResources: []map[string]any{},
			TimeoutSeconds:  ptr.To(120),
		},
	}
	out, err := yaml.Marshal(map[string]any{"items": []any{test}})
	if err != nil {
		fmt.Fprintf(os.Stderr, "Error encoding YAML: %v\n", err)
		os.Exit(1)
	}
	fmt.Print(string(out))
}
