#include "embedded/embedded.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/compress.h"
#include "base/strings.h"
#include "embedded/carried.h"

namespace trelm::embedded {

namespace detail {

namespace {
// Far above any proxy-core executable; keeps a corrupt blob from inflating without bound.
constexpr std::size_t kMaxSingboxBytes = std::size_t{1} << 30;
}  // namespace

base::Result<std::string> InflateSingbox(std::string_view blob) {
  auto inflated = base::GzipDecompress(blob, kMaxSingboxBytes);
  if (!inflated) {
    return base::Fail(base::Errorf("embedded sing-box is not valid gzip: {}", inflated.error()));
  }
  return inflated;
}

}  // namespace detail

std::string_view Singbox() {
  const auto& carried = detail::CarriedResources();
  if (!carried.singbox_gzip) return carried.singbox;
  static std::once_flag once;
  static std::string inflated;
  std::call_once(once, [&] {
    auto bytes = detail::InflateSingbox(carried.singbox);
    if (!bytes) {
      // The build itself is broken; there is nothing a caller could do about it.
      std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
      std::abort();
    }
    inflated = std::move(*bytes);
  });
  return inflated;
}

std::string_view SingboxVersion() {
  return base::TrimSpace(detail::CarriedResources().singbox_version);
}

std::string_view Brook() { return detail::CarriedResources().brook; }

std::string_view BrookVersion() { return base::TrimSpace(detail::CarriedResources().brook_version); }

std::string_view ChinaDomainList() { return detail::CarriedResources().china_domain_list; }

std::string_view ChinaCIDR4List() { return detail::CarriedResources().china_cidr4_list; }

}  // namespace trelm::embedded
