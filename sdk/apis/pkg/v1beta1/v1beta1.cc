/*
 * Gathers the registration steps of the v1beta1 add-on kinds and their lists into one builder
 * during static initialization, using the ClusterKind helper of v1alpha1. AddToScheme() runs those
 * steps, and may be repeated on the same scheme.
 */
#include "sdk/apis/pkg/v1beta1/v1beta1.h"

namespace qo::pkg::v1beta1 {

namespace {

const runtime::SchemeBuilder kBuilder = [] {
  runtime::SchemeBuilder b;
  b.Register(v1alpha1::ClusterKind<AddOn, AddOnList>(SchemeGroupVersion, AddOnKind, "addons"));
  b.Register(
      v1alpha1::ClusterKind<AddOnRevision, AddOnRevisionList>(SchemeGroupVersion, AddOnRevisionKind, "addonrevisions"));
  b.Register(v1alpha1::ClusterKind<AddOnRuntimeConfig, AddOnRuntimeConfigList>(
      SchemeGroupVersion, AddOnRuntimeConfigKind, "addonruntimeconfigs"));
  return b;
}();

}  // namespace

const runtime::SchemeBuilder& Builder() { return kBuilder; }

Status AddToScheme(runtime::Scheme& scheme) { return kBuilder.AddToScheme(scheme); }

}  // namespace qo::pkg::v1beta1
