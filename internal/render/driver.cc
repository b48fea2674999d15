/*
 * Checks a render's inputs before the renderer runs, sets up the addresses it calls functions at,
 * and adds detail to the error of a render that failed. The checks for paths, pipeline functions
 * and Development targets each return the first problem found. StartRelays may put relays before
 * the functions; RendererAddresses then prefers them, and WithWaitingOn later reads their recorded
 * calls through WaitingStep, so the relays must live until the error has been built.
 * EndedFunctions gathers the lines that WithEndedFunctions appends. The functions share no state
 * of their own; DiscardGrpcLogs alone changes something process-wide.
 */
#include "internal/render/driver.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <grpc/support/log.h>

#include "internal/crossplane/render/contextfn/contextfn.h"
#include "internal/crossplane/render/relay.h"
#include "internal/crossplane/render/request.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/writer.h"

namespace qo::render::driver {

// Judges the cleaned text of the path, not the file behind it. The prefix tested includes the
// slash, so a name such as "..data" passes while "../data" fails.
Status InsideProject(std::string_view path) {
  std::string clean = fs::Clean(path);
  if (clean == ".." || clean.starts_with("../")) {
    return Fail(Errorf("{} is outside the project folder", gofmt::Quote(path)));
  }
  return Ok();
}

Result<std::map<std::string, std::string>> BuildContextData(fs::Fs& fsys,
                                                            const std::map<std::string, std::string>& files,
                                                            const std::map<std::string, std::string>& values) {
  // Every path is checked before the first file is read, so one bad path fails the whole seed with
  // nothing loaded. `values` holds the data itself rather than paths and needs no check.
  for (const auto& [key, path] : files) {
    if (auto st = InsideProject(path); !st) {
      return Fail(Wrapf(st.error(), "cannot read context value for key {}", gofmt::Quote(key)));
    }
  }
  return crossplane::render::BuildContextData(fsys, files, values);
}

json::Value ContextStep(std::string_view name, const std::string& input) {
  json::Value step = json::Value::object();
  step["step"] = std::string(name);
  step["functionRef"] = json::Value::object();
  step["functionRef"]["name"] = std::string(crossplane::render::contextfn::kFunctionName);
  // The inputs are the context function's own JSON texts.
  auto parsed = json::Parse(input);
  // The function returns a plain value and has no way to report an error, so a text that does not
  // parse gives the step an empty input object.
  step["input"] = parsed ? std::move(*parsed) : json::Value::object();
  return step;
}

Status CheckPipelineFunctions(const json::Value& pipeline, const std::vector<crossplane::render::Function>& functions) {
  if (!pipeline.is_array()) return Ok();
  // A set, so that the error lists each function once and in sorted order whatever the order of
  // `functions`.
  std::set<std::string> names;
  for (const auto& f : functions) names.insert(f.metadata.name);
  for (const json::Value& step : pipeline) {
    // Steps of the wrong shape are passed over here. An object step without a usable function name
    // is not: its name stays empty and is reported as function "" unless a function has that name.
    if (!step.is_object()) continue;
    std::string step_name, fn_name;
    if (auto it = step.find("step"); it != step.end() && it->is_string()) step_name = it->get<std::string>();
    if (auto ref = step.find("functionRef"); ref != step.end() && ref->is_object()) {
      if (auto it = ref->find("name"); it != ref->end() && it->is_string()) fn_name = it->get<std::string>();
    }
    if (names.contains(fn_name)) continue;
    std::string known;
    for (const std::string& n : names) known += (known.empty() ? "" : ", ") + gofmt::Quote(n);
    return Fail(Errorf("pipeline step {} calls function {}, which the project does not have; {}", gofmt::Quote(step_name),
                       gofmt::Quote(fn_name), known.empty() ? "it has no functions" : "its functions are " + known));
  }
  return Ok();
}

namespace {

// How a target's host reads: a loopback name or address of this machine.
bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// The local addresses (hexadecimal as the kernel prints them) of the TCP
// sockets listening on `port`, from /proc/net/tcp and /proc/net/tcp6;
// nullopt when neither can be read.
std::optional<std::vector<std::string>> ListeningAddresses(int port) {
  // Two results must stay apart: nullopt means that neither table could be opened, an empty list
  // that a table was read and nothing listens on the port. A system with only one of the tables
  // still gets an answer.
  std::optional<std::vector<std::string>> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    if (!out) out.emplace();
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (header) {
        header = false;
        continue;
      }
      // "  sl  local_address rem_address   st ..."; the local address is
      // ADDR:PORT in hexadecimal, state 0A is LISTEN.
      char local[64] = {0}, remote[64] = {0}, state[8] = {0};
      // The first column is skipped and not counted, so three conversions make a full match. The
      // widths of 63 and 7 leave room for the closing null in each buffer.
      if (std::sscanf(line, "%*s %63s %63s %7s", local, remote, state) != 3) continue;
      if (std::string_view(state) != "0A") continue;
      std::string_view l(local);
      size_t colon = l.rfind(':');
      if (colon == std::string_view::npos) continue;
      // The port is hexadecimal as well: 9443 stands in the table as 24E3.
      if (std::strtol(std::string(l.substr(colon + 1)).c_str(), nullptr, 16) != port) continue;
      out->push_back(std::string(l.substr(0, colon)));
    }
    std::fclose(f);
  }
  return out;
}

// Whether a local address of /proc/net/tcp{,6} is a loopback one: 127.x.y.z
// (its first byte printed last), ::1, or ::ffff:127.x.y.z.
bool IsLoopbackHex(std::string_view hex) {
  if (hex.size() == 8) return hex.substr(6) == "7F";
  if (hex.size() == 32) {
    // An IPv6 address is printed as four such words, each reversed on its own. That is why the
    // final 1 of ::1 shows as 01000000, and why the ffff of a mapped IPv4 address shows as
    // FFFF0000 in the third word.
    return hex == "00000000000000000000000001000000" ||
           (hex.substr(0, 24) == "0000000000000000FFFF0000" && hex.substr(30) == "7F");
  }
  return false;
}

}  // namespace

// Works from what listens on this machine now and opens no connection. A target that cannot be
// read as a loopback host with a port is passed over, so the check fails only on a listener it has
// found.
Status CheckDevelopmentTargets(bool docker_engine, const std::vector<crossplane::render::Function>& functions) {
  if (!docker_engine) return Ok();
  namespace xr = crossplane::render;
  for (const auto& f : functions) {
    auto type = f.metadata.annotations.find(std::string(xr::kAnnotationRuntime));
    if (type == f.metadata.annotations.end() || type->second != xr::kRuntimeTypeDevelopment) continue;
    auto t = f.metadata.annotations.find(std::string(xr::kAnnotationRuntimeDevelopmentTarget));
    // Without the annotation the target is localhost:9443, which goes through the same test as a
    // written one.
    std::string target = t == f.metadata.annotations.end() ? "localhost:9443" : t->second;
    // Searching from the end keeps the colons of an IPv6 host together: "[::1]:9443" splits into
    // "[::1]" and 9443.
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = target.substr(0, colon);
    if (size_t scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
    while (!host.empty() && host.front() == '/') host.erase(0, 1);
    if (!IsLoopbackHost(host)) continue;
    char* end = nullptr;
    long port = std::strtol(target.c_str() + colon + 1, &end, 10);
    // Text after the digits, an empty port (read as 0) and numbers above 65535 leave the target
    // unjudged.
    if (end == nullptr || *end != '\0' || port <= 0 || port > 65535) continue;
    auto listening = ListeningAddresses(static_cast<int>(port));
    // This must come before all_of, which is true for an empty list and would report a port that
    // nothing listens on.
    if (!listening || listening->empty()) continue;
    // One listener beyond the loopback is enough to pass: with 0100007F and 00000000 both on the
    // port, the second takes connections from the container.
    if (std::all_of(listening->begin(), listening->end(), IsLoopbackHex)) {
      return Fail(Errorf("function {} listens on {} only, which the renderer's container cannot reach: make it listen "
                         "on 0.0.0.0, or render with --crossplane-binary",
                         gofmt::Quote(f.metadata.name), target));
    }
  }
  return Ok();
}

void DiscardGrpcLogs() {
  gpr_set_log_function([](gpr_log_func_args*) {});
}

// `out` is touched only once the encoding has succeeded, so a failure leaves the documents already
// in the stream as they were.
Status AppendDocument(std::string& out, const json::Value& object, std::string_view what) {
  auto text = yaml::JSONToYAML(object);
  if (!text) return Fail(Wrap(text.error(), fmt::format("failed to encode {} to YAML", what)));
  out += "---\n";
  out += *text;
  return Ok();
}

std::vector<std::string> EndedFunctions(const crossplane::render::FunctionAddresses& runtimes) {
  // Derived from Background, since a render that ran out of time would hand over a context that
  // has already ended.
  auto [limited, cancel] = ctx::WithTimeout(ctx::Background(), kEndedCheckTimeout);
  std::vector<std::string> ended = runtimes.EndedFunctions(limited);
  cancel();
  return ended;
}

// The lines follow the original message, each on a line of its own: "boom" with one entry "x"
// becomes "boom", a line break, "x". With no entries the error goes back unwrapped.
Error WithEndedFunctions(Error err, const std::vector<std::string>& ended) {
  if (ended.empty()) return err;
  std::string text = err.Message();
  for (const std::string& e : ended) text += "\n" + e;
  return WrapWithMessage(err, std::move(text));
}

// Relays are an aid to error reports, so neither failure here stops the render: each is logged at
// debug level and gives null, which RendererAddresses and WithWaitingOn accept.
std::unique_ptr<crossplane::render::CallRelays> StartRelays(const ctx::Ctx& ctx,
                                                            const crossplane::render::Engine& engine,
                                                            const crossplane::render::FunctionAddresses& runtimes,
                                                            const logging::Logger& log) {
  auto host = engine.RelayHost(ctx);
  if (!host) {
    log.Debug("Calling functions without relays", {{"error", host.error().Message()}});
    return nullptr;
  }
  std::map<std::string, std::string> upstreams;
  for (auto& [name, target] : runtimes.HostAddresses()) {
    // A function without a host address gets no relay, and RendererAddresses then leaves it at its
    // own address.
    if (!target.empty()) upstreams[name] = target;
  }
  auto relays = crossplane::render::CallRelays::Start(*host, upstreams);
  if (!relays) {
    log.Debug("Calling functions without relays", {{"error", relays.error().Message()}});
    return nullptr;
  }
  log.Debug("Relaying function calls", {{"host", *host}, {"functions", (*relays)->Addresses().size()}});
  return std::move(*relays);
}

std::map<std::string, std::string> RendererAddresses(const crossplane::render::FunctionAddresses& runtimes,
                                                     const crossplane::render::CallRelays* relays) {
  // Starts from every function's own address and overwrites those that have a relay, so a partial
  // set of relays still leaves each function reachable by name.
  std::map<std::string, std::string> out = runtimes.Addresses();
  if (relays == nullptr) return out;
  for (const auto& [name, address] : relays->Addresses()) out[name] = address;
  return out;
}

namespace {

// The first step of `pipeline` calling `function`; empty when none does.
std::optional<std::string> StepCalling(const json::Value& pipeline, std::string_view function) {
  if (!pipeline.is_array()) return std::nullopt;
  for (const json::Value& step : pipeline) {
    if (!step.is_object()) continue;
    auto ref = step.find("functionRef");
    if (ref == step.end() || !ref->is_object()) continue;
    auto name = ref->find("name");
    if (name == ref->end() || !name->is_string() || name->get<std::string>() != function) continue;
    auto s = step.find("step");
    // A step without a name gives an empty string, which still counts as found; nullopt is kept
    // for a function that no step calls.
    return s != step.end() && s->is_string() ? s->get<std::string>() : std::string();
  }
  return std::nullopt;
}

// Whether a TCP connection to `target` ("host:port") is refused; false
// when it is taken, cannot be tried, takes longer than `limit`, or `ctx`
// ends first.
bool ConnectionRefused(const ctx::Ctx& ctx, const std::string& target, std::chrono::milliseconds limit) {
  auto split = crossplane::render::SplitTarget(target);
  if (!split) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(split->first.c_str(), split->second.c_str(), &hints, &found) != 0) return false;
  bool refused = found != nullptr;
  // A name such as localhost can resolve to both ::1 and 127.0.0.1. The loop goes on only while
  // addresses refuse, so the result is true only when all of them did, and a function listening on
  // one family is not reported.
  for (addrinfo* a = found; a != nullptr && refused; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the wait happens in poll, where `limit`
    // and `ctx` can end it. The limit counts for each address separately.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      refused = false;
      break;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // The context's descriptor is polled as well, so the wait ends when `ctx` does. Only an
        // event on the socket itself says anything about the connection.
        pollfd p[2] = {{fd, POLLOUT, 0}, {ctx.WaitFd(), POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(limit.count())) > 0 && p[0].revents != 0) {
          socklen_t len = sizeof err;
          // After a non-blocking connect the outcome is read from SO_ERROR: 0 when connected,
          // ECONNREFUSED when refused.
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = 0;
        } else {
          // Time ran out or `ctx` ended. Neither proves a refusal, so the address counts as not
          // refused.
          err = 0;
        }
      }
    }
    ::close(fd);
    refused = err == ECONNREFUSED;
  }
  ::freeaddrinfo(found);
  return refused;
}

}  // namespace

Status CheckDevelopmentFunctionsListen(const ctx::Ctx& ctx, const json::Value& pipeline,
                                       const std::vector<crossplane::render::Function>& functions,
                                       const std::map<std::string, std::string>& host_addresses) {
  namespace xr = crossplane::render;
  for (const auto& f : functions) {
    QO_TRY(ctx.Check());
    auto type = f.metadata.annotations.find(std::string(xr::kAnnotationRuntime));
    if (type == f.metadata.annotations.end() || type->second != xr::kRuntimeTypeDevelopment) continue;
    auto step = StepCalling(pipeline, f.metadata.name);
    auto address = host_addresses.find(f.metadata.name);
    // A function that no step calls cannot hold up the render, and one without a host address
    // cannot be tried.
    if (!step || address == host_addresses.end()) continue;
    if (!ConnectionRefused(ctx, address->second, std::chrono::seconds(1))) {
      // ConnectionRefused also returns false when `ctx` ends during the wait. Without this second
      // look, a context ending on the last function would let the check pass.
      QO_TRY(ctx.Check());
      continue;
    }
    return Fail(Errorf("step {} calls function {} at {}, where nothing listens (connection refused): start the "
                       "function there, or point its render.crossplane.io/runtime-development-target elsewhere",
                       gofmt::Quote(*step), gofmt::Quote(f.metadata.name), address->second));
  }
  return Ok();
}

std::optional<crossplane::render::WaitingOnFunction> WaitingStep(
    const json::Value& pipeline, const std::vector<crossplane::render::RelayedCall>& calls) {
  // The size of `calls` stands for "none found". The search runs from the end, so an earlier call
  // left unanswered does not hide the latest one.
  size_t waiting = calls.size();
  for (size_t i = calls.size(); i > 0; --i) {
    if (!calls[i - 1].answered) {
      waiting = i - 1;
      break;
    }
  }
  if (waiting == calls.size()) return std::nullopt;

  struct Step {
    std::string name, function;
  };
  std::vector<Step> steps;
  if (pipeline.is_array()) {
    for (const json::Value& step : pipeline) {
      Step s;
      if (step.is_object()) {
        if (auto it = step.find("step"); it != step.end() && it->is_string()) s.name = it->get<std::string>();
        if (auto ref = step.find("functionRef"); ref != step.end() && ref->is_object()) {
          if (auto it = ref->find("name"); it != ref->end() && it->is_string()) s.function = it->get<std::string>();
        }
      }
      steps.push_back(std::move(s));
    }
  }
  // `next`: the step expected next; `last`: the step matched last.
  size_t next = 0;
  std::optional<size_t> last;
  // Only looks up and moves neither `next` nor `last`, so it serves both the replay of earlier
  // calls and the waiting call. With steps load (fn-a), patch (fn-b), ready (fn-a) and calls fn-a,
  // fn-b, fn-a, `next` is 2 at the third call, which gives ready rather than load.
  auto match = [&](const std::string& fn) -> std::optional<size_t> {
    if (next < steps.size() && steps[next].function == fn) return next;
    if (last && steps[*last].function == fn) return last;
    for (size_t j = next; j < steps.size(); ++j) {
      if (steps[j].function == fn) return j;
    }
    return std::nullopt;
  };
  // Replays every call before the waiting one, answered or not. A call that matches no step leaves
  // the position unchanged.
  for (size_t i = 0; i < waiting; ++i) {
    if (auto j = match(calls[i].function)) {
      last = *j;
      // `next` stays one past `last`: a repeated call to the step just matched leaves it in place,
      // and a jump to a later step carries it past the steps skipped.
      next = std::max(next, *j + 1);
    }
  }
  crossplane::render::WaitingOnFunction out;
  out.function = calls[waiting].function;
  std::optional<size_t> j = match(out.function);
  // The match looks no further back than `last`, so a function called only by an earlier step is
  // sought from the start. If that finds nothing too, the step name stays empty.
  if (!j) {
    for (size_t k = 0; k < steps.size() && !j; ++k) {
      if (steps[k].function == out.function) j = k;
    }
  }
  if (j) out.step = steps[*j].name;
  return out;
}

Error WithWaitingOn(Error err, const ctx::Ctx& ctx, const crossplane::render::CallRelays* relays,
                    const json::Value& pipeline, const std::map<std::string, std::string>& host_addresses) {
  // Unanswered calls explain the failure only when the render was cut off by its context; an error
  // that came while `ctx` was still live is returned as it is.
  if (relays == nullptr || !ctx.Err()) return err;
  auto waiting = WaitingStep(pipeline, relays->Calls());
  if (!waiting) return err;
  // This is the function's own address as seen from this machine, not that of the relay in front
  // of it.
  if (auto it = host_addresses.find(waiting->function); it != host_addresses.end()) waiting->address = it->second;
  std::string message = err.Message();
  // The message is passed on unchanged; the step, function and address travel only in the payload,
  // for a caller that looks for it.
  return WrapWithMessage(err, std::move(message))
      .WithPayload(std::make_shared<crossplane::render::WaitingOnFunction>(std::move(*waiting)));
}

}  // namespace qo::render::driver
