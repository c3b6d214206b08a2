#include "tun/reactor_records.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace trelm::tun {
namespace {

namespace asio = boost::asio;

// The records made ahead for one io_context's reactor, counted: the count lives with the
// reactor, as the records do.
class ReactorRecordCount : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ReactorRecordCount(asio::execution_context& context) : service(context) {}

  std::size_t made = 0;

 private:
  void shutdown() override {}
};

// Watches a run of descriptors at once, so that the reactor makes a record for each in a
// row, and closes them, which gives the records back to it for the next descriptors.
std::size_t MakeRun(asio::io_context& io) {
  const int source = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (source < 0) return 0;
  std::array<std::optional<asio::posix::stream_descriptor>, kReactorRecordRun> run;
  std::size_t made = 0;
  for (auto& watched : run) {
    const int fd = made == 0 ? source : ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    boost::system::error_code ec;
    watched.emplace(io);
    watched->assign(fd, ec);
    if (ec) {
      ::close(fd);
      watched.reset();
      break;
    }
    ++made;
  }
  return made;
}

}  // namespace

void CoverReactorRecords(asio::io_context& io, std::size_t descriptors) {
  auto& count = asio::use_service<ReactorRecordCount>(io);
  while (count.made < descriptors) {
    const std::size_t made = MakeRun(io);
    if (made == 0) return;
    count.made += made;
  }
}

}  // namespace trelm::tun
