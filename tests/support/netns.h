// A network namespace of the test's own for end-to-end tests: created with loopback up,
// optionally with private tmpfs folders at the system paths, removed when the object goes
// away (also when the test fails). Namespaces left behind by a crashed test run are removed
// the next time one is created.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace trelm::testsupport {

// Every namespace name begins with this; followed by the creating process's id.
inline constexpr std::string_view kNamespacePrefix = "trelmtest-";
inline constexpr auto kCommandTimeout = std::chrono::seconds(20);

// The system paths that get fresh tmpfs folders with NetNamespace::Options::system_paths:
// every system folder the product reads or writes, so that what the machine itself holds
// there (an installed Trelm.app, a trelm in /usr/local/bin, launchd units) is never seen
// and nothing the product writes reaches the machine. /Library gets the folders the product
// expects in it (kLibraryFolders).
inline const std::vector<std::string> kSystemPaths = {
    "/etc/trelm", "/var/run/trelm", "/var/lib/trelm", "/var/run/trelm-leaktest", "/var/log",
    "/Library",   "/Applications",  "/usr/local/bin"};
inline const std::vector<std::string> kLibraryFolders = {"/Library/Logs", "/Library/LaunchDaemons"};

// GTEST_SKIP()s the current test when not root or `ip netns` cannot be used. In a test body
// follow it with `if (IsSkipped()) return;`; in SetUp nothing more is needed.
void SkipUnlessRoot();

// One end of a veth pair.
struct VethEnd {
  std::string name;     // at most 15 bytes
  std::string address;  // "10.200.0.1/24"; empty for none
};

class NetNamespace {
 public:
  struct Options {
    // Private tmpfs folders at kSystemPaths and the macOS stand-in's state, and an overlay on /etc,
    // for everything run with Run or Start.
    bool system_paths = false;
  };

  static base::Result<std::unique_ptr<NetNamespace>> Create(Options options);
  static base::Result<std::unique_ptr<NetNamespace>> Create() { return Create(Options{}); }
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs the ProcessSpec's program inside, to its end, within `timeout`; an error when it could not
  // be started or did not end in time.
  base::Result<base::ProcessResult> Run(base::ProcessSpec spec,
                                        std::chrono::milliseconds timeout = kCommandTimeout);
  // Runs argv inside with combined output, within `timeout`; an error unless it exits with
  // status 0.
  base::Result<std::string> Exec(std::vector<std::string> argv,
                                 std::chrono::milliseconds timeout = kCommandTimeout);
  // Starts the ProcessSpec's program inside in the background; destroying the process kills it.
  base::Result<std::unique_ptr<base::Process>> Start(base::ProcessSpec spec);
  // Runs fn on a thread that has entered this namespace (so sockets and TUN devices it opens
  // belong here) and waits for it.
  base::Status RunInside(const std::function<void()>& fn);

  // A veth pair: `inside` here, `outside` in `peer` (or in this process's own namespace when
  // peer is null); both up, with their addresses.
  base::Status AddVeth(const VethEnd& inside, const VethEnd& outside, NetNamespace* peer);

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  base::ProcessSpec Wrap(base::ProcessSpec spec) const;
  base::Status SetUpSystemPaths();

  std::string name_;
  std::string mount_file_;  // the pinned mount namespace; empty without system paths
};

// Moves the calling thread into a namespace of its own from construction to destruction, with
// everything the thread starts meanwhile (threads, child processes), and back after. For a test
// that picks loopback ports by binding port 0 and hands them to a child: in the host's
// namespace a test running beside it can take the port in between. Declared first in a
// fixture, it is entered before the other members are made and left after they are gone.
class ThreadInOwnNamespace {
 public:
  ThreadInOwnNamespace();
  ~ThreadInOwnNamespace();
  ThreadInOwnNamespace(const ThreadInOwnNamespace&) = delete;
  ThreadInOwnNamespace& operator=(const ThreadInOwnNamespace&) = delete;

  // Whether the thread is inside; why not otherwise. Check it in SetUp after SkipUnlessRoot.
  const base::Status& entered() const { return entered_; }

 private:
  std::unique_ptr<NetNamespace> ns_;
  int home_fd_ = -1;
  base::Status entered_;
};

// Runs a program of this process's own namespace (ip, ...) with combined output; an error
// unless it exits with status 0.
base::Result<std::string> HostExec(std::vector<std::string> argv);

}  // namespace trelm::testsupport
