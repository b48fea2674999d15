// watch: JSON events, one per line, from a resource version or from the
// objects stored now, with bookmarks on request and timeoutSeconds.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/object.h"
#include "lib/kube/apiserver/table.h"

namespace qo::apiserver {
namespace {


// The socket of the connection a request came on (to notice a client that
// went away), or -1.
int FindConnection(int local_port, int remote_port) {
  // Compares the port pair of each open descriptor, not the addresses. IPv4 alone is considered;
  // with no match the result is -1, which PeerGone takes as "still there".
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams, and also "." and "..", for which atoi gives 0.
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for descriptors that are not sockets, and getpeername below fails for listening ones,
    // so both kinds drop out here.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == local_port &&
        ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == remote_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// A poll with a zero timeout, so it never blocks the watch loop. POLLRDHUP also reports a peer
// that closed just its sending side.
bool PeerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// Sets up the reply and returns; the events are written later by the content provider. The
// provider captures by value because `call` and `options` may be gone by then, and copying the
// reference `type` copies the ResourceType itself. The store and the `open` counter are held by
// pointer and must outlive the stream.
void HandleWatch(Store& store, const Call& call, const WatchOptions& options, httplib::Response& res) {
  const RequestInfo& info = call.info;
  const ResourceType& type = call.type;
  std::string as = call.as;
  std::string include = call.include;
  int local_port = options.local_port;
  int remote_port = options.remote_port;
  std::chrono::milliseconds bookmark_interval = options.bookmark_interval;
  std::atomic<int>* open = options.open;
  Store* st = &store;
  res.status = 200;
  // Selectors were checked by the caller.
  LabelSelector labels = *LabelSelector::Parse(QueryValue(info.query, "labelSelector"));
  FieldSelector fields = *FieldSelector::Parse(QueryValue(info.query, "fieldSelector"));
  std::string rv_param = QueryValue(info.query, "resourceVersion");
  bool bookmarks = QueryTrue(info.query, "allowWatchBookmarks");
  long long timeout_s = std::atoll(QueryValue(info.query, "timeoutSeconds").c_str());
  std::string ns = info.namespace_;
  res.set_chunked_content_provider("application/json", [=](size_t, httplib::DataSink& sink) {
    if (open != nullptr) ++*open;
    int fd = FindConnection(local_port, remote_port);
    auto now = std::chrono::steady_clock::now();
    // Without a positive timeoutSeconds the watch ends after 24 hours.
    auto deadline = timeout_s > 0 ? now + std::chrono::seconds(timeout_s) : now + std::chrono::hours(24);
    auto next_bookmark = now + bookmark_interval;
    const std::string gr = type.gvr.group + "/" + type.gvr.resource;
    // Keys ("namespace/name") of the objects the client currently holds as matching. Comparing an
    // event with this set decides whether the client sees it as ADDED, MODIFIED or DELETED.
    std::set<std::string> known;
    auto matches = [&](const json::Value& obj) {
      std::string name = json::FindString(obj, {"metadata", "name"}), obj_ns = json::FindString(obj, {"metadata", "namespace"});
      if (!ns.empty() && obj_ns != ns) return false;
      return labels.Matches(Labels(obj)) && fields.Matches(name, obj_ns);
    };
    // The object is dumped and parsed again as an ordered value so that "type" comes before
    // "object" in the written line.
    auto line = [&](const std::string& event_type, const json::Value& obj) {
      json::Value shaped = AtVersion(obj, type);
      // Each event gets a Table of its own with a single row, carrying the object's
      // resourceVersion as the list metadata.
      if (as == "Table")
        shaped = TableOf({shaped}, json::Value{{"resourceVersion", json::FindString(obj, {"metadata", "resourceVersion"})}},
                         include);
      else if (as.starts_with("PartialObjectMetadata")) shaped = PartialMetadata(shaped);
      json::OrderedValue ev;
      ev["type"] = event_type;
      ev["object"] = json::OrderedValue::parse(Dump(shaped));
      return DumpOrdered(ev) + "\n";
    };
    std::string out;
    uint64_t last = 0;
    bool end = false;
    {
      // One lock covers the stored objects and the version read with them, so no change can fall
      // between the snapshot and the first event looked for.
      auto lock = st->Lock();
      const Store::Objects& stored = st->ObjectsLocked(type);
      if (rv_param.empty() || rv_param == "0") {
        for (const auto& [key, obj] : stored) {
          if (!matches(obj)) continue;
          known.insert(key);
          out += line("ADDED", obj);
        }
        last = st->VersionLocked();
      } else {
        std::from_chars(rv_param.data(), rv_param.data() + rv_param.size(), last);
        // What the client knew at `last`: objects changed since then by
        // their first later event (one added later was unknown), others as
        // stored now.
        std::map<std::string, bool> known_then;
        for (const auto& e : st->EventsLocked()) {
          if (e.rv <= last || e.gr != gr) continue;
          std::string key = (type.namespaced ? json::FindString(e.object, {"metadata", "namespace"}) : "") + "/" +
                            json::FindString(e.object, {"metadata", "name"});
          // emplace keeps the first entry for a key, so later events do not overwrite it. If an
          // object was modified at 12 and deleted at 15 and `last` is 10, the event at 12 decides.
          known_then.emplace(key, e.type != "ADDED" && matches(e.object));
        }
        for (const auto& [key, obj] : stored)
          if (!known_then.contains(key) && matches(obj)) known.insert(key);
        for (const auto& [key, was] : known_then)
          if (was) known.insert(key);
        // The next event needed is last + 1. With the oldest kept event at 7, a client at 6 can go
        // on, but one at 5 has missed event 6 and gets the 410 naming 5 and 6.
        if (last + 1 < st->OldestLocked()) {
          Reply gone = Reply::Status(410, "Expired",
                                     fmt::format("too old resource version: {} ({})", last, st->OldestLocked() - 1));
          out += "{\"type\":\"ERROR\",\"object\":" + gone.body + "}\n";
          end = true;
        }
      }
    }
    for (;;) {
      if (!out.empty()) {
        // Writes happen before the lock is taken, so a slow client does not hold up the store. A
        // failed write ends the watch.
        if (!sink.write(out.data(), out.size())) break;
        out.clear();
      }
      if (end) break;
      auto lock = st->Lock();
      // Wakes at least every 200 ms even when nothing changes, so that the deadline and a departed
      // client are noticed.
      auto wake = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      if (bookmarks) wake = std::min(wake, next_bookmark);
      st->WaitLocked(lock, wake, last);
      if (st->ClosedLocked()) break;
      const std::deque<Store::Event>& events = st->EventsLocked();
      // Events after `last`.
      auto it = std::partition_point(events.begin(), events.end(), [&](const Store::Event& e) { return e.rv <= last; });
      for (; it != events.end(); ++it) {
        // Advances past events of other resources too, so they are not scanned again and bookmarks
        // can report their versions.
        last = it->rv;
        if (it->gr != gr) continue;
        std::string key = (type.namespaced ? json::FindString(it->object, {"metadata", "namespace"}) : "") + "/" +
                          json::FindString(it->object, {"metadata", "name"});
        bool now_matches = matches(it->object);
        bool was = known.contains(key);
        // The client hears of a deletion if the object matched before or matches in its last
        // state.
        if (it->type == "DELETED") {
          if (now_matches || was) out += line("DELETED", it->object);
          known.erase(key);
        } else if (now_matches) {
          // An object that starts to match, for example after a label change, is new to this
          // client and goes out as ADDED.
          out += line(was ? "MODIFIED" : "ADDED", it->object);
          known.insert(key);
        } else if (was) {
          // An object that stops matching still exists in the store, but for this client it is
          // gone.
          out += line("DELETED", it->object);
          known.erase(key);
        }
      }
      auto t = std::chrono::steady_clock::now();
      // A bookmark waits until no events are pending, because it tells the client that everything
      // up to its version has been delivered.
      if (bookmarks && t >= next_bookmark && out.empty()) {
        json::Value bm{{"kind", type.kind},
                       {"apiVersion", type.gvr.GroupVersion()},
                       {"metadata", {{"resourceVersion", std::to_string(std::max(last, st->VersionLocked()))}, {"creationTimestamp", nullptr}}}};
        json::OrderedValue ev;
        ev["type"] = "BOOKMARK";
        ev["object"] = json::OrderedValue::parse(Dump(bm));
        out += DumpOrdered(ev) + "\n";
        next_bookmark = t + bookmark_interval;
      }
      lock.unlock();
      // Pending output is written on the next pass before the deadline ends the watch.
      if (t >= deadline && out.empty()) break;
      if (PeerGone(fd)) break;
    }
    // The ways out of the loop all lead here, which keeps the count of open watches balanced.
    if (open != nullptr) --*open;
    sink.done();
    return true;
  });
}

}  // namespace qo::apiserver
