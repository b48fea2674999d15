// JSON codec throughput on a generated list of CRD-like objects (~20 MB).
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"

namespace qo::json {
namespace {

// Generates one large JSON list and times writers, parsers and typed records on it, so that their
// byte rates can be set side by side. The inputs form a lazy chain of function-local statics:
// Document() builds the tree, DocumentText() serializes it, ParsedDocument() parses that text
// back, and Records() converts the tree to structs. Each benchmark fetches its input before its
// loop, which keeps this setup out of the measured time. Writers report the size of their output
// and parsers the size of the text they read.
Value MakeObject(int i) {
  std::string n = std::to_string(i);
  Value props = Value::object();
  for (int p = 0; p < 12; ++p) {
    std::string pn = std::to_string(p);
    // The remainders have different periods, so the fields mix value types. For p = 3 and i = 7
    // the type is "string", the default 3007, the minimum 1.5 and the last flag false. The quotes
    // in the description make the writer escape.
    props["field" + pn] = {
        {"type", p % 3 == 0 ? "string" : (p % 3 == 1 ? "integer" : "object")},
        {"description", "Field " + pn + " of the composite resource. It configures the <managed> resources "
                        "and is copied to \"status\" & events when it changes."},
        {"default", p % 2 == 0 ? Value("value-" + pn) : Value(p * 1000 + i)},
        {"minimum", p * 0.5},
        {"enum", {"Alpha", "Beta", "Gamma"}},
        {"x-kubernetes-preserve-unknown-fields", p % 4 == 0},
    };
  }
  // nlohmann turns a braced list of pairs that start with a string into an object and other lists
  // into arrays, so the nesting of braces decides the shape. The uid's last group is padded to 12
  // characters: 7 becomes eleven zeros and a 7. The min stops the unsigned count from wrapping if
  // the number were longer than that.
  return {
      {"apiVersion", "apiextensions.crossplane.io/v1"},
      {"kind", "CompositeResourceDefinition"},
      {"metadata",
       {{"name", "xnetworks" + n + ".platform.example.org"},
        {"namespace", "crossplane-system"},
        {"uid", "6f1c2f8e-0d5b-4c47-9d8e-" + std::string(12 - std::min<size_t>(12, n.size()), '0') + n},
        {"resourceVersion", std::to_string(100000 + i)},
        {"generation", i % 7 + 1},
        {"creationTimestamp", "2024-05-01T12:00:00Z"},
        {"labels", {{"app.kubernetes.io/name", "network"}, {"tier", "platform"}, {"index", n}}},
        {"annotations",
         {{"kubectl.kubernetes.io/last-applied-configuration",
           R"({"apiVersion":"v1","kind":"X","metadata":{"name":"x)" + n + R"("}})"},
          {"note", "naïve café — ünïcödé text"}}}}},
      {"spec",
       {{"group", "platform.example.org"},
        {"names", {{"kind", "XNetwork"}, {"plural", "xnetworks"}}},
        {"versions",
         {{{"name", "v1alpha1"},
           {"served", true},
           {"referenceable", true},
           {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"properties", props}}}}}}}}}},
      {"status",
       {{"conditions",
         {{{"type", "Ready"}, {"status", "True"}, {"reason", "Available"}, {"lastTransitionTime",
                                                                            "2024-05-01T12:00:05Z"}},
          {{"type", "Synced"}, {"status", "True"}, {"reason", "ReconcileSuccess"}, {"observedGeneration", i}}}},
        {"ratio", 0.25 + i * 1e-3},
        {"tiny", 1.5e-9}}},
  };
}

const Value& Document() {
  static const Value doc = [] {
    Value items = Value::array();
    std::string probe;
    size_t total = 0;
    // Stops after the first object that takes the sum to 20 MiB (20,971,520 bytes) or beyond, so
    // the object count follows from the size of the objects.
    for (int i = 0; total < 20u * 1024 * 1024; ++i) {
      Value obj = MakeObject(i);
      probe.clear();
      (void)AppendValue(probe, obj);
      // The extra byte stands for the comma between array elements.
      total += probe.size() + 1;
      // The object is measured first because the move empties it.
      items.push_back(std::move(obj));
    }
    return Value{{"apiVersion", "v1"}, {"kind", "List"}, {"items", std::move(items)}};
  }();
  return doc;
}

// The parsing benchmarks use the size of this text as their bytes per iteration.
const std::string& DocumentText() {
  static const std::string text = *Marshal(Document());
  return text;
}

void BM_WriteCompact(benchmark::State& state) {
  const Value& doc = Document();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity in practice, so later iterations write into memory that is
    // already allocated and the figure is not dominated by string growth.
    out.clear();
    (void)AppendValue(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration writes the same text, so the size left by the last one stands for all: 10
  // iterations of 20 MB count as 200 MB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

// The same document as a parse leaves it (nodes allocated in order).
const Value& ParsedDocument() {
  static const Value doc = *Parse(DocumentText());
  return doc;
}

// Same loop as BM_WriteCompact over equal content; a gap between the two figures points to how the
// nodes lie in memory.
void BM_WriteParsed(benchmark::State& state) {
  const Value& doc = ParsedDocument();
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)AppendValue(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteParsed)->Unit(benchmark::kMillisecond);

// One object at a time, so the tree stays in cache: the writer's own cost.
void BM_WriteSmallParsed(benchmark::State& state) {
  // The round trip through text gives this object the node layout of a parse, as in
  // ParsedDocument().
  static const Value one = *Parse(*Marshal(MakeObject(7)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)AppendValue(out, one);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteSmallParsed);

void BM_WriteIndented(benchmark::State& state) {
  const Value& doc = Document();
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)AppendValue(out, doc, Indented());
    benchmark::DoNotOptimize(out.data());
  }
  // The size includes the whitespace, so the byte rate covers more output than the compact
  // writer's for the same document.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteIndented)->Unit(benchmark::kMillisecond);

void BM_WriteOrdered(benchmark::State& state) {
  // Static because the library may enter this function several times while it settles on an
  // iteration count; the parse then happens once.
  static const OrderedValue doc = *ParseOrdered(DocumentText());
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)AppendValue(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteOrdered)->Unit(benchmark::kMillisecond);

void BM_EncodeToSink(benchmark::State& state) {
  const Value& doc = Document();
  size_t written = 0;
  // The sink counts the pieces and drops them, so no output string is built here. It refers to
  // written, which must therefore be declared before the encoder and outlive it.
  Encoder enc([&](std::string_view s) -> Status {
    written += s.size();
    benchmark::DoNotOptimize(s.data());
    return Ok();
  });
  for (auto _ : state) (void)enc.Encode(doc);
  // The sink has already added up the bytes of every iteration, so this total is not multiplied by
  // the iteration count.
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_EncodeToSink)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const std::string& text = DocumentText();
  for (auto _ : state) {
    auto v = Parse(text);
    benchmark::DoNotOptimize(v);
    // Freeing the tree is not parsing.
    state.PauseTiming();
    // Assigning an empty value frees the tree while the clock is stopped; left to v's destructor,
    // that would happen after timing resumes.
    v = Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_ParseOrdered(benchmark::State& state) {
  const std::string& text = DocumentText();
  for (auto _ : state) {
    auto v = ParseOrdered(text);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    // Frees the tree off the clock, as in BM_Parse.
    v = OrderedValue();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseOrdered)->Unit(benchmark::kMillisecond);

// Typed records of the same shape, written and read through their field tables.
struct Condition {
  std::string type;
  std::string status;
  std::string reason;
  std::string last_transition_time;
  int64_t observed_generation = 0;
  static constexpr auto kFields =
      Fields(Field(&Condition::type, "type"), Field(&Condition::status, "status"),
             Field(&Condition::reason, "reason", kOmitEmpty),
             Field(&Condition::last_transition_time, "lastTransitionTime", kOmitEmpty),
             Field(&Condition::observed_generation, "observedGeneration", kOmitEmpty));
};

struct ObjectMeta {
  std::string name;
  // The underscore avoids the C++ keyword; the table still maps the member to the key "namespace".
  std::string namespace_;
  std::string uid;
  std::string resource_version;
  int64_t generation = 0;
  std::optional<std::string> creation_timestamp;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  static constexpr auto kFields = Fields(
      Field(&ObjectMeta::name, "name", kOmitEmpty), Field(&ObjectMeta::namespace_, "namespace", kOmitEmpty),
      Field(&ObjectMeta::uid, "uid", kOmitEmpty), Field(&ObjectMeta::resource_version, "resourceVersion", kOmitEmpty),
      Field(&ObjectMeta::generation, "generation", kOmitEmpty),
      Field(&ObjectMeta::creation_timestamp, "creationTimestamp"), Field(&ObjectMeta::labels, "labels", kOmitEmpty),
      Field(&ObjectMeta::annotations, "annotations", kOmitEmpty));
};

struct TypedObject {
  std::string api_version;
  std::string kind;
  ObjectMeta metadata;
  // Kept as a generic tree, so the typed benchmarks also include the cost of untyped JSON for this
  // part of each object.
  Value spec;
  // Inside TypedObject this name hides the Status type that the sink in BM_EncodeToSink returns.
  struct Status {
    std::vector<Condition> conditions;
    double ratio = 0;
    double tiny = 0;
    static constexpr auto kFields = Fields(Field(&Status::conditions, "conditions", kOmitEmpty),
                                           Field(&Status::ratio, "ratio"), Field(&Status::tiny, "tiny"));
  } status;
  static constexpr auto kFields =
      Fields(Field(&TypedObject::api_version, "apiVersion"), Field(&TypedObject::kind, "kind"),
             Field(&TypedObject::metadata, "metadata"), Field(&TypedObject::spec, "spec", kOmitEmpty),
             Field(&TypedObject::status, "status"));
};

struct TypedList {
  std::string api_version;
  std::string kind;
  std::vector<TypedObject> items;
  static constexpr auto kFields = Fields(Field(&TypedList::api_version, "apiVersion"),
                                         Field(&TypedList::kind, "kind"), Field(&TypedList::items, "items"));
};

// Converted from the tree rather than from text, so the records hold the same data that the other
// benchmarks write.
const TypedList& Records() {
  static const TypedList list = *FromJSON<TypedList>(Document());
  return list;
}

void BM_MarshalRecords(benchmark::State& state) {
  const TypedList& list = Records();
  size_t n = 0;
  for (auto _ : state) {
    auto text = Marshal(list);
    // The text lives for one iteration only, so its size is saved for the byte count after the
    // loop.
    n = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_MarshalRecords)->Unit(benchmark::kMillisecond);

void BM_UnmarshalRecords(benchmark::State& state) {
  const std::string& text = DocumentText();
  for (auto _ : state) {
    // The records are destroyed at the end of each iteration with the clock running, so unlike
    // BM_Parse this figure includes freeing them.
    auto list = Unmarshal<TypedList>(text);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_UnmarshalRecords)->Unit(benchmark::kMillisecond);

// Reference points: nlohmann's own writer and parser on the same document.
void BM_ReferenceDump(benchmark::State& state) {
  const Value& doc = Document();
  size_t n = 0;
  for (auto _ : state) {
    // dump() returns a new string each time, so its allocation is part of this figure, whereas the
    // AppendValue benchmarks reuse one buffer.
    std::string s = doc.dump();
    n = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_ReferenceDump)->Unit(benchmark::kMillisecond);

void BM_ReferenceParse(benchmark::State& state) {
  const std::string& text = DocumentText();
  for (auto _ : state) {
    // nlohmann's parser reports malformed input by throwing, so v is a plain value here and not a
    // result to unwrap.
    Value v = Value::parse(text);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    v = Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReferenceParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qo::json
