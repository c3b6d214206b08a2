// The entries of a tar archive read one after another from a gzip stream: ustar, PAX and GNU
// headers, with PAX records and GNU long names applied to the entry that follows them. What a
// header can make the reader hold is bounded: a name, and the extended headers of one entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "install/gzip_stream.h"

namespace trelm::install {

// A name or the extended headers of one entry beyond their bounds.
inline const base::Sentinel ErrTarHeaderTooLarge{"tar header exceeds its bound"};

inline constexpr std::size_t kMaxTarNameBytes = 4096;
inline constexpr std::size_t kMaxTarExtendedBytes = 64 * 1024;

enum class tarKind : std::uint8_t { kRegular, kDirectory, kOther };

struct tarEntry {
  std::string name;
  tarKind kind = tarKind::kOther;
  // As the header says; may be negative for a crafted header.
  std::int64_t size = 0;
};

class tarStream {
 public:
  explicit tarStream(gzipStream& gzip) : gzip_(gzip) {}

  // The next entry's header, nothing at the end of the archive (two zero blocks, or the
  // stream ending where a header would begin). Whatever of the previous entry's content was
  // not read is passed over first. Damaged headers fail with "archive/tar: invalid tar header".
  base::Result<std::optional<tarEntry>> Next();
  // The current regular entry's content: all `size` bytes of it, or fewer where the stream ends.
  base::Result<std::string> ReadContent();

 private:
  base::Status SkipRest();

  gzipStream& gzip_;
  // Content bytes of the current entry not yet read, then its padding to the next block.
  std::uint64_t unread_ = 0;
  std::uint64_t padding_ = 0;
};

}  // namespace trelm::install
