// The rate book "rate.json": when each signature was last allowed, and how many reports the
// current UTC day allowed.
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dir.h"
#include "base/file.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "report/names.h"
#include "report/store.h"

namespace trelm::report {
namespace {

constexpr auto kPerSignature = std::chrono::hours(6);
constexpr int kPerDay = 10;
// A book holds one time per signature ever seen; anything larger is not ours.
constexpr std::size_t kMaxRateBytes = 1 << 20;

struct RateBook {
  std::map<std::string, base::TimePoint> LastBySignature;
  std::string Day;
  std::int64_t Count = 0;
};

std::string DayOf(base::TimePoint t) {
  std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// A book that cannot be read or decoded in full counts as empty: the limits start over.
RateBook LoadRate(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxRateBytes);
  if (!text) return {};
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return {};
  RateBook book;
  if (auto last = doc.find("last_by_signature"); last != doc.end() && !last->is_null()) {
    if (!last->is_object()) return {};
    for (const auto& [signature, at] : last->items()) {
      if (!at.is_string()) return {};
      auto parsed = base::ParseRFC3339(at.get<std::string>());
      if (!parsed) return {};
      book.LastBySignature[signature] = parsed->time;
    }
  }
  if (auto day = doc.find("day"); day != doc.end()) {
    if (!day->is_string()) return {};
    book.Day = day->get<std::string>();
  }
  if (auto count = doc.find("count"); count != doc.end()) {
    if (!count->is_number_integer()) return {};
    book.Count = count->get<std::int64_t>();
  }
  return book;
}

base::Result<std::string> EncodeRate(const RateBook& book) {
  base::json::Object last = base::json::Map();
  for (const auto& [signature, at] : book.LastBySignature) last.Add(signature, base::FormatRFC3339NanoUTC(at));
  base::json::Object out;
  out.Add("last_by_signature", std::move(last));
  out.Add("day", book.Day);
  out.Add("count", book.Count);
  return base::json::Encode(out);
}

}  // namespace

bool Store::Allow(std::string_view signature, base::TimePoint now) {
  std::lock_guard lock(rate_mu_);
  if (!base::MkdirAll(dir_, 0700)) return false;
  std::string path = PathOf(kRateFile);
  RateBook book = LoadRate(path);
  std::string today = DayOf(now);
  if (book.Day != today) {
    book.Day = today;
    book.Count = 0;
  }
  if (auto last = book.LastBySignature.find(std::string(signature)); last != book.LastBySignature.end()) {
    if (now - last->second < kPerSignature) return false;
  }
  if (book.Count >= kPerDay) return false;
  book.LastBySignature[std::string(signature)] = now;
  book.Count += 1;
  auto bytes = EncodeRate(book);
  // Written whole through a rename: a crash mid-write never leaves a torn book behind.
  return bytes && base::WriteFileAtomic(path, *bytes, {.mode = 0600}).has_value();
}

}  // namespace trelm::report
