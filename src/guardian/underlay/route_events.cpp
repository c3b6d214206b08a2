/*
 * Opens the routing socket on the caller's thread, so a failure to open is returned directly, then
 * hands the reader to a thread kept with the stream. That thread loops in ReadEvents until the
 * context ends or a read fails or is interrupted.
 */
#include "guardian/underlay/route_events.h"

#include <utility>

#include "base/thread.h"

namespace trelm::guardian::underlay {
namespace {

// The interrupting callback shares the reader, so a cancel that races the reader's end never
// touches a closed descriptor.
void ReadEvents(const base::Context& ctx, std::shared_ptr<platform::RouteEventReader> reader,
                EventStream& stream, const KernelRouteEventSource::Relevance& relevant) {
  {
    auto interrupt = ctx.OnDone([reader] { reader->Interrupt(); });
    while (!ctx.Done()) {
      auto batch = reader->Read();
      if (!batch || batch->interrupted) break;
      // After an overrun messages were lost and a relevant one may be among them, so the notice is
      // offered without asking the filter.
      if (batch->overrun || relevant(batch->bytes)) stream.Offer();
    }
    (void)interrupt.Release();
  }
  reader.reset();
  stream.Close();
}

}  // namespace

KernelRouteEventSource::KernelRouteEventSource(Opener open, Relevance relevant)
    : open_(std::move(open)), relevant_(std::move(relevant)) {}

base::Result<std::shared_ptr<EventStream>> KernelRouteEventSource::Events(
    const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto reader = open_();
  if (!reader) return base::Fail(base::Wrap(reader.error(), "open routing socket"));
  auto stream = std::make_shared<EventStream>();
  std::shared_ptr<platform::RouteEventReader> shared = std::move(*reader);
  // The thread belongs to the stream, so it refers to it plainly; a shared pointer here would keep
  // the stream alive through its own thread.
  stream->Adopt(base::Thread([ctx, shared = std::move(shared), &stream = *stream,
                              relevant = relevant_]() mutable {
    ReadEvents(ctx, std::move(shared), stream, relevant);
  }));
  return stream;
}

}  // namespace trelm::guardian::underlay
