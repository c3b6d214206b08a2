/*
 * Inflates gzip data already held in memory through zlib, a piece at a time, and charges what
 * comes out against a cap. Open checks the first bytes and starts zlib; Read then calls Fill until
 * it has what was asked for or the stream ends, and ReadFull and Skip are built on Read. The input
 * position, the remaining allowance and the end flag live in one State, so a call continues where
 * the last one stopped.
 */
#include "install/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "base/compress.h"

namespace trelm::install {
namespace {

constexpr std::size_t kGzipHeaderBytes = 10;
constexpr std::size_t kGzipSkipChunk = 64 * 1024;

}  // namespace

struct gzipStream::State {
  z_stream z{};
  std::string_view data;
  std::size_t fed = 0;
  std::size_t remaining_output = 0;
  bool ended = false;

  // Also runs when inflateInit2 failed in Open; z.state is null then, and inflateEnd merely
  // returns an error code.
  ~State() { inflateEnd(&z); }

  base::Result<std::size_t> Fill(char* out, std::size_t size) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(size);
    while (z.avail_out > 0 && !ended) {
      Feed();
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        NextMember();
        continue;
      }
      if (rc == Z_DATA_ERROR) return base::Fail(Corrupt());
      // A stream cut short first yields what it can with Z_OK; the next call makes no progress and
      // lands here. Z_BUF_ERROR with input still to feed just sends the loop round again.
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == data.size()) return base::Fail(base::Error("unexpected EOF"));
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail(base::Error("flate: inflate failed"));
    }
    const std::size_t got = size - z.avail_out;
    // With 10 bytes left, Read asks for at most 11: getting 11 fails here, getting 10 brings the
    // allowance to 0.
    if (got > remaining_output) return base::Fail(ErrGzipStreamTooLong);
    remaining_output -= got;
    return got;
  }

  // zlib counts its input in 32 bits; a larger package is fed in pieces.
  void Feed() {
    // Unread input must be used up first, since setting next_in would drop it.
    if (z.avail_in > 0 || fed == data.size()) return;
    const std::size_t piece = std::min<std::size_t>(data.size() - fed, UINT32_MAX);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
    z.avail_in = static_cast<uInt>(piece);
    fed += piece;
  }

  base::Error Corrupt() const {
    if (z.msg != nullptr && std::string_view(z.msg) == "incorrect data check") {
      return base::Error("gzip: invalid checksum");
    }
    return base::Errorf("flate: corrupt input before offset {}", z.total_in);
  }

  // Another member may follow the one that ended; what follows must then be a gzip header.
  void NextMember() {
    // Refilled before the test, because avail_in is also 0 when a member ends exactly at the end
    // of a piece with more data behind it.
    Feed();
    if (z.avail_in == 0) {
      ended = true;
      return;
    }
    inflateReset(&z);
  }
};

base::Result<gzipStream> gzipStream::Open(std::string_view data, std::size_t max_output) {
  if (data.size() < kGzipHeaderBytes) return base::Fail(base::Error("unexpected EOF"));
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
    return base::Fail(base::ErrNotGzip);
  }
  // zlib's inner state points back at its z_stream, so State stays at one heap address while the
  // gzipStream itself moves.
  auto state = std::make_unique<State>();
  state->data = data;
  state->remaining_output = max_output;
  // 16 + MAX_WBITS: the gzip framing only, with its header and trailer checked by zlib.
  if (inflateInit2(&state->z, 16 + MAX_WBITS) != Z_OK) {
    return base::Fail(base::Error("gzip: cannot start inflating"));
  }
  return gzipStream(std::move(state));
}

gzipStream::gzipStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
gzipStream::gzipStream(gzipStream&&) noexcept = default;
gzipStream& gzipStream::operator=(gzipStream&&) noexcept = default;
gzipStream::~gzipStream() = default;

base::Result<std::size_t> gzipStream::Read(char* out, std::size_t size) {
  // One byte past the cap is asked for, so a stream that goes on beyond it is told apart
  // from one that ends exactly there.
  const std::size_t allowed = std::min(size, state_->remaining_output + 1);
  std::size_t total = 0;
  while (total < allowed) {
    const std::size_t piece = std::min<std::size_t>(allowed - total, UINT32_MAX);
    auto got = state_->Fill(out + total, piece);
    if (!got) return got;
    total += *got;
    if (*got < piece) break;
  }
  return total;
}

base::Status gzipStream::ReadFull(char* out, std::size_t size) {
  auto got = Read(out, size);
  if (!got) return base::Fail(got.error());
  if (*got < size) return base::Fail(base::Error("unexpected EOF"));
  return base::Ok();
}

// Skipped bytes are still inflated and count towards the cap. Skipping 150,000 bytes takes pieces
// of 65,536, 65,536 and 18,928.
base::Status gzipStream::Skip(std::size_t size) {
  std::array<char, kGzipSkipChunk> scratch;
  while (size > 0) {
    const std::size_t piece = std::min(size, scratch.size());
    if (auto read = ReadFull(scratch.data(), piece); !read) return read;
    size -= piece;
  }
  return base::Ok();
}

}  // namespace trelm::install
