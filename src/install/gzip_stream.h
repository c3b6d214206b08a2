// A gzip stream inflated a piece at a time with a cap on everything it yields, so a package that
// would inflate without bound is refused after the cap instead of filling memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace trelm::install {

// Inflating past the cap.
inline const base::Sentinel ErrGzipStreamTooLong{"gzip stream exceeds its bound"};

class gzipStream {
 public:
  // Fails when `data` does not begin with a gzip header ("gzip: invalid header") or is too
  // short to hold one ("unexpected EOF"). `data` must outlive the stream.
  static base::Result<gzipStream> Open(std::string_view data, std::size_t max_output);
  gzipStream(gzipStream&&) noexcept;
  gzipStream& operator=(gzipStream&&) noexcept;
  ~gzipStream();

  // Up to `size` inflated bytes into `out`; fewer only where the stream ends. Fails with
  // ErrGzipStreamTooLong past the cap, "unexpected EOF" for a stream cut short, "flate:
  // corrupt input before offset N" or "gzip: invalid checksum" for damaged data.
  // Concatenated members read as one stream.
  base::Result<std::size_t> Read(char* out, std::size_t size);
  // Exactly `size` bytes: "unexpected EOF" when the stream ends first.
  base::Status ReadFull(char* out, std::size_t size);
  // Passes over `size` bytes the same way.
  base::Status Skip(std::size_t size);

 private:
  struct State;
  explicit gzipStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace trelm::install
