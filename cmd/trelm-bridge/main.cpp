// trelm-bridge, installed as /usr/local/bin/trelm: hands every command over to the current
// runtime version's "trelm", in this same process, once it is proven to be root's.
#include <string>
#include <vector>

#include "bridge/launch.h"
#include "bridge/resolve.h"

int main(int argc, char** argv, char** envp) {
  const std::vector<std::string> args(argv, argv + argc);
  return trelm::bridge::Launch(trelm::bridge::RealHandover(), trelm::bridge::kRuntimeRoot, args, envp);
}
