// The entry of trelm: the command line, the Guardian and the Core in one executable.
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/tree.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const trelm::cli::App app = trelm::cli::New();
  return trelm::cli::RunApp(app, trelm::base::Context::Background(), args, std::cout, std::cerr);
}
