// A connection that runs a release step once, on its first Close, so a recorded flow is
// reported closed exactly once however many tasks close it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "dialer/interfaces.h"

namespace trelm::dialer::detail {

// Wraps a connection and forwards its operations unchanged; Close alone adds something, the
// release step. The wrapper owns the inner connection, which must not be null since it is
// dereferenced unchecked.
class AppTrackedConn final : public Conn {
 public:
  AppTrackedConn(std::unique_ptr<Conn> conn, std::function<void()> release)
      : conn_(std::move(conn)), release_(std::move(release)) {}
  // Destruction does not run release_; that happens only in Close, so an owner that wants the flow
  // reported closed has to call it.
  ~AppTrackedConn() override = default;

  base::Result<std::size_t> Read(std::span<std::byte> buffer) override {
    return conn_->Read(buffer);
  }
  base::Result<std::size_t> Write(std::span<const std::byte> data) override {
    return conn_->Write(data);
  }
  base::Status Close() override {
    // The inner Close runs on every call and each caller gets its own result. It comes first, so
    // the release step runs whether or not closing succeeded.
    auto closed = conn_->Close();
    // Concurrent closers wait here until the first has finished the release step. release_ must
    // hold a callable, as invoking an empty std::function throws.
    std::call_once(released_, release_);
    return closed;
  }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Status SetDeadline(Deadline deadline) override { return conn_->SetDeadline(deadline); }
  base::Status SetReadDeadline(Deadline deadline) override {
    return conn_->SetReadDeadline(deadline);
  }
  base::Status SetWriteDeadline(Deadline deadline) override {
    return conn_->SetWriteDeadline(deadline);
  }
  int ReleaseFd() override { return conn_->ReleaseFd(); }
  int ReadableFd() const override { return conn_->ReadableFd(); }
  hostnet::PendingSetup* Setup() override { return conn_->Setup(); }
  void NoteRead(std::size_t n) override { conn_->NoteRead(n); }
  void NoteWritten(std::size_t n) override { conn_->NoteWritten(n); }

 private:
  std::unique_ptr<Conn> conn_;
  std::function<void()> release_;
  std::once_flag released_;
};

}  // namespace trelm::dialer::detail
