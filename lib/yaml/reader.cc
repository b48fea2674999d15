/*
 * Turns YAML text into JSON values, or into node trees that keep positions and comments. Both
 * routes first bring UTF-16 input to UTF-8 and then pull events one at a time from events::Reader.
 * RunJSON passes them to JSONBuilder, which grows the value in place on a stack of open
 * collections, resolves anchors and merges, and hands each finished document to a callback that
 * may stop the run. ParseStream passes them to NodeBuilder, which uses CommentFinder to pick
 * comments out of the source text. NodeToJSON joins the two by replaying a tree through
 * JSONBuilder, so trees and text follow the same value rules. The first error ends a run.
 */
#include "lib/yaml/reader.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"
#include "lib/yaml/events.h"
#include "lib/yaml/resolve.h"

namespace qo::yaml {
namespace {

using nlohmann::json;

// Tags arrive here already expanded, so ScalarValue cuts this prefix off to get names such as int.
// A tag without it counts as local and leaves the scalar as text.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// The position and the bare problem travel in an attached Location, so a caller can get at them
// even when the message names no line.
Error SyntaxError(std::string msg, const Mark& mark, std::string problem) {
  return Error::Make(std::move(msg), {}, kSyntaxError, std::nullopt,
                     std::make_shared<Location>(mark, std::move(problem)));
}

// An error found while turning events into values, worded as Go's YAML
// decoder words it: "yaml: problem", without a line.
Error DecodeError(const Mark& mark, std::string problem) {
  // The message is built in its own statement because the next line moves problem away. Within a
  // single call the order of the two would not be fixed.
  std::string msg = "yaml: " + problem;
  return SyntaxError(std::move(msg), mark, std::move(problem));
}

// An error of our own about a value: "yaml: line L: problem".
Error LocatedError(const Mark& mark, std::string problem) {
  std::string msg = fmt::format("yaml: line {}: {}", mark.line + 1, problem);
  return SyntaxError(std::move(msg), mark, std::move(problem));
}

// UTF-16 text with a byte order mark as UTF-8 (without the mark), in
// `storage`. Any other text, and UTF-16 that does not decode (the parser then
// reports why), is returned as it is.
std::string_view Utf8Input(std::string_view text, std::string& storage) {
  const bool le = text.starts_with("\xFF\xFE"), be = text.starts_with("\xFE\xFF");
  if ((!le && !be) || text.size() % 2 != 0) return text;
  // Joins two bytes in the order that the mark announced: the bytes 41 00 after FF FE give 0x0041.
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
    return le ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  std::string out;
  // A two-byte unit needs at most three bytes in UTF-8, and a four-byte surrogate pair needs four,
  // so this reservation is enough for the whole text.
  out.reserve(text.size() * 3 / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    char32_t r = unit(i);
    // A low surrogate without a high one before it cannot be decoded, so the input goes back
    // untouched.
    if (r >= 0xDC00 && r <= 0xDFFF) return text;
    if (r >= 0xD800 && r <= 0xDBFF) {
      if (i + 4 > text.size()) return text;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return text;
      // Each half of the pair carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600. The extra step of two then skips the low half.
      r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    gofmt::AppendRune(out, r);
  }
  // Storage is filled once the whole text has decoded. The returned view points into it, so the
  // caller must keep storage alive for as long as the view is used.
  storage = std::move(out);
  return storage;
}

// One parse event, from libyaml or replayed from a node tree.
struct Event {
  enum Type { kDocumentStart, kDocumentEnd, kScalar, kSequenceStart, kMappingStart, kCollectionEnd, kAlias };
  Type type;
  // The views borrow from the parser event or node they were made from, so an Event has to be
  // handled before its source changes.
  std::string_view anchor;  // alias: the name referred to
  std::string_view tag;
  std::string_view value;
  bool plain = false;  // a plain scalar
  Mark start;           // for errors: line and column
};

// Builds JSON values from events with the Kubernetes reading rules.
class JSONBuilder {
 public:
  // Takes one event; after a document end, done() is true and TakeRoot()
  // gives the document's value.
  Status Handle(const Event& ev) {
    switch (ev.type) {
      case Event::kDocumentStart:
        Reset();
        return Ok();
      case Event::kDocumentEnd:
        done_ = true;
        return Ok();
      case Event::kScalar: {
        // Keys that need more care go the long way: an anchor must be recorded, "<<" may be a
        // merge, and a plain key such as 0x10 must first be resolved so that it becomes "16".
        if (ev.anchor.empty() && !stack_.empty() && stack_.back().is_map && stack_.back().expect_key &&
            ev.tag.empty() && ev.value != "<<" &&
            (!ev.plain || ResolvePlain(ev.value).type == Scalar::Type::kString)) {
          // The common case of a string key, without a JSON value in between.
          Count(1, 0);
          Frame& f = stack_.back();
          f.key.assign(ev.value);
          f.expect_key = false;
          return Ok();
        }
        json v = QO_TRY(ScalarValue(ev));
        Count(1, 0);
        // The anchor takes its copy first, because Place moves the value away.
        if (!ev.anchor.empty()) DefineScalarAnchor(ev.anchor, v);
        return Place(std::move(v), ev);
      }
      case Event::kAlias:
        return Alias(ev);
      case Event::kSequenceStart:
      case Event::kMappingStart:
        return Open(ev);
      case Event::kCollectionEnd:
        return Close();
    }
    return Ok();
  }

  bool done() const { return done_; }
  // Moves the value out and clears done_, which readies the builder for the next document.
  // Everything else is cleared when that document starts.
  json TakeRoot() {
    done_ = false;
    return std::move(root_);
  }

 private:
  // Holds a full copy of the anchored value, so that an alias can be served without going back to
  // the events. The nodes field is its size for the aliasing limit.
  struct Anchor {
    json value;
    size_t nodes = 0;
    // Tells apart successive definitions of one name, so that a collection which ends late does
    // not overwrite a newer definition made inside it.
    uint64_t generation = 0;
    bool open = true;
  };

  struct Frame {
    // Points at the collection being filled, inside root_, inside the parent's value or at temp.
    // It stays valid because a parent receives no further items until its child has closed and
    // been popped.
    json* target = nullptr;
    bool is_map = false;
    // Flips between key and value within a map; sequences ignore it.
    bool expect_key = true;
    bool merge_next = false;  // the pending value is a "<<" merge
    std::string key;
    // Set when this collection is the value of a "<<" key: it is built
    // aside and merged into `merge_into` when it ends.
    std::unique_ptr<json> temp;
    json* merge_into = nullptr;
    std::string anchor;
    uint64_t anchor_generation = 0;
    // The node count just before this collection, from which Close works out how many nodes it
    // holds.
    size_t decode_start = 0;
    Mark start;
  };

  // Anchors and alias counts do not carry over between documents. The generation counter is left
  // running, so its numbers are not used twice.
  void Reset() {
    root_ = json();
    stack_.clear();
    anchors_.clear();
    decode_count_ = 0;
    alias_count_ = 0;
  }

  void Count(size_t decoded, size_t aliased) {
    decode_count_ += decoded;
    alias_count_ += aliased;
  }

  // The permitted share of aliased nodes falls in a straight line from 0.99 at 400,000 nodes to
  // 0.10 at 4,000,000. Halfway, at 2,200,000, it is 0.99 - 0.89 * 0.5 = 0.545.
  static double AllowedAliasRatio(size_t decode_count) {
    constexpr double kLow = 400000, kHigh = 4000000;
    if (decode_count <= kLow) return 0.99;
    if (decode_count >= kHigh) return 0.10;
    return 0.99 - 0.89 * ((static_cast<double>(decode_count) - kLow) / (kHigh - kLow));
  }

  Result<json> ScalarValue(const Event& ev) {
    std::string_view tag = ev.tag;
    if (tag.empty() || tag == "!") {
      // Quoted scalars and those tagged with a lone "!" are text whatever they look like, so "1"
      // in quotes stays a string.
      if (!ev.plain || !tag.empty()) return json(std::string(ev.value));
      return QO_TRY(Typed(ResolvePlain(ev.value), ev));
    }
    if (!tag.starts_with(kTagPrefix)) return json(std::string(ev.value));  // local tags
    std::string_view short_tag = tag.substr(kTagPrefix.size());
    if (short_tag == "str") return json(std::string(ev.value));
    if (short_tag == "timestamp") {
      // Timestamps are read as their text.
      if (IsTimestamp(ev.value)) return json(std::string(ev.value));
      return Fail(DecodeError(ev.start, fmt::format("cannot decode {} `{}` as a !!timestamp",
                                                     ShortTypeTag(ResolvePlain(ev.value), ev.value), ev.value)));
    }
    if (short_tag == "binary") return QO_TRY(DecodeBinary(ev));
    // The scalar's style is not consulted from here on, so with an explicit tag even a quoted
    // number is resolved: !!int "5" gives the number 5.
    Scalar s = ResolvePlain(ev.value);
    bool ok = false;
    if (short_tag == "int") {
      ok = s.type == Scalar::Type::kInt || s.type == Scalar::Type::kUint;
    } else if (short_tag == "float") {
      // Whole numbers are accepted under !!float and widened, so !!float 3 becomes 3.0 and does
      // not fail the check below.
      if (s.type == Scalar::Type::kInt) {
        s.type = Scalar::Type::kFloat;
        s.f = static_cast<double>(s.i);
      } else if (s.type == Scalar::Type::kUint) {
        s.type = Scalar::Type::kFloat;
        s.f = static_cast<double>(s.u);
      }
      ok = s.type == Scalar::Type::kFloat;
    } else if (short_tag == "bool") {
      ok = s.type == Scalar::Type::kBool;
    } else if (short_tag == "null") {
      ok = s.type == Scalar::Type::kNull;
    } else if (short_tag == "merge") {
      // The text is returned as a value; Place looks at the tag again to decide whether it is a
      // merge key.
      ok = ev.value == "<<";
      if (ok) return json(std::string(ev.value));
    } else {
      return json(std::string(ev.value));  // other standard tags: the text
    }
    if (!ok) {
      // The message names what the text did resolve to: !!int x gives "cannot decode !!str `x` as
      // a !!int".
      return Fail(DecodeError(ev.start, fmt::format("cannot decode {} `{}` as a !!{}", ShortTypeTag(s, ev.value),
                                                     ev.value, short_tag)));
    }
    return QO_TRY(Typed(s, ev));
  }

  // Names a resolved type for error messages. The resolver reports a timestamp as a string, so the
  // text itself is tested to tell the two apart.
  static std::string ShortTypeTag(const Scalar& s, std::string_view text) {
    switch (s.type) {
      case Scalar::Type::kNull: return "!!null";
      case Scalar::Type::kBool: return "!!bool";
      case Scalar::Type::kInt:
      case Scalar::Type::kUint: return "!!int";
      case Scalar::Type::kFloat: return "!!float";
      case Scalar::Type::kString: return IsTimestamp(text) ? "!!timestamp" : "!!str";
    }
    return "!!str";
  }

  Result<json> Typed(const Scalar& s, const Event& ev) {
    switch (s.type) {
      case Scalar::Type::kNull: return json(nullptr);
      case Scalar::Type::kBool: return json(s.b);
      case Scalar::Type::kInt: return json(s.i);
      case Scalar::Type::kUint: return json(s.u);
      case Scalar::Type::kFloat:
        return json(s.f);  // infinities and NaN fail in Place unless used as keys
      case Scalar::Type::kString: return json(std::string(ev.value));
    }
    return json(nullptr);
  }

  static Result<json> DecodeBinaryText(std::string_view in, const Mark& at) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t chars = 0, pad = 0;
    for (char c : in) {
      if (c == '\n' || c == '\r') continue;
      if (c == '=') {
        pad++;
        chars++;
        continue;
      }
      size_t d = kAlphabet.find(c);
      // Padding may only stand at the end, so a data character after "=" is refused just like one
      // outside the alphabet.
      if (d == std::string_view::npos || pad > 0) {
        return Fail(DecodeError(at, "!!binary value contains invalid base64 data"));
      }
      chars++;
      // Each character adds six bits, and a byte leaves as soon as eight are waiting. "TWE="
      // supplies 18 bits, which give the two bytes "Ma" and leave two bits unused. Older bits
      // shifted out of the top have already been written.
      acc = (acc << 6) | static_cast<uint32_t>(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
    // Padding counts towards the length, so "TWE" fails for having three characters and "T==="
    // fails for having three pads. Empty text passes and gives an empty string.
    if (chars % 4 != 0 || pad > 2) return Fail(DecodeError(at, "!!binary value contains invalid base64 data"));
    return json(ValidUTF8(out));
  }

  Result<json> DecodeBinary(const Event& ev) { return DecodeBinaryText(ev.value, ev.start); }

  // Invalid UTF-8 sequences replaced by U+FFFD, as JSON text needs.
  static std::string ValidUTF8(const std::string& s) {
    std::string out;
    size_t i = 0, n = s.size();
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The leading bits of the first byte give the sequence length. A stray continuation byte or
      // an impossible lead byte gives 0 and is replaced.
      size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      bool ok = len > 0 && i + len <= n;
      uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; ok && k < len; k++) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (ok) {
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects code points written in more bytes than they need, surrogates, and values past
        // the Unicode range. C0 80, for example, decodes to 0, below the two-byte minimum of 0x80.
        ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
      }
      if (ok) {
        out.append(s, i, len);
        i += len;
      } else {
        out += "\xEF\xBF\xBD";
        // Only one byte is passed over, so the following ones get their own chance: E2 82 41 gives
        // two replacement characters and then "A".
        i++;
      }
    }
    return out;
  }

  // JSON keys must be strings, so scalar keys are written out as text. Floats are narrowed to 32
  // bits first, which means keys that differ beyond that precision become the same key.
  Result<std::string> KeyText(const json& v, const Mark& at) {
    switch (v.type()) {
      case json::value_t::string: return v.get<std::string>();
      case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
      case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
      case json::value_t::number_float: return FormatFloatG32(static_cast<float>(v.get<double>()));
      case json::value_t::boolean: return std::string(v.get<bool>() ? "true" : "false");
      case json::value_t::null: return Fail(LocatedError(at, "unsupported map key: null"));
      // Reached when an alias used as a key refers to a collection; a collection written directly
      // as a key is refused in Open.
      default: return Fail(LocatedError(at, "invalid map key: a mapping key must be a scalar"));
    }
  }

  // A scalar is complete at once, so its anchor can be referred to immediately. The new generation
  // also keeps an enclosing collection of the same name from replacing it on closing.
  void DefineScalarAnchor(std::string_view name, const json& v) {
    Anchor& a = anchors_[std::string(name)];
    a.value = v;
    a.nodes = 1;
    a.generation = ++generation_;
    a.open = false;
  }

  // As Go's JSON encoder reports a float it cannot write.
  static Error NotFinite(const Mark& at, double f) {
    std::string problem = fmt::format("unsupported value: {}", std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf");
    return SyntaxError("json: " + problem, at, problem);
  }

  static Status CheckFinite(const json& v, const Mark& at) {
    // Only scalars need a look: collections were checked as they were built.
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return Fail(NotFinite(at, v.get<double>()));
    return Ok();
  }

  static Error WantMap(const Mark& at) {
    return DecodeError(at, "map merge requires map or sequence of maps as the value");
  }

  // Puts a finished scalar or alias value where the enclosing collection
  // expects it.
  Status Place(json&& v, const Event& ev) {
    if (stack_.empty()) {
      QO_TRY(CheckFinite(v, ev.start));
      root_ = std::move(v);
      return Ok();
    }
    Frame& f = stack_.back();
    if (!f.is_map) {
      QO_TRY(CheckFinite(v, ev.start));
      f.target->push_back(std::move(v));
      return Ok();
    }
    if (f.expect_key) {
      // A quoted "<<" without the merge tag is an ordinary key. For a real merge the key text is
      // not stored, just the fact that the next value is to be merged.
      if (ev.type == Event::kScalar && ev.value == "<<" &&
          ((ev.plain && ev.tag.empty()) || ev.tag == "tag:yaml.org,2002:merge")) {
        f.merge_next = true;
      } else {
        f.key = QO_TRY(KeyText(v, ev.start));
      }
      f.expect_key = false;
      return Ok();
    }
    f.expect_key = true;
    if (f.merge_next) {
      f.merge_next = false;
      // Collections written in place go through Open, so a value arriving here can be merged only
      // as an alias to a map. A scalar is refused, and so is an alias to a sequence, even a
      // sequence of maps.
      if (ev.type != Event::kAlias || !v.is_object()) return Fail(WantMap(ev.start));
      MergeInto(*f.target, v);
      return Ok();
    }
    QO_TRY(CheckFinite(v, ev.start));
    // A repeated key replaces the earlier value. The key string may be moved from, since the next
    // key assigns it afresh.
    f.target->get_ref<json::object_t&>().insert_or_assign(std::move(f.key), std::move(v));
    return Ok();
  }

  // Overwrites keys the target already has, so position decides: a key written after the merge
  // replaces the merged value, one written before it is replaced.
  static void MergeInto(json& target, const json& from) {
    for (auto it = from.begin(); it != from.end(); ++it) target[it.key()] = it.value();
  }

  Status Alias(const Event& ev) {
    auto it = anchors_.find(std::string(ev.anchor));
    if (it == anchors_.end()) {
      return Fail(DecodeError(ev.start, fmt::format("unknown anchor '{}' referenced", ev.anchor)));
    }
    Anchor& a = it->second;
    // The anchor is still being built, as in &a [*a], so there is no finished value to copy.
    if (a.open) {
      return Fail(DecodeError(ev.start, fmt::format("anchor '{}' value contains itself", ev.anchor)));
    }
    // An alias costs as much as the nodes it repeats, plus one for itself. This way nested aliases
    // are charged at their expanded size.
    Count(1 + a.nodes, a.nodes);
    // Small documents are exempt. Beyond that, 100,000 aliased nodes out of 101,000 give a ratio
    // of about 0.9901, over the allowed 0.99. The test comes before the copy, so the value that
    // breaks the limit is not expanded.
    if (alias_count_ > 100 && decode_count_ > 1000 &&
        static_cast<double>(alias_count_) / static_cast<double>(decode_count_) >
            AllowedAliasRatio(decode_count_)) {
      return Fail(DecodeError(ev.start, "document contains excessive aliasing"));
    }
    json copy = a.value;
    return Place(std::move(copy), ev);
  }

  Status Open(const Event& ev) {
    if (stack_.size() >= kMaxDepth) {
      return Fail(DecodeError(ev.start, fmt::format("exceeded max depth of {}", kMaxDepth)));
    }
    // Taken before the collection counts itself, so &a [1, 2] is later recorded as three nodes.
    size_t decode_start = decode_count_;
    Count(1, 0);
    bool is_map = ev.type == Event::kMappingStart;
    json fresh = is_map ? json::object() : json::array();
    Frame frame;
    frame.is_map = is_map;
    frame.start = ev.start;
    frame.decode_start = decode_start;
    if (stack_.empty()) {
      root_ = std::move(fresh);
      frame.target = &root_;
    } else {
      Frame& parent = stack_.back();
      if (!parent.is_map) {
        // An empty collection goes into the parent now and is filled in place, so nothing has to
        // be copied when it ends.
        parent.target->push_back(std::move(fresh));
        frame.target = &parent.target->back();
      } else if (parent.expect_key) {
        return Fail(LocatedError(ev.start, "invalid map key: a mapping key must be a scalar"));
      } else if (parent.merge_next) {
        // The heap allocation gives the temporary a fixed address, so target stays correct when
        // the frame is moved onto the stack or the stack grows.
        frame.temp = std::make_unique<json>(std::move(fresh));
        frame.target = frame.temp.get();
        frame.merge_into = parent.target;
        parent.merge_next = false;
        parent.expect_key = true;
      } else {
        // A repeated key finds its old slot, and the new collection replaces what was there.
        json& slot = (*parent.target)[parent.key];
        slot = std::move(fresh);
        frame.target = &slot;
        parent.expect_key = true;
      }
    }
    if (!ev.anchor.empty()) {
      frame.anchor = std::string(ev.anchor);
      Anchor& a = anchors_[frame.anchor];
      a.value = json();
      // Marks the name as unfinished until Close, which is how an alias inside its own collection
      // is noticed.
      a.open = true;
      a.generation = frame.anchor_generation = ++generation_;
    }
    // The push comes last because it may move the frames and leave the parent reference dangling.
    stack_.push_back(std::move(frame));
    return Ok();
  }

  Status Close() {
    Frame& f = stack_.back();
    if (!f.anchor.empty()) {
      auto it = anchors_.find(f.anchor);
      // For &a [&a 1] the inner scalar has taken over the name with a newer generation, so the
      // outer list must not claim it back.
      if (it != anchors_.end() && it->second.generation == f.anchor_generation) {
        it->second.value = *f.target;
        it->second.nodes = decode_count_ - f.decode_start;
        it->second.open = false;
      }
    }
    if (f.merge_into != nullptr) {
      json& value = *f.temp;
      if (value.is_object()) {
        MergeInto(*f.merge_into, value);
      } else {
        // All items are checked before any is merged, so a bad item leaves the target map
        // untouched.
        for (const json& item : value) {
          if (!item.is_object()) return Fail(WantMap(f.start));
        }
        // Merging overwrites, so going backwards lets earlier items win: <<: [{a: 1}, {a: 2}]
        // gives a = 1.
        for (auto it = value.rbegin(); it != value.rend(); ++it) MergeInto(*f.merge_into, *it);
      }
    }
    stack_.pop_back();
    return Ok();
  }

  json root_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  uint64_t generation_ = 0;
  size_t decode_count_ = 0;
  size_t alias_count_ = 0;
  bool done_ = false;
};

// Runs the JSON builder over the stream; `fn` gets each document and returns
// whether to go on.
Status RunJSON(std::string_view input, const std::function<Result<bool>(json&&, const Mark&)>& fn) {
  std::string storage;
  const std::string_view text = Utf8Input(input, storage);
  events::Reader reader(text);
  JSONBuilder builder;
  events::Event e;
  Mark doc_start;
  // Next yields false at the end of the stream. The same event object is refilled each round, so
  // the builder must be finished with its views before the next call.
  while (QO_TRY(reader.Next(&e))) {
    Event ev;
    ev.start = Mark{e.start.index, e.start.line, e.start.column};
    switch (e.type) {
      case events::Event::kDocumentStart:
        ev.type = Event::kDocumentStart;
        doc_start = Mark{e.start.offset, e.start.line, e.start.column};
        break;
      case events::Event::kDocumentEnd: ev.type = Event::kDocumentEnd; break;
      case events::Event::kScalar:
        ev.type = Event::kScalar;
        ev.value = e.value;
        ev.plain = e.style == ScalarStyle::kPlain;
        break;
      case events::Event::kAlias: ev.type = Event::kAlias; break;
      case events::Event::kSequenceStart: ev.type = Event::kSequenceStart; break;
      case events::Event::kMappingStart: ev.type = Event::kMappingStart; break;
      case events::Event::kSequenceEnd:
      case events::Event::kMappingEnd: ev.type = Event::kCollectionEnd; break;
    }
    ev.anchor = e.anchor;
    ev.tag = e.tag;
    QO_TRY(builder.Handle(ev));
    if (builder.done()) {
      bool more = QO_TRY(fn(builder.TakeRoot(), doc_start));
      // Stopping here leaves the rest of the text unparsed, so errors in later documents go
      // unreported.
      if (!more) return Ok();
    }
  }
  return Ok();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Finds the head and line comments of nodes in the source text.
class CommentFinder {
 public:
  explicit CommentFinder(std::string_view text) : text_(text) {}

  // Fills the comments of a scalar, alias or flow collection that has just
  // been read; nodes must come in document order.
  void Attach(Node& n, bool is_key) {
    n.head_comment = HeadComment(n.start.offset);
    if (n.kind != NodeKind::kScalar || (n.style != ScalarStyle::kLiteral && n.style != ScalarStyle::kFolded)) {
      n.line_comment = LineComment(n.end.offset, is_key);
    }
    // Updated after the head comment is looked up, because that search needs the end of the node
    // before this one.
    last_end_ = std::max(last_end_, n.end.offset);
  }

 private:
  size_t LineStart(size_t offset) const {
    // Searching from offset - 1 leaves out a line break at the offset itself. In "a\nbc" offset 3
    // gives 2, and offset 0 is handled apart because the subtraction would wrap.
    size_t nl = offset == 0 ? std::string_view::npos : text_.rfind('\n', offset - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }

  std::string HeadComment(size_t start) const {
    size_t ls = LineStart(std::min(start, text_.size()));
    for (size_t i = ls; i < start; i++) {
      // Spaces and sequence dashes may come before the node, as in "- - a". In "a: b" the value b
      // fails this test, and the comment above stays with the key.
      if (text_[i] != ' ' && text_[i] != '-') return {};  // not the first thing on its line
    }
    std::vector<std::string_view> lines;
    while (ls > 0) {
      size_t prev = LineStart(ls - 1);
      if (prev < last_end_) break;  // the line belongs to the node before
      std::string_view line = text_.substr(prev, ls - 1 - prev);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t k = 0;
      while (k < line.size() && IsBlank(line[k])) k++;
      // A blank line or any other text ends the block, so a comment set apart by an empty line is
      // not attached.
      if (k == line.size() || line[k] != '#') break;
      lines.push_back(line.substr(k));
      ls = prev;
    }
    std::string out;
    // The lines were collected from the bottom up and are joined in reverse to restore their
    // order.
    for (size_t i = lines.size(); i-- > 0;) {
      out += lines[i];
      if (i > 0) out += '\n';
    }
    return out;
  }

  std::string LineComment(size_t end, bool is_key) const {
    size_t i = end;
    bool blank = false;
    while (i < text_.size() && IsBlank(text_[i])) {
      i++;
      blank = true;
    }
    // Looks past the colon of a key, so "a: # note" with its value on a later line gives the note
    // to the key. In "a: 1 # note" the 1 stands in the way and the value gets it.
    if (is_key && i < text_.size() && text_[i] == ':') {
      i++;
      blank = false;
      while (i < text_.size() && IsBlank(text_[i])) {
        i++;
        blank = true;
      }
    }
    // A "#" needs a blank before it to begin a comment.
    if (!blank || i >= text_.size() || text_[i] != '#') return {};
    size_t e = text_.find('\n', i);
    std::string_view c = text_.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
    if (!c.empty() && c.back() == '\r') c.remove_suffix(1);
    return std::string(c);
  }

  std::string_view text_;
  size_t last_end_ = 0;
};


Mark MarkOf(const events::Pos& p) { return Mark{p.offset, p.line, p.column}; }

// Builds node trees from parse events.
class NodeBuilder {
 public:
  explicit NodeBuilder(std::string_view text) : comments_(text) {}

  Status Handle(const events::Event& e) {
    switch (e.type) {
      case events::Event::kDocumentStart:
        docs_.emplace_back();
        docs_.back().start = MarkOf(e.start);
        docs_.back().explicit_start = !e.implicit;
        has_root_ = false;
        return Ok();
      case events::Event::kDocumentEnd: {
        Document& d = docs_.back();
        d.end = MarkOf(e.end);
        // A document without content keeps its default root, a null plain scalar, placed at the
        // document's start.
        if (!has_root_) {
          d.root.start = d.root.end = d.start;
        }
        return Ok();
      }
      case events::Event::kScalar: {
        // Must be asked before Add, because a key is recognised by its parent holding an even
        // number of children and Add changes that number.
        bool is_key = IsKey();
        Node& n = Add(e);
        n.kind = NodeKind::kScalar;
        n.anchor = e.anchor;
        n.tag = e.tag;
        n.value = e.value;
        n.style = e.style;
        if (flow_depth_ == 0) comments_.Attach(n, is_key);
        return Ok();
      }
      case events::Event::kAlias: {
        bool is_key = IsKey();
        Node& n = Add(e);
        n.kind = NodeKind::kAlias;
        n.value = e.anchor;
        if (flow_depth_ == 0) comments_.Attach(n, is_key);
        return Ok();
      }
      case events::Event::kSequenceStart:
      case events::Event::kMappingStart: {
        if (stack_.size() >= kMaxDepth) {
          return Fail(DecodeError(MarkOf(e.start), fmt::format("exceeded max depth of {}", kMaxDepth)));
        }
        bool is_key = IsKey();
        Node& n = Add(e);
        n.kind = e.type == events::Event::kSequenceStart ? NodeKind::kSequence : NodeKind::kMapping;
        n.anchor = e.anchor;
        n.tag = e.tag;
        n.flow = e.flow;
        // The pointer stays good while the collection is open: its parent gets no new child until
        // it is popped, and docs_ grows only when the next document starts.
        stack_.push_back(&n);
        keys_.push_back(is_key);
        if (n.flow) flow_depth_++;
        return Ok();
      }
      case events::Event::kSequenceEnd:
      case events::Event::kMappingEnd: {
        Node& n = *stack_.back();
        // Replaces the provisional end set by Add. It must come before the comment search, which
        // starts from this offset.
        n.end = MarkOf(e.end);
        bool is_key = keys_.back();
        stack_.pop_back();
        keys_.pop_back();
        // Comments inside flow collections are not kept.
        if (n.flow && --flow_depth_ == 0) comments_.Attach(n, is_key);
        return Ok();
      }
    }
    return Ok();
  }

  // Moves the documents out, so the builder is used up afterwards.
  std::vector<Document> Take() { return std::move(docs_); }

 private:
  Node& Add(const events::Event& e) {
    Node* n;
    if (stack_.empty()) {
      n = &docs_.back().root;
      has_root_ = true;
    } else {
      stack_.back()->children.emplace_back();
      n = &stack_.back()->children.back();
    }
    n->start = MarkOf(e.start);
    n->end = MarkOf(e.end);
    return *n;
  }

  // Whether the next node is a mapping key.
  bool IsKey() const { return !stack_.empty() && stack_.back()->kind == NodeKind::kMapping &&
                              stack_.back()->children.size() % 2 == 0; }

  CommentFinder comments_;
  std::vector<Document> docs_;
  std::vector<Node*> stack_;
  // Kept from the opening, because by the closing event the parent's child count has already
  // changed.
  std::vector<bool> keys_;  // per open collection: whether it is a mapping key
  size_t flow_depth_ = 0;
  bool has_root_ = false;
};

// Replays a node tree as events into the JSON builder.
Status Replay(const Node& n, JSONBuilder& b, size_t depth) {
  Event ev;
  ev.start = n.start;
  ev.tag = n.tag;
  ev.anchor = n.anchor;
  switch (n.kind) {
    case NodeKind::kScalar:
      ev.type = Event::kScalar;
      ev.value = n.value;
      ev.plain = n.style == ScalarStyle::kPlain;
      return b.Handle(ev);
    case NodeKind::kAlias:
      ev.type = Event::kAlias;
      // An alias node keeps the name it refers to in value, whereas the event expects it in
      // anchor.
      ev.anchor = n.value;
      return b.Handle(ev);
    case NodeKind::kSequence:
    case NodeKind::kMapping: {
      // Bounds the recursion with the same limit that the builder applies to its own stack.
      if (depth >= kMaxDepth) {
        return Fail(DecodeError(n.start, fmt::format("exceeded max depth of {}", kMaxDepth)));
      }
      ev.type = n.kind == NodeKind::kSequence ? Event::kSequenceStart : Event::kMappingStart;
      QO_TRY(b.Handle(ev));
      for (const Node& c : n.children) QO_TRY(Replay(c, b, depth + 1));
      Event end;
      end.type = Event::kCollectionEnd;
      end.start = n.end;
      return b.Handle(end);
    }
  }
  return Ok();
}

}  // namespace

bool Node::IsNull() const {
  if (kind != NodeKind::kScalar) return false;
  // The tag alone decides here; the text is not checked.
  if (tag == "tag:yaml.org,2002:null") return true;
  return tag.empty() && style == ScalarStyle::kPlain && ResolvePlain(value).type == Scalar::Type::kNull;
}

const Node* Node::Get(std::string_view key) const {
  if (kind != NodeKind::kMapping) return nullptr;
  const Node* found = nullptr;
  for (size_t i = 0; i + 1 < children.size(); i += 2) {
    // The search goes on after a match, so the last of several equal keys wins, as it does in the
    // JSON builder. Keys are compared as written: 0x10 is found under "0x10", not "16", and merged
    // keys are not looked up.
    if (children[i].kind == NodeKind::kScalar && children[i].value == key) found = &children[i + 1];
  }
  return found;
}


Result<std::vector<Document>> ParseStream(std::string_view input) {
  std::string storage;
  const std::string_view text = Utf8Input(input, storage);
  events::Reader reader(text);
  // The builder gets the same UTF-8 text as the reader, so that event offsets fit the text it
  // searches for comments. For UTF-16 input the offsets therefore refer to the converted text.
  NodeBuilder builder(text);
  events::Event e;
  while (QO_TRY(reader.Next(&e))) QO_TRY(builder.Handle(e));
  return builder.Take();
}

Result<json> YAMLToJSON(std::string_view text) {
  json out;
  QO_TRY(RunJSON(text, [&](json&& doc, const Mark&) -> Result<bool> {
    out = std::move(doc);
    // Returning false ends the run after the first document. Input without any document leaves out
    // as null.
    return false;
  }));
  return out;
}

Result<std::vector<json>> YAMLStreamToJSON(std::string_view text) {
  std::vector<json> out;
  QO_TRY(RunJSON(text, [&](json&& doc, const Mark&) -> Result<bool> {
    out.push_back(std::move(doc));
    return true;
  }));
  return out;
}

// Documents are handed over as they finish, so fn may already have seen several when a later one
// fails. An error from fn ends the run and is returned.
Status ForEachJSONDocument(std::string_view text, const std::function<Status(json&&, const Mark&)>& fn) {
  return RunJSON(text, [&](json&& doc, const Mark& start) -> Result<bool> {
    QO_TRY(fn(std::move(doc), start));
    return true;
  });
}

// The builder starts with no anchors, so an alias inside node whose anchor lies elsewhere in the
// document fails as unknown.
Result<json> NodeToJSON(const Node& node) {
  JSONBuilder b;
  Event start;
  start.type = Event::kDocumentStart;
  QO_TRY(b.Handle(start));
  QO_TRY(Replay(node, b, 0));
  Event end;
  end.type = Event::kDocumentEnd;
  QO_TRY(b.Handle(end));
  return b.TakeRoot();
}

}  // namespace qo::yaml
