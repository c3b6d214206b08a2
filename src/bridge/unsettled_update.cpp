/*
 * Reads the update journal under ownership and size checks and picks the version to roll back to
 * out of its text, answering nullopt rather than an error whenever a check, a read or the parse
 * fails.
 */
#include "bridge/unsettled_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_reader.h"
#include "bridge/resolve.h"

namespace trelm::bridge {

std::optional<std::string> VersionToRollBackTo(std::string_view journal) {
  auto parsed = base::json::Parse(journal, {.max_bytes = kMaxJournalBytes});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto phase = parsed->find("phase");
  const auto from = parsed->find("from_version");
  if (phase == parsed->end() || from == parsed->end() || !phase->is_string() || !from->is_string()) {
    return std::nullopt;
  }
  const std::string& name = phase->get_ref<const std::string&>();
  if (name != "barrier_active" && name != "activating" && name != "rolling_back" && name != "rolled_back") {
    return std::nullopt;
  }
  return from->get<std::string>();
}

std::optional<std::string> ReadRootsJournal(const Sys& sys, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || !WalkRootOwned(sys, path.substr(0, slash))) return std::nullopt;
  // O_NOFOLLOW refuses a symbolic link as the last component, and fstat below asks about the open
  // descriptor, so the file checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st{};
  // 0022 covers the write bits of group and others: mode 0644 passes, 0664 does not.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0022) == 0 &&
      static_cast<std::size_t>(st.st_size) <= kMaxJournalBytes) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A read error or an early end leaves done short of the size, and the partial text is dropped.
    if (done == bytes.size()) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

}  // namespace trelm::bridge
