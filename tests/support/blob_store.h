// Test-only: the sync store's HTTP interface, as the blob relay relies on it, over blobs
// kept in memory. Listens where it is told ("127.0.0.1:51781" inside a server's namespace,
// or a free loopback port).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "base/http_server.h"

namespace trelm::testsupport {

inline constexpr std::size_t kStoreMaxBlob = 262'144;
inline constexpr std::size_t kStoreMaxListed = 1000;

class TestBlobStore {
 public:
  struct Options {
    // A store of an older version: no "/v1/list" route.
    bool without_list = false;
    // Blobs larger than the store itself accepts, for a reader's limits.
    std::size_t max_blob = kStoreMaxBlob;
    // Every reply closes its connection, so each request needs a new one.
    bool close_each = false;
  };

  // Listens on address and serves until destroyed.
  static base::Result<std::unique_ptr<TestBlobStore>> Listen(const std::string& address,
                                                              Options options);
  static base::Result<std::unique_ptr<TestBlobStore>> Listen(const std::string& address) {
    return Listen(address, Options{});
  }

  std::string Address() const { return server_->Address(); }
  // Puts a blob without the size check.
  void Put(const std::string& id, std::string blob);
  bool Has(const std::string& id) const;

 private:
  base::http::Response handle(const base::http::Request& request);
  explicit TestBlobStore(Options options) : options_(options) {}
  base::http::Response blob(const base::http::Request& request, const std::string& id);
  base::http::Response list(const base::http::Request& request);

  Options options_;
  mutable std::mutex mu_;  // guards blobs_
  std::map<std::string, std::string> blobs_;
  std::unique_ptr<base::http::Server> server_;
};

}  // namespace trelm::testsupport
