// The raw resources as the build embedded them (see CMakeLists.txt); embedded.h is the
// interface the rest of the program uses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::embedded::detail {

struct Carried {
  std::string_view singbox;
  // The sing-box bytes are a gzip blob to be inflated before use.
  bool singbox_gzip = false;
  std::string_view singbox_version;
  std::string_view brook;
  std::string_view brook_version;
  std::string_view china_domain_list;
  std::string_view china_cidr4_list;
};

// The resources this program was built with; empty views for what the build was not given.
const Carried& CarriedResources();

// The executable inside a gzip-carried sing-box; a blob that does not inflate fails with
// "embedded sing-box is not valid gzip: <reason>".
base::Result<std::string> InflateSingbox(std::string_view blob);

}  // namespace trelm::embedded::detail
