// Answer objects of the query API as the trace tests write them.
//
//   auto a = Answer("id1", "s3/v1", "Bucket", "", "b").Synced("True", "2024-05-01T10:00:00Z");
//   a.Child(Answer("id2", ...));
//   tree.Update({a.Build()});
#pragma once

#include <string>
#include <vector>

#include "internal/trace/model.h"

namespace qo::trace::testfixture {

// 2024-05-01 at `hms` UTC.
inline Time At(const std::string& hms) { return *ParseTime("2024-05-01T" + hms + "Z"); }

// Collects one answer object in two halves: the envelope with id, control plane and relations in
// a_, and the resource's own JSON in obj_. The chained setters edit either half, and Build joins
// them.
class Answer {
 public:
  // Every object starts with a creation time of 09:00, an hour before the time the screen tests
  // use as now. An empty namespace leaves the field out altogether.
  Answer(std::string id, std::string api_version, std::string kind, std::string ns, std::string name) {
    a_.id = std::move(id);
    a_.control_plane = v1alpha2::QueryResponseControlPlane{"ctp1", "team"};
    obj_ = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
    if (!ns.empty()) obj_["metadata"]["namespace"] = ns;
    obj_["metadata"]["creationTimestamp"] = "2024-05-01T09:00:00Z";
  }
  // An empty time removes the default one, for objects without a creation time.
  Answer& Created(const std::string& t) {
    if (t.empty()) {
      obj_["metadata"].erase("creationTimestamp");
    } else {
      obj_["metadata"]["creationTimestamp"] = t;
    }
    return *this;
  }
  Answer& Deleted(const std::string& t) {
    obj_["metadata"]["deletionTimestamp"] = t;
    return *this;
  }
  // Appends in call order and does not replace an earlier condition of the same type. An empty
  // time or message is left out, while the reason is written even when empty.
  Answer& Condition(const std::string& type, const std::string& status, const std::string& since,
                    const std::string& reason = "", const std::string& message = "") {
    json::Value c = {{"type", type}, {"status", status}, {"reason", reason}};
    if (!since.empty()) c["lastTransitionTime"] = since;
    if (!message.empty()) c["message"] = message;
    obj_["status"]["conditions"].push_back(c);
    return *this;
  }
  Answer& Synced(const std::string& status, const std::string& since) { return Condition("Synced", status, since); }
  Answer& Ready(const std::string& status, const std::string& since) { return Condition("Ready", status, since); }
  Answer& Event(const std::string& ts, const std::string& message, int64_t count) {
    v1alpha2::QueryResponseObject e;
    json::Value v = {{"message", message}, {"count", count}, {"type", "Normal"}};
    if (!ts.empty()) v["lastTimestamp"] = ts;
    e.object = common::JSONObject{v};
    a_.relations["events"].objects.push_back(std::move(e));
    return *this;
  }
  // The child is built here, so its own conditions and children must be set before this call.
  Answer& Child(Answer child) {
    a_.relations["resources"].objects.push_back(child.Build());
    return *this;
  }
  // Works on a copy, so the builder can be changed and built again.
  v1alpha2::QueryResponseObject Build() const {
    v1alpha2::QueryResponseObject out = a_;
    out.object = common::JSONObject{obj_};
    return out;
  }

 private:
  v1alpha2::QueryResponseObject a_;
  json::Value obj_;
};

}  // namespace qo::trace::testfixture
