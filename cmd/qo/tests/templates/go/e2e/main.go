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
	test := metav1alpha1.E2ETest{
		APIVersion: ptr.To(metav1alpha1.E2ETestAPIVersionmetaDevMorvaneIoV1alpha1),
		Kind:       ptr.To(metav1alpha1.E2ETestKindE2ETest),
		Metadata:   &metav1.ObjectMeta{Name: ptr.To("")},
		Spec: &metav1alpha1.E2ETestSpec{
			DefaultConditions: []string{"Ready"},
			Manifests:         []map[string]any{},
			ExtraResources:    []map[string]any{},
			TimeoutSeconds:    ptr.To(300),
		},
	}
	out, err := yaml.Marshal(map[string]any{"items": []any{test}})
	if err != nil {
		fmt.Fprintf(os.Stderr, "Error encoding YAML: %v\n", err)
		os.Exit(1)
	}
	fmt.Print(string(out))
}
