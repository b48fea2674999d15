// An OTLP trace collector on loopback for bench/startup/run: prints its
// address, then, once its standard input closes, waits until the spans it
// was told to expect (the first argument) have arrived, or 30 seconds, and
// prints how many did.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "internal/otel/collector_fake.h"

int main(int argc, char** argv) {
  size_t want = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  qo::otel::testing::FakeCollector collector;
  std::cout << collector.Address() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  auto got = collector.AwaitRequests(want);
  size_t spans = 0;
  for (const auto& r : got) {
    for (const auto& rs : r.request.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) spans += ss.spans_size();
    }
  }
  std::cout << spans << std::endl;
  return 0;
}
