// ssh and scp run as children of this process, with the options every remote session shares:
// one master connection per target, bounded waits, and host keys learnt on first use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "deploy/run.h"

namespace trelm::cli {

// ssh and scp as children: this process's environment with `env` after it, and in
// interactive mode this terminal's standard input and a live copy of standard error.
struct deployRunner {
  std::vector<std::string> env;
  bool interactive = false;

  deploy::RemoteOutput run(const std::string& program, const std::vector<std::string>& args) const;
  deploy::RemoteOutput runInput(const std::string& input, const std::string& program,
                                const std::vector<std::string>& args) const;

 private:
  deploy::RemoteOutput exec(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::string>& input) const;
};

struct sshOptionParams {
  int Port = 0;
  std::string ControlDir;
  bool PerTarget = false;
  std::string KnownHosts;
  bool Password = false;
  bool Menu = false;
};

std::vector<std::string> deploySSHOptions(const sshOptionParams& params);

// The child's standard input becomes the controlling terminal, which a person types into.
void readTerminal(base::ProcessSpec& spec);

}  // namespace trelm::cli
