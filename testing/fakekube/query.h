// The Space query API (query.spaces.morvane.io) on a FakeSpace: creating a
// SpaceQuery, GroupQuery or Query returns it with its "response" filled from
// the stores of the control planes in its scope.
//
//   fakekube::FakeSpace space;
//   ASSERT_TRUE(space.Start());
//   fakekube::ServeQueryAPI(space);
//
// What it answers:
//   - objects of every served resource of each control plane in scope
//     (control planes by group and name, resources in registration order,
//     objects by namespace and name), matching any of the object filters:
//     "id", "namespace", "name", "groupKind" (API group and kind) and
//     "categories" (a category of the resource, or its plural, singular,
//     kind in lower case or short name); "labels" must all match;
//   - "limit" (all when 0) and "cursor": the cursor's "next" is the position
//     of the next page, empty on the last; "count" on request;
//   - per object: "id", "controlPlane", "mutablePath", "resource" and
//     "object" (true or a projection) as asked; with "table" the page comes
//     as one table per kind with the columns Namespace, Name and Age and the
//     whole object in each row (the Namespace cells empty when every
//     object filter names a namespace);
//   - relations "events" (the control plane's Events whose involvedObject
//     names the object) and "resources" (the objects a composite or claim
//     references in spec.resourceRefs, spec.crossplane.resourceRefs or
//     spec.resourceRef); a name ending in "+" is followed down the tree.
#pragma once

#include <string>

#include "testing/fakekube/space.h"

namespace qo::fakekube {

struct QueryAPIOptions {
  // The version of query.spaces.morvane.io that discovery lists.
  std::string version = "v1alpha2";
};

// Registers the three query kinds on the Space's server and answers their
// creates. The Space must outlive its server.
void ServeQueryAPI(FakeSpace& space, QueryAPIOptions options = {});

}  // namespace qo::fakekube
