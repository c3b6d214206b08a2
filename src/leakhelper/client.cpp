/*
 * Sends numbered requests over one socket and matches each answer to its caller. Do registers a
 * ReplySlot in waiting_, writes its line and sleeps on the slot, while a single reader thread
 * parses lines and Deliver fills the slot that the answer's id names. When the stream ends, the
 * reader marks the client dead and closes the slots still waiting. The client's lock and a slot's
 * lock are never held together.
 */
#include "leakhelper/client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "leakhelper/line_io.h"

namespace trelm::leakhelper {
namespace {

inline const base::Sentinel ErrNoCleanupReport{"the helper did not report its cleanup"};

// The farewell that Close writes must not hang on a helper that stopped reading.
constexpr timeval kFarewellWriteLimit{.tv_sec = 2, .tv_usec = 0};

}  // namespace

// A reply queue of capacity one: the reader puts at most one answer in it, or closes it.
struct Client::ReplySlot {
  // Guards the fields below. The slot is shared, so the reader or a context callback can still use
  // it after its waiter has left.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Response> response;
  bool closed = false;

  void Put(Response r) {
    std::lock_guard lock(mu);
    response = std::move(r);
    cv.notify_all();
  }
  void CloseQueue() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

Client::Client(hostnet::Socket conn) : conn_(std::move(conn)) {}

base::Result<std::unique_ptr<Client>> Client::Dial(hostnet::Socket conn, std::string_view nonce) {
  // Sent before the client exists, so the nonce is ahead of every request.
  if (auto sent = WriteAll(conn.fd(), std::string(nonce) + "\n"); !sent) {
    conn.Close();
    return base::Fail(sent.error());
  }
  std::unique_ptr<Client> client(new Client(std::move(conn)));
  client->reader_ = base::Thread([c = client.get()] { c->ReadLoop(); });
  return client;
}

Client::~Client() { CloseConnection(); }

void Client::ReadLoop() {
  LineReader lines(conn_.fd(), kMaxResponseLine);
  for (;;) {
    auto line = lines.Next();
    if (!line || !*line) break;
    // The stream decoder the helper writes for skips blank space between values.
    if (base::TrimSpace(**line).empty()) continue;
    auto response = ParseResponse(**line);
    // A line that does not parse ends the loop just as a closed stream does.
    if (!response) break;
    Deliver(std::move(*response));
  }
  std::map<std::int64_t, std::shared_ptr<ReplySlot>> orphans;
  {
    // Setting dead_ and taking the waiters under one lock leaves no gap: a request either
    // registered before and is closed below, or finds dead_ set and fails in Do.
    std::lock_guard lock(mu_);
    dead_ = true;
    orphans.swap(waiting_);
  }
  for (auto& [id, slot] : orphans) slot->CloseQueue();
}

void Client::Deliver(Response response) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(mu_);
    auto found = waiting_.find(response.ID);
    if (found == waiting_.end()) return;  // nobody waits for it any more
    slot = std::move(found->second);
    waiting_.erase(found);
  }
  slot->Put(std::move(response));
}

void Client::Forget(std::int64_t id) {
  std::lock_guard lock(mu_);
  waiting_.erase(id);
}

base::Status Client::WriteLine(std::string_view line) {
  std::lock_guard lock(write_mu_);
  return WriteAll(conn_.fd(), line);
}

base::Result<Response> Client::Do(const base::Context& ctx, Request request) {
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(mu_);
    if (dead_) return base::Fail(ErrHelperGone);
    request.ID = ++next_id_;
    // Registered before the line is written, so even an immediate answer finds its slot.
    waiting_[request.ID] = slot;
  }
  if (!WriteLine(RequestLine(request))) {
    Forget(request.ID);
    return base::Fail(ErrHelperGone);
  }
  // The callback takes the slot's lock so that its wake-up cannot fall between the waiter's check
  // and its sleep.
  auto wake = ctx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->response || slot->closed || ctx.Done(); });
  // An answer that has arrived wins, even if the stream or the context has ended too.
  if (slot->response) return std::move(*slot->response);
  if (slot->closed) return base::Fail(ErrHelperGone);
  lock.unlock();
  Forget(request.ID);
  return base::Fail(*ctx.Err());
}

bool Client::Alive() const {
  std::lock_guard lock(mu_);
  return !dead_;
}

base::Result<RestoreReport> Client::Quit(const base::Context& ctx) {
  auto answer = Do(ctx, Request{.Op = "quit"});
  CloseConnection();
  if (!answer) return base::Fail(answer.error());
  if (!answer->Restore) return base::Fail(ErrNoCleanupReport);
  return *answer->Restore;
}

base::Status Client::Close() {
  // Bypasses Do: no slot is registered for id 0 and no answer is awaited.
  if (Alive()) {
    ::setsockopt(conn_.fd(), SOL_SOCKET, SO_SNDTIMEO, &kFarewellWriteLimit, sizeof kFarewellWriteLimit);
    (void)WriteLine(RequestLine(Request{.ID = 0, .Op = "quit"}));
  }
  CloseConnection();
  return base::Ok();
}

void Client::CloseConnection() {
  std::call_once(closed_, [this] {
    // Wakes the reader out of its read before the descriptor goes.
    ::shutdown(conn_.fd(), SHUT_RDWR);
    // The reader must be finished before the descriptor is closed, or it could read from an
    // unrelated file that was given the same number.
    if (reader_.Joinable()) reader_.Join();
    conn_.Close();
  });
}

}  // namespace trelm::leakhelper
