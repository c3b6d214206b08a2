/*
 * Converts blob relay requests and replies to and from JSON and decides which requests are well
 * formed. Encoding builds an ordered object and drops empty fields. Decoding goes through
 * decodeObject, which parses the text, hands the fields to a lambda and returns either a whole
 * value or an error. A decoded request has been checked for JSON types and base64 only, so
 * ValidBlobViaRequest is a separate step for whoever acts on it.
 */
#include "coreapi/blob_via_types.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"

namespace trelm::coreapi {
namespace {

// True for empty text as well, so callers check the length themselves.
bool lowerHex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Empty bytes become null rather than "", which lets AddOmitEmpty drop the key while a plain Add
// writes null. The bytes "hi" become "aGk=".
base::json::Value bytesValue(const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  return base::kBase64Std.Encode(bytes);
}

base::json::Array textList(const std::vector<std::string>& texts) {
  return base::json::Array(texts.begin(), texts.end());
}

std::string encode(const base::json::Object& object) {
  // Only finite floats can fail, and these bodies hold none.
  return base::json::Encode(object).value();
}

base::Status readBytes(const base::json::Fields& fields, std::string_view key, std::string& out) {
  auto text = fields.Get<std::string>(key);
  if (!text) return base::Fail(text.error());
  auto bytes = base::kBase64Std.Decode(*text);
  // The path and key go in front of the base64 error to show which field was bad; out is still
  // untouched at this point.
  if (!bytes) return base::Fail(base::Errorf("{}.{}: {}", fields.path(), key, bytes.error()));
  out = std::move(*bytes);
  return base::Ok();
}

template <typename Fn>
base::Status eachObject(const base::json::Fields& fields, std::string_view key,
                        std::string_view type, Fn fn) {
  // Objects are handled in array order up to the first failure. What fn stored before that stays,
  // so the caller has to drop the partial result.
  auto objects = fields.Objects(key, type);
  if (!objects) return base::Fail(objects.error());
  for (const auto& object : *objects) {
    if (auto done = fn(object); !done) return done;
  }
  return base::Ok();
}

// One JSON object read field by field into a T by read(fields, out).
template <typename T, typename Read>
base::Result<T> decodeObject(std::string_view json, std::string path, Read read) {
  // Each stage ends the call when it fails: parsing the text, viewing the value as an object,
  // reading its fields. A half-filled out is discarded with the error.
  auto parsed = base::json::Parse(json);
  if (!parsed) return base::Fail(parsed.error());
  auto fields = base::json::Fields::Of(*parsed, std::move(path));
  if (!fields) return base::Fail(fields.error());
  T out;
  if (auto done = read(*fields, out); !done) return base::Fail(done.error());
  return out;
}

// The first failure of several field reads.
base::Status firstFailure(std::initializer_list<base::Status> reads) {
  // The reads have all run by now, since the list is built before the call. Their order decides
  // only which error is reported.
  for (const auto& read : reads) {
    if (!read) return read;
  }
  return base::Ok();
}

}  // namespace

bool ValidBlobID(std::string_view id) { return id.size() == 32 && lowerHex(id); }

bool ValidBlobPrefix(std::string_view prefix) {
  return prefix.size() >= 8 && prefix.size() <= 32 && lowerHex(prefix);
}

// An empty prefix matches any valid id, as the form of the prefix is not checked here.
bool BlobIDHasPrefix(std::string_view id, std::string_view prefix) {
  return ValidBlobID(id) && id.starts_with(prefix);
}

namespace detail {
bool validBlobItems(const std::vector<BlobItem>& items, bool bodies_allowed) {
  // An empty list passes this and the check below; ValidBlobViaRequest calls in only when there is
  // at least one item.
  if (items.size() > kMaxBlobItems) return false;
  return std::ranges::all_of(items, [&](const BlobItem& item) {
    return ValidBlobID(item.id) && (bodies_allowed || item.body.empty());
  });
}
}  // namespace detail

bool ValidBlobViaRequest(const BlobViaRequest& r) {
  if (r.link.empty()) return false;
  // These two flags tell the shapes apart: a listing, a batch, or a single request when neither is
  // set.
  const bool listing = !r.prefix.empty() || !r.prefixes.empty();
  const bool batch = !r.items.empty();
  if (r.method == "LIST") {
    if (!r.id.empty() || !r.body.empty() || batch) return false;
    // One prefix and a list of them exclude each other. With both empty the next line gives false,
    // so a LIST has to name 1 to 64 prefixes.
    if (!r.prefix.empty()) return r.prefixes.empty() && ValidBlobPrefix(r.prefix);
    return !r.prefixes.empty() && r.prefixes.size() <= kMaxBlobPrefixes &&
           std::ranges::all_of(r.prefixes, [](const std::string& p) { return ValidBlobPrefix(p); });
  }
  if (listing) return false;
  if (r.method == "GET" || r.method == "DELETE") {
    if (!r.body.empty()) return false;
    // A batch must leave the single id empty: an id plus one item is false, while without items
    // the id itself must be valid.
    return batch ? r.id.empty() && detail::validBlobItems(r.items, false) : ValidBlobID(r.id);
  }
  if (r.method == "PUT") {
    // An empty body is valid for a single PUT and for a batch item, but a single body beside a
    // batch is refused.
    return batch ? r.id.empty() && r.body.empty() && detail::validBlobItems(r.items, true)
                 : ValidBlobID(r.id);
  }
  // Methods are compared exactly, so "get" ends here just like "POST".
  return false;
}

std::vector<std::string> ListPrefixes(const BlobViaRequest& request) {
  if (!request.prefix.empty()) return {request.prefix};
  return request.prefixes;
}

std::string EncodeBlobViaRequest(const BlobViaRequest& r) {
  base::json::Array items;
  for (const auto& item : r.items) {
    items.emplace_back(base::json::Object().Add("id", item.id).Add("body", bytesValue(item.body)));
  }
  base::json::Object body;
  body.Add("link", r.link)
      .AddOmitEmpty("udp", r.udp)
      .Add("method", r.method)
      .AddOmitEmpty("id", r.id)
      .AddOmitEmpty("body", bytesValue(r.body))
      .AddOmitEmpty("items", std::move(items))
      .AddOmitEmpty("prefix", r.prefix)
      .AddOmitEmpty("prefixes", textList(r.prefixes));
  return encode(body);
}

std::string EncodeBlobViaResponse(const BlobViaResponse& r) {
  base::json::Array items;
  for (const auto& item : r.items) {
    // A status of 0 is written too, because it has a meaning of its own for an item.
    items.emplace_back(base::json::Object()
                           .Add("id", item.id)
                           .Add("status", item.status)
                           .AddOmitEmpty("body", bytesValue(item.body)));
  }
  base::json::Object body;
  body.Add("status", r.status)
      .AddOmitEmpty("body", bytesValue(r.body))
      .AddOmitEmpty("items", std::move(items))
      .AddOmitEmpty("ids", textList(r.ids));
  return encode(body);
}

base::Result<BlobViaRequest> DecodeBlobViaRequest(std::string_view json) {
  return decodeObject<BlobViaRequest>(json, "BlobViaRequest", [](const base::json::Fields& f,
                                                                 BlobViaRequest& r) {
    return firstFailure(
        {f.Read("link", r.link), f.Read("udp", r.udp), f.Read("method", r.method),
         f.Read("id", r.id), readBytes(f, "body", r.body), f.Read("prefix", r.prefix),
         f.Read("prefixes", r.prefixes),
         eachObject(f, "items", "BlobItem", [&](const base::json::Fields& item_fields) {
           BlobItem item;
           auto read = firstFailure(
               {item_fields.Read("id", item.id), readBytes(item_fields, "body", item.body)});
           // The item is stored even when its read failed; returning that failure makes
           // decodeObject discard the whole request.
           r.items.push_back(std::move(item));
           return read;
         })});
  });
}

base::Result<BlobViaResponse> DecodeBlobViaResponse(std::string_view json) {
  return decodeObject<BlobViaResponse>(json, "BlobViaResponse", [](const base::json::Fields& f,
                                                                   BlobViaResponse& r) {
    // Both the single and the batch fields are read whatever the status says; absent ones stay
    // empty.
    return firstFailure(
        {f.Read("status", r.status), readBytes(f, "body", r.body), f.Read("ids", r.ids),
         eachObject(f, "items", "BlobItemResult", [&](const base::json::Fields& item_fields) {
           BlobItemResult item;
           auto read = firstFailure({item_fields.Read("id", item.id),
                                     item_fields.Read("status", item.status),
                                     readBytes(item_fields, "body", item.body)});
           r.items.push_back(std::move(item));
           return read;
         })});
  });
}

}  // namespace trelm::coreapi
