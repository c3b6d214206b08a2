#include "base/file_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace trelm::base {
namespace {

struct FileMapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool read_only = false;
  bool of_file = false;
  long resident_kb = 0;
  long private_copies_kb = 0;  // pages written since they were mapped ("Anonymous:")
};

// "start-end perms offset dev inode [path]"
FileMapping ParseHeader(const std::string& line) {
  FileMapping mapping;
  char* rest = nullptr;
  mapping.start = std::strtoull(line.c_str(), &rest, 16);
  mapping.end = std::strtoull(rest + 1, &rest, 16);
  const std::string perms(rest + 1, 4);
  mapping.read_only = perms[1] == '-';
  const auto path = line.find('/');
  mapping.of_file = path != std::string::npos;
  return mapping;
}

bool IsHeader(const std::string& line) {
  const auto space = line.find(' ');
  return space != std::string::npos && line.find('-') < space && line[space - 1] != ':';
}

long FieldKb(const std::string& line) { return std::atol(line.c_str() + line.find(':') + 1); }

std::vector<FileMapping> ReadMappings() {
  std::vector<FileMapping> mappings;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    if (IsHeader(line)) {
      mappings.push_back(ParseHeader(line));
    } else if (mappings.empty()) {
      continue;
    } else if (line.starts_with("Rss:")) {
      mappings.back().resident_kb = FieldKb(line);
    } else if (line.starts_with("Anonymous:")) {
      mappings.back().private_copies_kb = FieldKb(line);
    }
  }
  return mappings;
}

}  // namespace

long ReleaseFilePages() {
  long released = 0;
  for (const FileMapping& mapping : ReadMappings()) {
    if (!mapping.of_file || !mapping.read_only || mapping.private_copies_kb != 0 ||
        mapping.resident_kb == 0) {
      continue;
    }
    // Nothing writes to a read-only mapping between the reading and the unmapping (the
    // loader relocates in writable ones); one that cannot be dropped (locked, a device's)
    // just stays.
    if (::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start,
                  MADV_DONTNEED) == 0) {
      released += mapping.resident_kb;
    }
  }
  return released;
}

}  // namespace trelm::base
