// The image configuration ("config blob"): kept as the JSON object it was read
// from, so members this code does not know survive a read-modify-write;
// typed accessors read and set the members images are built with.
//
//   v1::ConfigFile cfg = QO_TRY(v1::ConfigFile::Parse(raw));
//   cfg.SetEnv({"PATH=/bin"});
//   cfg.AppendHistory({.created = "2024-01-01T00:00:00Z", .created_by = "qo"});
//   std::string out = cfg.Marshal();
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "lib/oci/v1/hash.h"
#include "lib/oci/v1/manifest.h"

namespace qo::oci::v1 {

// The zero time as Go writes it; images without a creation time carry it.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// One step of an image's history. `empty_layer` steps made no layer.
struct History {
  std::string author;
  std::string created;  // RFC 3339
  std::string created_by;
  std::string comment;
  bool empty_layer = false;

  bool operator==(const History&) const = default;

  static constexpr auto kFields = json::Fields(
      json::Field(&History::author, "author", json::kOmitEmpty),
      json::Field(&History::created, "created", json::kOmitEmpty),
      json::Field(&History::created_by, "created_by", json::kOmitEmpty),
      json::Field(&History::comment, "comment", json::kOmitEmpty),
      json::Field(&History::empty_layer, "empty_layer", json::kOmitEmpty));
};

// RFC 3339 text of a time as Go writes it ("2024-01-02T03:04:05Z"; fractions
// of a second only when there are any).
std::string FormatTime(std::chrono::system_clock::time_point t);

class ConfigFile {
 public:
  // A configuration with the members every image has: architecture, os,
  // rootfs {"type": "layers", "diff_ids": []} and config {}.
  ConfigFile();

  // Reads a configuration. Text that is not a JSON object is an error; members
  // of unexpected types are kept as they are and read as empty.
  static Result<ConfigFile> Parse(std::string_view text);

  // The JSON text (Go's json.Marshal: members in the order read or set).
  std::string Marshal() const;
  // The whole document, for members without an accessor.
  const json::OrderedValue& Raw() const { return doc_; }
  json::OrderedValue& MutableRaw() { return doc_; }

  std::string Architecture() const;
  void SetArchitecture(std::string_view v);
  std::string OS() const;
  void SetOS(std::string_view v);
  std::string Variant() const;
  void SetVariant(std::string_view v);
  std::string OSVersion() const;
  void SetOSVersion(std::string_view v);
  // Architecture, os, variant and os.version together.
  v1::Platform Platform() const;
  void SetPlatform(const v1::Platform& p);

  std::string Created() const;
  void SetCreated(std::string_view rfc3339);
  std::string Author() const;
  void SetAuthor(std::string_view v);

  std::vector<History> GetHistory() const;
  void SetHistory(const std::vector<History>& h);
  void AppendHistory(const History& h);

  // rootfs.diff_ids; entries that are not digests are skipped.
  std::vector<Hash> DiffIDs() const;
  void SetDiffIDs(const std::vector<Hash>& ids);

  // Members of "config" (the container defaults).
  std::vector<std::string> Env() const;
  void SetEnv(const std::vector<std::string>& env);
  // Sets NAME=value, replacing an existing NAME.
  void SetEnvVar(std::string_view name, std::string_view value);
  std::vector<std::string> Entrypoint() const;
  void SetEntrypoint(const std::vector<std::string>& v);
  std::vector<std::string> Cmd() const;
  void SetCmd(const std::vector<std::string>& v);
  std::string WorkingDir() const;
  void SetWorkingDir(std::string_view v);
  std::string User() const;
  void SetUser(std::string_view v);
  std::map<std::string, std::string> Labels() const;
  void SetLabels(const std::map<std::string, std::string>& labels);
  void SetLabel(std::string_view key, std::string_view value);
  std::vector<std::string> ExposedPorts() const;

  bool operator==(const ConfigFile& o) const { return doc_ == o.doc_; }

 private:
  explicit ConfigFile(json::OrderedValue doc) : doc_(std::move(doc)) {}
  json::OrderedValue& ContainerConfig();
  const json::OrderedValue* Member(std::string_view key) const;
  std::string StringMember(std::string_view key) const;
  void SetStringMember(std::string_view key, std::string_view v, bool omit_empty);

  json::OrderedValue doc_;
};

}  // namespace qo::oci::v1
