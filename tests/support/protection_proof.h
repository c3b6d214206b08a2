// What a test of protection shows: the routing tables and policy rules of both families end
// byte for byte as they began, and a packet capture on the client's physical interface for the
// whole test sees nothing but traffic to the proxy servers (any other packet is a leak).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "support/netns.h"

namespace trelm::testsupport {

// `ip -4 route show table all`, `ip -6 route show table all`, `ip -4 rule show` and
// `ip -6 rule show` in ns, each under its command line. A command that fails is a test failure
// and leaves its error in the text, so no two failed snapshots compare equal to a good one.
std::string RoutingTables(NetNamespace& ns);

// tcpdump on one interface of a namespace, every packet written to a file. The capture is
// proven live before Start returns, and proven drained before Stop ends it: a marker frame of
// its own (an Ethernet frame of the local experimental type, never IP) is sent on the interface
// and awaited in the file. Markers are never among the packets read back.
class PhysicalCapture {
 public:
  static base::Result<std::unique_ptr<PhysicalCapture>> Start(NetNamespace& ns,
                                                              std::string interface,
                                                              std::string pcap_path);
  ~PhysicalCapture();
  PhysicalCapture(const PhysicalCapture&) = delete;
  PhysicalCapture& operator=(const PhysicalCapture&) = delete;

  // Ends the capture once everything the interface carried so far is in the file. An error
  // when tcpdump had ended on its own (the capture did not cover the whole test) or the file
  // never received the closing marker. Stopping again is no error.
  base::Status Stop();

  // The captured packets the pcap filter selects, one line each, starting with the epoch time
  // (`tcpdump -tt`). Readable while the capture runs. A file that cannot be read is a test
  // failure and one line saying so, so a leak check never passes on an unread capture.
  std::vector<std::string> Packets(const std::string& filter);

  // The packets neither to nor from any of the servers: each one a leak.
  std::vector<std::string> Leaks(const std::vector<std::string>& servers);
  // The same, beside the kernel's own IPv6 link control on a link that has IPv6 (router
  // solicitations, multicast listener reports: from a link-local or the unspecified address to
  // the link's own multicast groups; neighbour discovery, unicast too; never routed beyond it).
  std::vector<std::string> LeaksBesideIPv6LinkControl(const std::vector<std::string>& servers);

  // tcpdump's own messages.
  std::string Messages();

 private:
  PhysicalCapture(NetNamespace& ns, std::string interface, std::string pcap_path);
  base::Status SendMarker(const std::string& text);
  // Sends the marker until the file holds it, within the limit.
  base::Status AwaitMarker(const std::string& what);
  // True when the file's bytes from `from` on hold the text.
  bool FileHolds(const std::string& text, std::size_t from);
  // True when a read of the running capture failed only on the record tcpdump is writing.
  bool EndsInARecordBeingWritten(const base::ProcessResult& read) const;

  // tcpdump's reader thread writes here; shared so that it may outlive this object.
  struct Log {
    std::mutex mu;
    std::string text;
  };

  NetNamespace& ns_;
  std::string interface_;
  std::string pcap_path_;
  std::unique_ptr<base::Process> tcpdump_;
  bool stopped_ = false;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// The system clock as tcpdump -tt prints it, in epoch seconds.
double EpochSecondsNow();

}  // namespace trelm::testsupport
