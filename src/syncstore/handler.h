// The sync store's HTTP interface over a data folder: "/v1/blob/<id>" (GET, PUT, DELETE) and
// "/v1/list?prefix=" (GET). Plain text failures, no authentication: what guards the data is
// that every blob is sealed under a key derived from secrets its readers hold.
#pragma once

#include <string>

#include "base/http.h"
#include "base/http_server.h"
#include "syncstore/blob_dir.h"

namespace trelm::syncstore {

class Handler {
 public:
  explicit Handler(std::string data_dir, Quota quota = {});

  // Decides from the head: a bad identifier is answered before the method or the body is
  // looked at, and a PUT's body is read only up to MaxBlob ("too large" beyond).
  base::http::Admission Admit(const base::http::Request& head) const;
  base::http::Response Serve(const base::http::Request& request);

 private:
  base::http::Response Blob(const base::http::Request& request, const std::string& id);
  base::http::Response List(const base::http::Request& request) const;

  BlobDir blobs_;
};

}  // namespace trelm::syncstore
