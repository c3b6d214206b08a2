// The entry of trelm: the command line, the Guardian and the Core in one executable.
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/tree.h"
#include "sshpass/askpass.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Started by ssh as its askpass program: answer its prompt and nothing else.
  if (trelm::sshpass::IsAskpass()) return trelm::sshpass::RunAskpass(args);
  const trelm::cli::App app = trelm::cli::New();
  return trelm::cli::RunApp(app, trelm::base::Context::Background(), args, std::cout, std::cerr);
}
