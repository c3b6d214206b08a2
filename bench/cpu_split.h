// The rig's proxy server and web server stand for machines elsewhere: they run on CPUs of
// their own, so that what the client side runs (more on the protected path than on the
// others) never takes a server's CPU, and a ratio between two paths measures the client.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace trelm::bench {

struct CpuSplit {
  std::vector<int> client;
  // Empty when there are too few CPUs to split: then everything shares them.
  std::vector<int> server;
};

// Of the CPUs this process may use: the last two for the servers (the last one with fewer
// than six), none with fewer than four.
CpuSplit SplitCpus(const std::vector<int>& allowed);
std::vector<int> AllowedCpus();
// Every thread of this process, and so whatever it starts from now on, onto `cpus`.
base::Status KeepThisProcessOn(const std::vector<int>& cpus);
// "0,1,2": as taskset takes it.
std::string CpuList(const std::vector<int>& cpus);

}  // namespace trelm::bench
