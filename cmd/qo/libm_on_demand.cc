// The few functions of the C maths library that qo and qo-render call,
// opened when one is first called. Loading libm runs its two dozen
// CPU-dispatch resolvers at once, spread over its code: a third of a
// megabyte of every start, for functions that only colour conversions,
// progress cells, chart templates, XPath, long-double conversions and (in
// qo-render) the RPC and protobuf runtimes' load balancing and number
// parsing call. Each function here hands its call to libm's own, so results
// are the library's to the last bit. Both programs are linked with libm as
// needed only (CMakeLists.txt): with these defined, they are not.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

void* Libm() {
  static void* handle = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    handle = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "qo: cannot load the maths library: %s\n", dlerror());
      std::abort();
    }
  });
  return handle;
}

template <typename Fn>
Fn Resolve(const char* name) {
  void* sym = dlsym(Libm(), name);
  if (sym == nullptr) {
    std::fprintf(stderr, "qo: the maths library has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(sym);
}

}  // namespace

// Each function keeps the pointer it resolved (a static initialised once,
// safe for concurrent first calls).
extern "C" {

double pow(double x, double y) {
  static const auto fn = Resolve<double (*)(double, double)>("pow");
  return fn(x, y);
}

double cbrt(double x) {
  static const auto fn = Resolve<double (*)(double)>("cbrt");
  return fn(x);
}

double ceil(double x) {
  static const auto fn = Resolve<double (*)(double)>("ceil");
  return fn(x);
}

double fmod(double x, double y) {
  static const auto fn = Resolve<double (*)(double, double)>("fmod");
  return fn(x, y);
}

long lround(double x) {
  static const auto fn = Resolve<long (*)(double)>("lround");
  return fn(x);
}

double sqrt(double x) {
  static const auto fn = Resolve<double (*)(double)>("sqrt");
  return fn(x);
}

double log2(double x) {
  static const auto fn = Resolve<double (*)(double)>("log2");
  return fn(x);
}

double nan(const char* tag) {
  static const auto fn = Resolve<double (*)(const char*)>("nan");
  return fn(tag);
}

float nanf(const char* tag) {
  static const auto fn = Resolve<float (*)(const char*)>("nanf");
  return fn(tag);
}

int fegetround() {
  static const auto fn = Resolve<int (*)()>("fegetround");
  return fn();
}

int fesetround(int mode) {
  static const auto fn = Resolve<int (*)(int)>("fesetround");
  return fn(mode);
}

}  // extern "C"
