/*
 * Maps a small file in several ways, calls ReleaseFilePages and reads /proc/self/smaps to see
 * whether the pages left memory. It also checks that the bytes seen through the mapping stay the
 * same, whether or not they were released.
 */
#include "base/file_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::base {
namespace {

constexpr std::size_t kBytes = 256 << 10;

// Resident kB of the mapping that starts at `at`, from /proc/self/smaps.
long ResidentKb(const void* at) {
  // Builds the text that opens a mapping's header line, its start address in lowercase hex and a
  // dash. The first "Rss:" line after that header belongs to the mapping; -1 means none was found.
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(at));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in = false;
  while (std::getline(smaps, line)) {
    if (line.starts_with(start)) in = true;
    if (in && line.starts_with("Rss:")) return std::atol(line.c_str() + 4);
  }
  return -1;
}

// A file of kBytes bytes of 'f', mapped privately with `prot` and every page read.
class MappedFile {
 public:
  explicit MappedFile(int prot) {
    const std::string path = dir_.Join("file");
    EXPECT_TRUE(WriteFileAtomic(path, std::string(kBytes, 'f'), {.mode = 0644}));
    const int fd = ::open(path.c_str(), O_RDONLY);
    bytes_ = static_cast<char*>(::mmap(nullptr, kBytes, prot, MAP_PRIVATE, fd, 0));
    ::close(fd);
    // One read per 4096 bytes, 64 in all, faults the pages in. The sum gives these reads a use.
    for (std::size_t at = 0; at < kBytes; at += 4096) sum_ += bytes_[at];
  }
  ~MappedFile() { ::munmap(bytes_, kBytes); }
  char* bytes() { return bytes_; }

 private:
  TempDir dir_;
  char* bytes_ = nullptr;
  long sum_ = 0;
};

struct Case {
  const char* name;
  int prot;             // as mapped
  // A write to a private mapping makes a copy of the page that exists only in this process.
  // Dropping it would bring back the file's 'f', which is why a changed mapping must stay even
  // once it is read-only.
  bool change;          // its first byte is written ('c')
  int prot_after;       // as left before the release
  bool released;
};

TEST(ReleaseFilePages, DropsOnlyPagesThatHoldTheFilesOwnBytes) {
  const Case cases[] = {
      {"read-only, as read", PROT_READ, false, PROT_READ, true},
      {"changed, then made read-only", PROT_READ | PROT_WRITE, true, PROT_READ, false},
      {"writable, as read", PROT_READ | PROT_WRITE, false, PROT_READ | PROT_WRITE, false},
      {"writable, changed", PROT_READ | PROT_WRITE, true, PROT_READ | PROT_WRITE, false},
  };
  for (const Case& c : cases) {
    MappedFile file(c.prot);
    if (c.change) file.bytes()[0] = 'c';
    ASSERT_EQ(::mprotect(file.bytes(), kBytes, c.prot_after), 0) << c.name;
    // Without resident pages beforehand, a count of 0 after the release would prove nothing.
    ASSERT_GT(ResidentKb(file.bytes()), 0) << c.name;
    ReleaseFilePages();
    // Measured before the bytes are read again below, as that access would bring released pages
    // back.
    EXPECT_EQ(ResidentKb(file.bytes()) == 0, c.released) << c.name;
    EXPECT_EQ(file.bytes()[0], c.change ? 'c' : 'f') << c.name << ": a byte of the process changed";
    EXPECT_EQ(file.bytes()[kBytes - 1], 'f') << c.name;
  }
}

}  // namespace
}  // namespace trelm::base
