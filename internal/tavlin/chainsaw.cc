/*
 * Finds declarative YAML tests in a folder tree and runs them against a Kubernetes cluster.
 * DiscoverTests turns each document into a checked test or an error; Runner::Run then takes the
 * tests in order, RunStep goes through a step's try, catch and finally lists, and RunOperation
 * carries out one operation. Operations on resources load their objects, resolve them to API
 * resources and call the client, polling under a deadline where the cluster needs time. A TestRun
 * carries the timeouts and the applied objects through a test, so that Run can delete those
 * objects at the end.
 */
#include "internal/tavlin/chainsaw.h"

#include <algorithm>
#include <filesystem>

#include "internal/tavlin/log.h"
#include "internal/tests/check/check.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/duration.h"
#include "lib/kube/errors.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "lib/kube/kubeconfig/loader.h"
#include "lib/proc/proc.h"
#include "lib/yaml/reader.h"

namespace qo::tavlin::chainsaw {
namespace {

constexpr std::string_view kAPIVersion = "chainsaw.kyverno.io/v1alpha1";
constexpr std::string_view kFieldManager = "chainsaw";
// Both validation and dispatch find the operation through this list, so a new name also needs a
// branch in RunOperation.
const std::vector<std::string> kOperations = {"apply", "assert", "error", "delete", "script", "command", "sleep"};

std::string OperationName(const json::Value& op) {
  for (const auto& name : kOperations)
    if (op.contains(name)) return name;
  return "";
}

// Each operation must be a mapping with exactly one known key, which lets OperationName give one
// clear answer later. {"apply": ..., "timeout": "5s"} is refused because it has two keys; the
// timeout belongs inside the value of "apply". A null list means that the step lacks this part.
Status ValidateOperations(const json::Value& list, std::string_view where) {
  if (list.is_null()) return Ok();
  if (!list.is_array()) return Fail(Errorf("{} is not a list", where));
  for (const auto& op : list) {
    if (!op.is_object() || op.size() != 1 || OperationName(op).empty()) {
      return Fail(Errorf("unsupported operation in {}: {}", where, op.dump()));
    }
  }
  return Ok();
}

Status ValidateTest(const json::Value& doc) {
  if (!doc.is_object() || doc.value("apiVersion", "") != kAPIVersion || doc.value("kind", "") != "Test") {
    return Fail(Errorf("not a {} Test", kAPIVersion));
  }
  // The conditional yields a temporary, which the const reference keeps alive until the function
  // ends.
  const auto& spec = doc.contains("spec") ? doc["spec"] : json::Value();
  if (!spec.is_object()) return Fail(New("the test has no spec"));
  if (spec.contains("timeouts")) {
    if (!spec["timeouts"].is_object()) return Fail(New("spec.timeouts is not a mapping"));
    // Bad timeouts are reported here because ParseOr, which reads them at run time, would quietly
    // use the fallback.
    for (const auto& [k, v] : spec["timeouts"].items()) {
      if (!v.is_string() || !gofmt::ParseDuration(v.get<std::string>())) {
        return Fail(Errorf("spec.timeouts.{}: not a duration: {}", k, v.dump()));
      }
    }
  }
  const auto& steps = spec.contains("steps") ? spec["steps"] : json::Value::array();
  if (!steps.is_array()) return Fail(New("spec.steps is not a list"));
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (!step.is_object()) return Fail(Errorf("spec.steps[{}] is not a mapping", i));
    for (const char* part : {"try", "catch", "finally"}) {
      QO_TRY(ValidateOperations(step.contains(part) ? step[part] : json::Value(),
                                fmt::format("spec.steps[{}].{}", i, part)));
    }
  }
  return Ok();
}

// Reads a duration written as a string: {"timeout": "30s"} gives 30 seconds, while a missing key,
// the bare number 30 or unreadable text gives the fallback.
Duration ParseOr(const json::Value& node, std::string_view key, Duration fallback) {
  if (!node.is_object() || !node.contains(key) || !node[key].is_string()) return fallback;
  auto d = gofmt::ParseDuration(node[key].get<std::string>());
  return d ? *d : fallback;
}

// Labels an object in logs and errors, such as "v1/ConfigMap @ ns/name", "v1/Namespace @ name", or
// just "v1/Pod" when it has neither name nor namespace.
std::string Describe(const json::Value& obj) {
  std::string ns, name;
  if (obj.contains("metadata") && obj["metadata"].is_object()) {
    ns = obj["metadata"].value("namespace", "");
    name = obj["metadata"].value("name", "");
  }
  std::string out = obj.value("apiVersion", "") + "/" + obj.value("kind", "");
  if (!ns.empty()) out += " @ " + ns + "/" + name;
  else if (!name.empty()) out += " @ " + name;
  return out;
}

}  // namespace

Configuration DefaultConfiguration() { return Configuration{}; }

// A failed walk fails the whole call, but a file that can't be read or parsed, or a document that
// isn't a valid test, becomes an entry with its error set, so the other tests are still found.
Result<std::vector<Discovered>> DiscoverTests(const std::string& root, const std::string& file_name) {
  std::vector<std::string> files;
  std::error_code ec;
  // A failed start or step also ends the loop, so only `ec` tells a broken walk from a finished
  // one.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename() == file_name) files.push_back(it->path().string());
  }
  if (ec) return Fail(Errorf("cannot walk {}: {}", root, ec.message()));
  // Directory iteration has no fixed order; sorting makes the order of the tests repeatable.
  std::sort(files.begin(), files.end());
  std::vector<Discovered> out;
  for (const auto& path : files) {
    Discovered d;
    d.test.folder = fs::Dir(path);
    d.test.file = path;
    // The folder's name serves until metadata.name replaces it: a file in "tests/install" gives
    // "install".
    d.test.name = fs::Base(d.test.folder);
    auto text = fs::ReadFile(*fs::NewOsFs(), path);
    if (!text) {
      d.error = text.error();
      out.push_back(std::move(d));
      continue;
    }
    auto docs = yaml::YAMLStreamToJSON(*text);
    if (!docs) {
      d.error = docs.error();
      out.push_back(std::move(d));
      continue;
    }
    for (auto& doc : *docs) {
      if (doc.is_null()) continue;
      // Each document starts from a copy of the file's entry, so one document's name, spec or
      // error doesn't leak into the next.
      Discovered t = d;
      if (Status s = ValidateTest(doc); !s) {
        t.error = s.error();
      } else {
        if (doc.contains("metadata") && doc["metadata"].is_object())
          t.test.name = doc["metadata"].value("name", t.test.name);
        t.test.spec = doc["spec"];
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

Cluster ClusterFor(kube::Client client, std::string default_namespace) {
  Cluster c;
  // The client is copied here before the next line moves it into the discovery cache.
  c.client = std::make_shared<kube::Client>(client);
  c.mapper = std::make_shared<kube::RESTMapper>(std::make_shared<kube::CachedDiscovery>(std::move(client)));
  // An empty name leaves the namespace that Cluster starts with.
  if (!default_namespace.empty()) c.default_namespace = std::move(default_namespace);
  return c;
}

Result<Cluster> ClusterFromEnvironment() {
  kubeconfig::DeferredLoader loader(kubeconfig::LoadingRules::FromEnvironment(), {});
  auto rest = QO_TRY(loader.ClientConfig());
  // A kubeconfig whose namespace can't be read doesn't stop the run; "default" is used.
  std::string ns = loader.Namespace().value_or("default");
  auto client = QO_TRY(kube::Client::New(rest));
  return ClusterFor(std::move(client), ns);
}

// State of one test while it runs. Run makes a new one for each test, so neither timeouts nor
// applied objects carry over.
struct Runner::TestRun {
  // Borrowed from the vector given to Run, which must outlive this object.
  const Test* test = nullptr;
  Timeouts timeouts;
  // What the test applied, for the cleanup at its end.
  std::vector<std::pair<kube::GroupVersionResource, std::pair<std::string, std::string>>> applied;
};

Runner::Runner(Configuration config, Cluster cluster, std::function<void(const Test&)> on_failure)
    : config_(std::move(config)), cluster_(std::move(cluster)), on_failure_(std::move(on_failure)) {}

namespace {

// An object together with where it lives in the API. `ns` is empty for a cluster-wide kind, and
// `object` has the namespace filled in when the kind needs one.
struct Target {
  kube::GroupVersionResource gvr;
  std::string ns;
  std::string name;
  json::Value object;
};

Result<Target> Resolve(const ctx::Ctx& ctx, const Cluster& cluster, const json::Value& obj) {
  if (!obj.is_object()) return Fail(New("the resource is not a mapping"));
  auto gv = kube::GroupVersion::Parse(obj.value("apiVersion", ""));
  std::string kind = obj.value("kind", "");
  if (kind.empty()) return Fail(Errorf("the resource has no kind: {}", obj.dump()));
  // Fails when the cluster doesn't serve the kind; the apply operation recognises that error and
  // tries again.
  auto mapping = QO_TRY(cluster.mapper->MappingFor(ctx, {gv.group, kind}, {gv.version}));
  Target t;
  t.gvr = mapping.gvr;
  t.object = obj;
  if (obj.contains("metadata") && obj["metadata"].is_object()) {
    t.ns = obj["metadata"].value("namespace", "");
    t.name = obj["metadata"].value("name", "");
  }
  // The default goes into both the request's namespace and the object, so the two agree. For
  // assertions it also becomes part of the expected tree.
  if (mapping.namespaced && t.ns.empty()) {
    t.ns = cluster.default_namespace;
    t.object["metadata"]["namespace"] = t.ns;
  }
  // A namespace written on a cluster-wide object must not reach the request.
  if (!mapping.namespaced) t.ns.clear();
  return t;
}

// The objects an operation names: its inline resource, or every document
// of its file (relative to the test's folder).
Result<std::vector<json::Value>> Objects(const json::Value& op, const std::string& folder) {
  // "resource" wins over "ref", and "ref" over "file". The first two give one object as written;
  // Resolve later refuses it if it isn't a mapping.
  std::vector<json::Value> out;
  if (op.contains("resource")) {
    out.push_back(op["resource"]);
    return out;
  }
  if (op.contains("ref")) {
    out.push_back(op["ref"]);
    return out;
  }
  if (!op.contains("file") || !op["file"].is_string()) return Fail(New("the operation names no file or resource"));
  std::string file = op["file"].get<std::string>();
  // With folder "tests/install", "app.yaml" is read from "tests/install/app.yaml", whatever the
  // process's working folder is.
  if (!file.starts_with("/")) file = fs::Join(folder, file);
  auto text = fs::ReadFile(*fs::NewOsFs(), file);
  if (!text) return Fail(Wrapf(text.error(), "cannot read {}", file));
  auto docs = yaml::YAMLStreamToJSON(*text);
  if (!docs) return Fail(Wrapf(docs.error(), "cannot parse {}", file));
  for (auto& d : *docs)
    if (!d.is_null()) out.push_back(std::move(d));
  return out;
}

// The live objects an expected one may match: the named one, or every
// object of its kind (in its namespace) when it has no name.
Result<std::vector<json::Value>> Candidates(const ctx::Ctx& ctx, const Cluster& cluster, const Target& t) {
  std::vector<json::Value> out;
  if (!t.name.empty()) {
    auto got = cluster.client->Get(ctx, t.gvr, t.ns, t.name);
    if (!got) {
      // A missing object is an answer, not a failure: the empty list lets Mismatch report it and
      // an "error" operation succeed on it.
      if (kube::IsNotFound(got.error())) return out;
      return Fail(got.error());
    }
    out.push_back(std::move(*got));
    return out;
  }
  auto list = QO_TRY(cluster.client->List(ctx, t.gvr, t.ns));
  if (list.contains("items") && list["items"].is_array())
    for (auto& item : list["items"]) out.push_back(std::move(item));
  return out;
}

// Empty when some candidate holds the expected tree, else why none does.
Result<std::string> Mismatch(const ctx::Ctx& ctx, const Cluster& cluster, const Target& t) {
  // A failed Result means that the comparison couldn't be made, while a non-empty string means
  // that it was made and nothing matched. Callers treat the two differently.
  auto candidates = QO_TRY(Candidates(ctx, cluster, t));
  if (candidates.empty()) return std::string("actual resource not found");
  std::string why;
  for (const auto& c : candidates) {
    auto errs = QO_TRY(tests::check::Check(t.object, c));
    // One matching candidate is enough; reasons gathered from earlier ones are dropped.
    if (errs.empty()) return std::string();
    for (const auto& e : errs) why += (why.empty() ? "" : "; ") + e.Error();
  }
  return why;
}

bool Expired(const ctx::Ctx& ctx) { return ctx.Done(); }

}  // namespace

// Runs one operation and logs its start and outcome. `wrapper` must have passed
// ValidateOperations, since its single key selects the branch and is then looked up without a
// check. Timeouts come from the operation itself, else from the test, and the derived contexts
// also end when `parent` does.
Status Runner::RunOperation(const ctx::Ctx& parent, TestRun& run, const std::string& step, const json::Value& wrapper) {
  std::string kind = OperationName(wrapper);
  const json::Value& op = wrapper[kind];
  const std::string& folder = run.test->folder;
  auto log = [&](std::string_view status, std::string_view detail) {
    Logf("    | {} | {} | {} | {} | {}", run.test->name, step, kind, status, detail);
  };

  if (kind == "sleep") {
    Duration d = ParseOr(op, "duration", Duration{0});
    log("RUN", gofmt::FormatDuration(d));
    // WaitFor returns true when the context ended before the time was up, which makes the sleep
    // fail.
    if (parent.WaitFor(std::chrono::duration_cast<ctx::Clock::duration>(d))) return Fail(*parent.Err());
    log("DONE", "");
    return Ok();
  }

  if (kind == "script" || kind == "command") {
    Duration limit = ParseOr(op, "timeout", run.timeouts.exec);
    auto [ctx, cancel] = ctx::WithTimeout(parent, std::chrono::duration_cast<ctx::Clock::duration>(limit));
    proc::Command cmd;
    // A script goes through bash, so pipes and variables work; a command starts its entrypoint
    // directly, with each argument passed as it stands.
    if (kind == "script") {
      cmd.args = {"bash", "-c", op.value("content", "")};
    } else {
      cmd.args = {op.value("entrypoint", "")};
      // Arguments that aren't strings are passed as their JSON text, so the number 5 becomes "5".
      if (op.contains("args") && op["args"].is_array())
        for (const auto& a : op["args"]) cmd.args.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    }
    cmd.dir = folder;
    cmd.extra_env = {"NAMESPACE=" + cluster_.default_namespace};
    cmd.stderr_sink = proc::Sink::Stdout();
    // In a group of its own, the program doesn't get a terminal's Ctrl+C directly.
    cmd.new_process_group = true;
    log("RUN", kind == "script" ? "" : cmd.args[0]);
    auto done = proc::Run(ctx, cmd);
    cancel();
    if (!done) {
      log("ERROR", done.error().Message());
      return Fail(done.error());
    }
    // Output is logged before the exit state is looked at, so a failing script still shows what it
    // printed.
    if (!done->stdout_data.empty()) {
      std::string_view out = done->stdout_data;
      while (!out.empty()) {
        size_t nl = out.find('\n');
        Log("        " + std::string(out.substr(0, nl)));
        // Text without a final newline ends here: "a\nb" logs "a" and then "b". With "a\n" the
        // rest is empty after "a", so no blank line follows.
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
      }
    }
    if (!done->state.Success()) {
      log("ERROR", done->state.String());
      return Fail(New(done->state.String()));
    }
    log("DONE", "");
    return Ok();
  }

  auto objects = Objects(op, folder);
  if (!objects) {
    log("ERROR", objects.error().Message());
    return Fail(objects.error());
  }

  if (kind == "apply") {
    Duration limit = ParseOr(op, "timeout", run.timeouts.apply);
    // One deadline covers all the objects of the operation together, not each in turn.
    auto [ctx, cancel] = ctx::WithTimeout(parent, std::chrono::duration_cast<ctx::Clock::duration>(limit));
    for (const auto& obj : *objects) {
      log("RUN", Describe(obj));
      // The object is resolved again on each try. Only a kind unknown to the cluster is retried;
      // any other error fails at once.
      while (true) {
        auto t = Resolve(ctx, cluster_, obj);
        Status st = t ? Status(Ok()) : Status(Fail(t.error()));
        if (t) {
          // Server-side apply; `force` takes over fields that another manager owns instead of
          // failing with a conflict.
          auto applied = cluster_.client->Apply(ctx, t->gvr, t->ns, t->object,
                                                {.field_manager = std::string(kFieldManager), .force = true});
          // Only successful applies are recorded for cleanup. An object applied twice is recorded
          // twice, which does no harm because cleanup ignores failed deletes.
          if (!applied) st = Fail(applied.error());
          else run.applied.push_back({t->gvr, {t->ns, t->name}});
        }
        if (st) break;
        // A kind that a package has only just brought may not be served yet.
        if (!kube::IsNoMatchError(st.error()) || ctx.WaitFor(std::chrono::duration_cast<ctx::Clock::duration>(config_.poll_interval))) {
          log("ERROR", st.error().Message());
          return Fail(st.error());
        }
      }
      log("DONE", Describe(obj));
    }
    return Ok();
  }

  if (kind == "assert" || kind == "error") {
    // Both operations share one loop: "assert" waits until a match exists, "error" until none
    // does.
    bool expect_match = kind == "assert";
    Duration limit = ParseOr(op, "timeout", expect_match ? run.timeouts.assert_ : run.timeouts.error);
    auto [ctx, cancel] = ctx::WithTimeout(parent, std::chrono::duration_cast<ctx::Clock::duration>(limit));
    for (const auto& obj : *objects) {
      log("RUN", Describe(obj));
      // The latest reason for not being done, kept for the message at the deadline.
      std::string last;
      while (true) {
        auto t = Resolve(ctx, cluster_, obj);
        Result<std::string> why = t ? Mismatch(ctx, cluster_, *t) : Result<std::string>(Fail(t.error()));
        if (why) {
          bool holds = why->empty();
          // No mismatch ends an "assert"; any mismatch, including a missing object, ends an
          // "error". A lookup that failed settles neither and is tried again.
          if (holds == expect_match) break;
          last = expect_match ? *why : "the resource matches";
        } else if (!Expired(ctx)) {
          // Once the deadline has passed, errors are likely to be about the deadline itself, so
          // the earlier and more useful reason is kept.
          last = why.error().Message();
          // Messages with this text end the operation at once instead of being retried until the
          // deadline.
          if (why.error().Message().find("Internal error") != std::string::npos) {
            log("ERROR", last);
            return Fail(why.error());
          }
        }
        if (ctx.WaitFor(std::chrono::duration_cast<ctx::Clock::duration>(config_.poll_interval))) {
          // If the deadline came before any check gave a reason, the context's own message is
          // used.
          std::string msg = fmt::format("{} failed for {}: {}", expect_match ? "assertion" : "error assertion",
                                        Describe(obj), last.empty() ? ctx.Err()->Message() : last);
          while (!msg.empty() && msg.back() == '\n') msg.pop_back();
          log("ERROR", msg);
          return Fail(New(msg));
        }
      }
      log("DONE", Describe(obj));
    }
    return Ok();
  }

  if (kind == "delete") {
    Duration limit = ParseOr(op, "timeout", run.timeouts.delete_);
    auto [ctx, cancel] = ctx::WithTimeout(parent, std::chrono::duration_cast<ctx::Clock::duration>(limit));
    for (const auto& obj : *objects) {
      log("RUN", Describe(obj));
      // Unlike apply, delete doesn't wait for an unknown kind to appear.
      auto t = Resolve(ctx, cluster_, obj);
      if (!t) {
        log("ERROR", t.error().Message());
        return Fail(t.error());
      }
      // An object that is already gone counts as deleted.
      if (Status s = cluster_.client->Delete(ctx, t->gvr, t->ns, t->name,
                                             {.propagation = kube::Propagation::kBackground});
          !s && !kube::IsNotFound(s.error())) {
        log("ERROR", s.error().Message());
        return Fail(s.error());
      }
      // The server may accept a delete long before the object goes, for example while finalizers
      // run, so this polls until a Get says not found. Other Get errors are retried until the
      // deadline. With background propagation, dependents may outlive the object and aren't waited
      // for.
      while (true) {
        auto got = cluster_.client->Get(ctx, t->gvr, t->ns, t->name);
        if (!got && kube::IsNotFound(got.error())) break;
        if (ctx.WaitFor(std::chrono::duration_cast<ctx::Clock::duration>(config_.poll_interval))) {
          std::string msg = "resource " + Describe(obj) + " was not deleted: " + ctx.Err()->Message();
          log("ERROR", msg);
          return Fail(New(msg));
        }
      }
      log("DONE", Describe(obj));
    }
    return Ok();
  }
  return Fail(Errorf("unsupported operation {}", kind));
}

Status Runner::RunStep(const ctx::Ctx& ctx, TestRun& run, const json::Value& step) {
  std::string name = step.value("name", "");
  // A part that is missing or null acts as an empty list.
  auto list = [&step](const char* part) {
    return step.contains(part) && step[part].is_array() ? step[part] : json::Value::array();
  };
  Logf("    | {} | {} | TRY | RUN |", run.test->name, name);
  // The first failure in "try" skips its remaining operations and becomes the step's result.
  std::optional<Error> failed;
  for (const auto& op : list("try")) {
    if (Status s = RunOperation(ctx, run, name, op); !s) {
      failed = s.error();
      break;
    }
  }
  if (failed) {
    Logf("    | {} | {} | CATCH | RUN |", run.test->name, name);
    // Results of "catch" and "finally" operations are dropped: they can't hide the first error or
    // fail a step whose "try" passed, and one failing doesn't stop the next.
    for (const auto& op : list("catch")) (void)RunOperation(ctx, run, name, op);
  }
  if (!list("finally").empty()) {
    Logf("    | {} | {} | FINALLY | RUN |", run.test->name, name);
    for (const auto& op : list("finally")) (void)RunOperation(ctx, run, name, op);
  }
  Logf("    | {} | {} | TRY | {} |", run.test->name, name, failed ? "ERROR" : "DONE");
  if (failed) return Fail(*failed);
  return Ok();
}

// Runs the tests one after another; a failing test doesn't keep later ones from running. Each test
// adds to exactly one of passed, failed and skipped.
Result<Report> Runner::Run(const ctx::Ctx& ctx, const std::vector<Test>& tests) {
  Report report;
  for (const auto& test : tests) {
    TestRun run;
    run.test = &test;
    run.timeouts = config_.timeouts;
    const json::Value& spec = test.spec;
    const json::Value timeouts = spec.contains("timeouts") ? spec["timeouts"] : json::Value::object();
    // Each timeout is taken from the test's spec when given there, else from the configuration.
    run.timeouts.apply = ParseOr(timeouts, "apply", run.timeouts.apply);
    run.timeouts.assert_ = ParseOr(timeouts, "assert", run.timeouts.assert_);
    run.timeouts.cleanup = ParseOr(timeouts, "cleanup", run.timeouts.cleanup);
    run.timeouts.delete_ = ParseOr(timeouts, "delete", run.timeouts.delete_);
    run.timeouts.error = ParseOr(timeouts, "error", run.timeouts.error);
    run.timeouts.exec = ParseOr(timeouts, "exec", run.timeouts.exec);
    if (spec.value("skip", false)) {
      Logf("--- SKIP: {}", test.name);
      ++report.skipped;
      continue;
    }
    Logf("=== RUN   {}", test.name);
    bool ok = true;
    // When the context has already ended, the remaining tests count as failed without running a
    // step, so a cancelled run can't look like a pass.
    if (auto err = ctx.Err()) {
      ok = false;
      Logf("    | {} | {}", test.name, err->Message());
    } else if (spec.contains("steps") && spec["steps"].is_array()) {
      for (const auto& step : spec["steps"]) {
        // Later steps may build on this one, so the first failed step ends the test.
        if (Status s = RunStep(ctx, run, step); !s) {
          ok = false;
          break;
        }
      }
    }
    if (config_.cleanup) {
      // Cleanup starts from a new context, so objects are still deleted after the caller's context
      // was cancelled. One timeout covers all the deletes.
      auto [cctx, cancel] = ctx::WithTimeout(ctx::Ctx(), std::chrono::duration_cast<ctx::Clock::duration>(run.timeouts.cleanup));
      // Newest first, so an object applied into a namespace created by the same test is deleted
      // before that namespace. Failures are ignored and don't change the result.
      for (auto it = run.applied.rbegin(); it != run.applied.rend(); ++it) {
        (void)cluster_.client->Delete(cctx, it->first, it->second.first, it->second.second,
                                      {.propagation = kube::Propagation::kBackground});
      }
    }
    if (ok) {
      Logf("--- PASS: {}", test.name);
      ++report.passed;
    } else {
      Logf("--- FAIL: {}", test.name);
      ++report.failed;
      // Called after the cleanup deletes were sent, so the callback may find the test's objects
      // already gone.
      if (on_failure_) on_failure_(test);
    }
  }
  return report;
}

}  // namespace qo::tavlin::chainsaw
