/*
 * Drives handleSharePage directly with requests built by hand, so no socket or browser is
 * involved. PageHost gives a test its own temporary directory with a main config of the wanted
 * type, share files as needed, and fakes for the unit state and the uninstall step. The tests
 * cover the loopback check, the refusals, listing, showing and revoking, and which parts of the
 * page appear for which main server.
 */
#include "serverhost/share_page.h"

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "serverhost/links.h"
#include "trelmlink/code.h"

namespace trelm::serverhost {
namespace {

namespace http = base::http;

// The uninstall lambda keeps a pointer to this object, so a PageHost must stay where it was built
// and not be copied or moved.
struct PageHost {
  base::TempDir dir;
  std::vector<std::string> uninstalled;
  sharePage page;

  explicit PageHost(std::string main_type) {
    page.shares_dir = dir.Join("shares");
    page.config_path = dir.Join("server.yaml");
    page.deps.lock_path = dir.Join("server.lock");
    page.deps.units.uninstall_share = [this](std::string_view name) {
      uninstalled.emplace_back(name);
      return base::Status();
    };
    // Just one unit is failed, so seeing that status in the list proves that the unit name was
    // built from bob.
    page.state = [](std::string_view unit) { return unit == "trelm-share-bob.service" ? "failed" : "unknown"; };
    EXPECT_TRUE(base::MkdirAll(page.shares_dir, 0755));
    // A main_type other than the two named gives a brook server, so a misspelt one goes unnoticed
    // here.
    const std::string main = main_type == "reality"     ? "type: reality\nlink: vless://u@203.0.113.7:443?security=reality\n"
                             : main_type == "hysteria2" ? "type: hysteria2\nlink: hysteria2://p@203.0.113.7:443\n"
                                                        : "type: brook\nlisten: ':9999'\npassword: p\n";
    EXPECT_TRUE(base::WriteFileAtomic(page.config_path, main));
  }
  void Share(const std::string& name, const std::string& text) {
    EXPECT_TRUE(base::WriteFileAtomic(page.shares_dir + "/" + name + ".yaml", text));
  }
};

http::Request request(std::string method, std::string path, std::string host = "127.0.0.1:8787",
                      std::string origin = "same") {
  http::Request r{.method = std::move(method), .path = std::move(path), .host = host};
  // The word same stands for the page's own origin, derived from host; an empty string leaves the
  // header out, and other text is sent as it is.
  if (origin == "same") origin = "http://" + host;
  if (!origin.empty()) r.headers.Set("Origin", origin);
  return r;
}

// Builds the kind of body that the page's FormData sends. A part starts with two dashes and the
// boundary, an empty line separates its header from the value, and the last boundary ends in two
// more dashes. Nothing is escaped, so values must not contain the boundary.
http::Request multipart(std::string path, const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Request r = request("POST", std::move(path));
  r.headers.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  for (const auto& [name, value] : fields) {
    r.body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  r.body += "--XyZ--\r\n";
  return r;
}

TEST(SharePage, LoopbackListenAddresses) {
  for (const char* yes : {"127.0.0.1:8787", "localhost:8787", "[::1]:8787", "127.9.9.9:1"}) {
    EXPECT_TRUE(isLoopbackListen(yes)) << yes;
  }
  for (const char* no : {"0.0.0.0:8787", "127.0.0.1", "example.com:8787", "[::]:8787", "10.0.0.1:80", ""}) {
    EXPECT_FALSE(isLoopbackListen(no)) << no;
  }
}

// Every status and body a route gives before it touches a share.
TEST(SharePage, RefusalsByRoute) {
  PageHost host("brook");
  const std::string tunnel = "open this page through a local SSH tunnel to show a link\n";
  struct Case {
    std::string name;
    http::Request req;
    int status;
    std::string body;
  };
  // The order of checks shows here: a wrong method gives 405, a wrong Host or Origin 403, and the
  // form is read after both. The 403 cases therefore need no body, while the 400 and 404 cases use
  // multipart, which sends a matching Origin. Carol is refused because neither the form nor
  // page.host, left empty by PageHost, gives a host.
  const std::vector<Case> cases = {
      {"favicon", request("GET", "/favicon.ico"), 404, "404 page not found\n"},
      {"GET a creation", request("GET", "/api/share"), 405, "method not allowed\n"},
      {"POST the list", request("POST", "/api/shares"), 405, "method not allowed\n"},
      {"GET a revoke", request("GET", "/api/revoke"), 405, "method not allowed\n"},
      {"another site's origin", request("POST", "/api/link", "127.0.0.1:8787", "http://evil.example"), 403, tunnel},
      {"no origin", request("POST", "/api/share", "127.0.0.1:8787", ""), 403, tunnel},
      {"no origin on revoke", request("POST", "/api/revoke", "127.0.0.1:8787", ""), 403, tunnel},
      {"host without a port", request("POST", "/api/link", "127.0.0.1", "http://127.0.0.1"), 403, tunnel},
      {"rebinding host on the page", request("GET", "/", "evil.example:8787"), 403, tunnel},
      {"rebinding host on the list", request("GET", "/api/shares", "evil.example:8787"), 403, tunnel},
      {"name too long", multipart("/api/share", {{"name", std::string(49, 'a')}}), 400, "the share name is too long\n"},
      {"dotted name", multipart("/api/link", {{"name", "a.b"}}), 400,
       "a share name may only contain letters, digits, - and _\n"},
      {"brook without a host", multipart("/api/share", {{"name", "carol"}}), 400, "host is required\n"},
      {"no such link", multipart("/api/link", {{"name", "nobody"}}), 404, "this link no longer exists\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response r = handleSharePage(host.page, c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.req.path == "/api/link") {
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    }
  }
}

TEST(SharePage, ListShowAndRevoke) {
  PageHost host("reality");
  host.Share("alice", "type: reality\nlink: vless://a@203.0.113.7:443?security=reality\n");
  host.Share("bob", "listen: ':10001'\npassword: pw\n");
  // One share file that cannot be read as a config fails the whole list with 500, so it is removed
  // before the remaining checks.
  host.Share("torn", std::string("\x01\x02", 2));
  {
    const http::Response r = handleSharePage(host.page, request("GET", "/api/shares"));
    EXPECT_EQ(r.status, 500);
  }
  ASSERT_EQ(::unlink((host.page.shares_dir + "/torn.yaml").c_str()), 0);
  const http::Response list = handleSharePage(host.page, request("GET", "/api/shares"));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Alice is a reality share and counts as active without a query; bob has no type, so his status
  // comes from the fake.
  EXPECT_EQ(list.body,
            R"([{"listen":"","name":"alice","status":"active"},{"listen":":10001","name":"bob","status":"failed"}])" "\n");

  const http::Response shown = handleSharePage(host.page, multipart("/api/link", {{"name", "alice"}}));
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, R"({"link":")" + trelmlink::Encode("vless://a@203.0.113.7:443?security=reality") +
                            R"(","name":"alice"})" "\n");
  // An older brook share has no stored link: it is made for the address given.
  const http::Response no_host = handleSharePage(host.page, multipart("/api/link", {{"name", "bob"}}));
  EXPECT_EQ(no_host.status, 400);
  EXPECT_EQ(no_host.body, "Enter the server address to show this link.\n");
  // This form is sent URL-encoded, so that both encodings are covered.
  http::Request with_host = request("POST", "/api/link");
  with_host.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  with_host.body = "name=bob&host=198.51.100.4";
  const http::Response built = handleSharePage(host.page, with_host);
  EXPECT_EQ(built.status, 200);
  EXPECT_NE(built.body.find(*trelmServerLink("198.51.100.4", {.Listen = ":10001", .Password = "pw"})), std::string::npos);

  // A brook share: its unit and its file go; a name without a record is no error.
  for (const char* name : {"bob", "nobody"}) {
    const http::Response revoked = handleSharePage(host.page, multipart("/api/revoke", {{"name", name}}));
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(revoked.body, "{\"ok\":\"true\"}\n");
  }
  // The uninstall step runs for nobody as well, in the order of the requests.
  EXPECT_EQ(host.uninstalled, (std::vector<std::string>{"bob", "nobody"}));
  EXPECT_FALSE(base::ReadFile(host.page.shares_dir + "/bob.yaml"));
}

TEST(SharePage, PageByMainServer) {
  struct Case {
    std::string main;
    std::string flag_host;
    bool form;
    bool host_field;
    bool replay_field;
  };
  // The share added below stores no link, so the replay field depends on the rest: it appears for
  // reality and hysteria2 without a flag host, goes away once h.example is given, and is not
  // offered by a brook server, whose form asks for the host itself. The last flag host tries to
  // close the attribute and open a script element.
  const std::vector<Case> cases = {
      {"reality", "", true, false, true},
      {"reality", "h.example", true, false, false},
      {"hysteria2", "", false, false, true},
      {"brook", "\"><script>x</script>", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main + " " + c.flag_host);
    PageHost host(c.main);
    host.page.host = c.flag_host;
    host.Share("old", "listen: ':10001'\npassword: pw\n");
    const http::Response r = handleSharePage(host.page, request("GET", "/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body.find("<form id=\"create\"") != std::string::npos, c.form);
    EXPECT_EQ(r.body.find("This server does not support separate links for each person.") != std::string::npos, !c.form);
    EXPECT_EQ(r.body.find("<input name=\"host\"") != std::string::npos, c.host_field);
    EXPECT_EQ(r.body.find("Server address for existing Brook links") != std::string::npos, c.replay_field);
    EXPECT_EQ(r.body.find("<script>x</script>"), std::string::npos);
  }
  // The page offers no form for hysteria2, but a request sent without it must be refused as well.
  PageHost hy("hysteria2");
  const http::Response refused = handleSharePage(hy.page, multipart("/api/share", {{"name", "dave"}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "a hysteria2 main server does not support multi-user shares yet\n");
}

}  // namespace
}  // namespace trelm::serverhost
