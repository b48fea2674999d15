// fakekube: serves a fake Kubernetes API on 127.0.0.1 until interrupted.
//
//   fakekube [--port N] [--seed file.yaml]... [--kubeconfig out] [--tls] [--token T] [--controllers]
//            [--crossplane]
//
// --controllers serves the kinds a real cluster has that charts install
// (RBAC, networking, more apps kinds) and plays the workload controllers a
// cluster's user waits for (testing/fakekube/controllers.h): every
// workload written reports itself rolled out and ready.
//
// --crossplane plays Crossplane's package manager (testing/fakekube/packages.h).
//
// Prints the server's URL on the first line of stdout once it serves.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fakekube/controllers.h"
#include "testing/fakekube/fakekube.h"
#include "testing/fakekube/packages.h"

namespace {

int Usage(const std::string& problem) {
  std::cerr << "fakekube: " << problem << "\n"
            << "usage: fakekube [--port N] [--seed FILE]... [--kubeconfig FILE] [--tls] [--token TOKEN]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qo::fakekube::FakeKube::Options options;
  std::vector<std::string> seeds;
  std::string kubeconfig;
  bool controllers = false;
  bool crossplane = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool has_value = false;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    auto need = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (a == "--port") {
      if (!need()) return Usage("--port needs a value");
      try {
        size_t used = 0;
        options.port = std::stoi(value, &used);
        if (used != value.size() || options.port < 0 || options.port > 65535) throw std::out_of_range("port");
      } catch (const std::exception&) {
        return Usage("invalid port \"" + value + "\"");
      }
    } else if (a == "--seed") {
      if (!need()) return Usage("--seed needs a file");
      seeds.push_back(value);
    } else if (a == "--kubeconfig") {
      if (!need()) return Usage("--kubeconfig needs a file");
      kubeconfig = value;
    } else if (a == "--token") {
      if (!need()) return Usage("--token needs a value");
      options.token = value;
    } else if (a == "--tls") {
      options.tls = true;
    } else if (a == "--controllers") {
      controllers = true;
    } else if (a == "--crossplane") {
      crossplane = true;
    } else if (a == "-h" || a == "--help") {
      Usage("serves a fake Kubernetes API");
      return 0;
    } else {
      return Usage("unknown argument \"" + args[i] + "\"");
    }
  }

  // Block the stop signals before any thread starts, then wait for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qo::fakekube::FakeKube kube(options);
  if (controllers) kube.RegisterClusterKinds();
  if (crossplane) {
    if (auto st = qo::fakekube::PlayPackageManager(kube); !st) {
      std::cerr << "fakekube: " << st.error().Message() << "\n";
      return 1;
    }
  }
  for (const auto& path : seeds) {
    std::ifstream in(path);
    if (!in) {
      std::cerr << "fakekube: open " << path << ": cannot read\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (auto st = kube.Seed(text.str()); !st) {
      std::cerr << "fakekube: seed " << path << ": " << st.error().Message() << "\n";
      return 1;
    }
  }
  if (auto st = kube.Start(); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  if (!kubeconfig.empty()) {
    if (auto st = kube.WriteKubeconfig(kubeconfig); !st) {
      std::cerr << "fakekube: " << st.error().Message() << "\n";
      return 1;
    }
  }
  std::cout << kube.URL() << std::endl;
  // Workloads written over HTTP are reported ready as their controllers
  // would once their pods run.
  std::optional<qo::fakekube::Controllers> workloads;
  if (controllers) workloads.emplace(kube);
  int sig = 0;
  sigwait(&stop, &sig);
  workloads.reset();
  kube.Stop();
  return 0;
}
