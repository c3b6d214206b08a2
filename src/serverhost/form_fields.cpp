/*
 * Looks up one named value in a request. The Content-Type decides how the body is read, as
 * multipart parts or as URL-encoded pairs, and the URL query answers when the body gives no such
 * field. For multipart, the boundary comes from the header, and the body is then walked from
 * delimiter to delimiter until a part's headers name the field. Nothing is cached, so each lookup
 * parses the request again.
 */
#include "serverhost/form_fields.h"

#include "base/strings.h"
#include "base/url.h"

namespace trelm::serverhost {
namespace {

// The boundary parameter of a multipart Content-Type, or "".
std::string boundaryOf(std::string_view content_type) {
  if (!base::ToLower(content_type).starts_with("multipart/form-data")) return {};
  // Searched in the original text, not the lowered copy, because the boundary must match the
  // body's bytes, case included.
  const auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view boundary = content_type.substr(at + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  boundary = base::TrimSpace(boundary);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  return std::string(boundary);
}

// The field name a part's headers give in Content-Disposition, or "".
std::string partName(std::string_view headers) {
  const auto at = headers.find("name=\"");
  if (at == std::string_view::npos) return {};
  const std::string_view rest = headers.substr(at + 6);
  const auto end = rest.find('"');
  return end == std::string_view::npos ? std::string() : std::string(rest.substr(0, end));
}

// The first part named `field` of a multipart body, or nothing.
std::optional<std::string> multipartValue(std::string_view body, const std::string& boundary,
                                          std::string_view field) {
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    const std::size_t start = at + delimiter.size();
    // The CRLF before a delimiter belongs to the delimiter, so it stays out of the part's value. A
    // part with no delimiter after it is incomplete and ends the search.
    const std::size_t next = body.find("\r\n" + delimiter, start);
    if (next == std::string_view::npos) return std::nullopt;
    const std::string_view part = body.substr(start, next - start);
    const auto head_end = part.find("\r\n\r\n");
    if (head_end != std::string_view::npos && partName(part.substr(0, head_end)) == field) {
      return std::string(part.substr(head_end + 4));
    }
    // Steps over the CRLF so that `at` is on the dashes again, as the first find left it.
    at = next + 2;
  }
  return std::nullopt;
}

}  // namespace

std::string formValue(const base::http::Request& request, std::string_view field) {
  const std::string content_type = request.headers.Get("Content-Type");
  if (const std::string boundary = boundaryOf(content_type); !boundary.empty()) {
    if (auto value = multipartValue(request.body, boundary, field)) return *value;
  } else if (base::ToLower(content_type).starts_with("application/x-www-form-urlencoded")) {
    const base::Values values = base::ParseQueryLenient(request.body);
    // A field that is present but empty still counts as found: "a=" in the body wins over "a=1" in
    // the query.
    if (!values.All(field).empty()) return values.Get(field);
  }
  return base::ParseQueryLenient(request.raw_query).Get(field);
}

}  // namespace trelm::serverhost
