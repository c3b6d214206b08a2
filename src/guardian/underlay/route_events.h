// The observer's change notices from the kernel's route, interface and address messages: one
// reader thread per open stream, blocked in reads, offering a notice for every read that
// holds a relevant message. The end of the context interrupts the read; the reader then
// closes the stream.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "guardian/underlay/observer.h"
#include "platform/route_events.h"

namespace trelm::guardian::underlay {

class KernelRouteEventSource final : public NetworkEventSource {
 public:
  using Opener = std::function<base::Result<std::unique_ptr<platform::RouteEventReader>>()>;
  using Relevance = std::function<bool(std::span<const std::byte>)>;

  // The platform's reader and decoder unless given.
  explicit KernelRouteEventSource(Opener open = platform::RouteEventReader::Open,
                                  Relevance relevant = platform::RelevantRouteEvent);

  // "open routing socket: %w" when the socket cannot be opened.
  base::Result<std::shared_ptr<EventStream>> Events(const base::Context& ctx) override;

 private:
  const Opener open_;
  const Relevance relevant_;
};

}  // namespace trelm::guardian::underlay
