// The files a problem report reads: a log file of any content gives a window within its
// budget, every line tagged, and a rate book of any content is replaced by a valid one
// whenever a booking is made.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/time_text.h"
#include "report/log_window.h"
#include "report/store.h"

namespace {

// The lambda runs once, on the first call, so later inputs in the same process reuse one
// directory. mkdtemp fills in the X's in place, which is why the template is a writable array.
const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/trelm-fuzz-report-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return folder;
}

void Put(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void CheckWindow(std::string_view text) {
  const std::string path = Folder() + "/log";
  Put(path, text);
  constexpr std::size_t kBudget = 4096;
  const auto from = trelm::base::ParseRFC3339("2026-12-13T00:00:00Z").value().time;
  const auto to = from + std::chrono::hours(24);
  const auto lines = trelm::report::LogWindow({{"f", path}}, from, to, kBudget);
  std::size_t total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The ellipsis marks a notice at index 0 alone; further down such a line fails the tag check.
    const bool notice = i == 0 && lines[i].starts_with("\u2026 ");
    if (!notice) {
      if (!lines[i].starts_with("[f] ")) std::abort();
      total += lines[i].size() + 1;
    }
  }
  // The tagged lines, each counted with one byte for a line break, may come to 4032 bytes (4096 -
  // 64); the notice is left out of the sum.
  if (total > kBudget - 64) std::abort();
}

void CheckRateBook(std::string_view text) {
  const std::string dir = Folder() + "/reports";
  trelm::report::Store store(dir, 50);
  std::filesystem::create_directories(dir);
  Put(dir + "/rate.json", text);
  const auto now = trelm::base::ParseRFC3339("2026-12-13T10:00:00Z").value().time;
  // A refused booking ends the check. After a granted one, the arbitrary text put there above must
  // have given way to parsable JSON.
  if (!store.Allow("fuzz", now)) return;
  auto written = trelm::base::ReadFile(dir + "/rate.json");
  if (!written || !nlohmann::json::accept(*written)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte is the selector: 0x01 sends the rest to the rate book, 0x02 to the log window.
  // Empty input is turned away first, or size - 1 would wrap around.
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    CheckRateBook(rest);
  } else {
    CheckWindow(rest);
  }
  return 0;
}
