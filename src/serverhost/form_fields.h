// The fields of a page's request: its URL query and its form body, URL-encoded or multipart.
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"

namespace trelm::serverhost {

// The body's value of the field, else the query's, else "".
std::string formValue(const base::http::Request& request, std::string_view field);

}  // namespace trelm::serverhost
