// The sync store's data folder: one regular file per blob, named by its identifier, mode
// 0600; nothing else is kept (a blob's age is its file's modification time). Files are
// opened without following symbolic links, and only regular files count as blobs. New
// blobs are refused once the store holds its most, so an anonymous writer cannot fill the
// server's disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::syncstore {

inline constexpr std::size_t MaxBlob = 262144;
inline constexpr std::size_t maxList = 1000;

struct Quota {
  std::size_t max_blobs = 20000;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // A new blob is refused when less than this would stay free on the folder's file system.
  std::uint64_t min_free_bytes = std::uint64_t{256} << 20;
};

inline const base::Sentinel ErrNotFound{"not found"};
inline const base::Sentinel ErrStoreFull{"store full"};

class BlobDir {
 public:
  explicit BlobDir(std::string dir, Quota quota = {});

  // The blob's bytes; ErrNotFound when there is no regular file of that name.
  base::Result<std::string> Read(const std::string& id) const;
  // Stores the blob through a temporary file ".<id>.<random>" renamed over it; a new blob
  // beyond the quota is ErrStoreFull with nothing written. Replacing one is always allowed.
  base::Status Write(const std::string& id, std::string_view blob);
  // Removes the blob; none there is no failure.
  base::Status Remove(const std::string& id);
  // At most maxList identifiers that begin with `prefix`, newest first (equal times in
  // ascending order); a missing folder lists nothing.
  base::Result<std::vector<std::string>> List(std::string_view prefix) const;

 private:
  struct Usage {
    std::size_t blobs = 0;
    std::uint64_t bytes = 0;
  };

  std::string PathOf(std::string_view name) const;
  // The size of the regular file that holds the blob, or nothing.
  std::optional<std::uint64_t> StoredSize(const std::string& id) const;
  base::Status CheckRoomFor(const std::string& id, std::size_t size);
  base::Result<std::string> WriteTemporary(const std::string& id, std::string_view blob) const;
  // What the folder holds, counted once when a write first needs it and kept up to date
  // by every write and removal after that.
  Usage& CountedUsage();

  std::string dir_;
  Quota quota_;
  // Guards usage_ and orders the check-and-rename of writes and removals, so two new blobs
  // racing for the last place cannot both take it.
  std::mutex usage_mu_;
  std::optional<Usage> usage_;
};

}  // namespace trelm::syncstore
