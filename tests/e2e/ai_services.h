// The four AI services the leak check probes, played by one nginx over TLS with a certificate
// of a CA the test makes: each host answers a probe as the real service answers one without
// credentials or from a refused region.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"

namespace trelm::e2e {

struct ServiceAnswer {
  std::string host;
  int status;
  std::string content_type;
  std::string body;
};

inline const std::vector<ServiceAnswer>& ServiceAnswers() {
  static const std::vector<ServiceAnswer> answers = {
      {"api.anthropic.com", 405, "application/json",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"Method Not Allowed"}})"},
      {"claude.ai", 403, "text/html", "<!DOCTYPE html><html><head><title>Just a moment...</title></head></html>"},
      {"api.openai.com", 200, "application/json",
       R"({"error":{"code":"unsupported_country","message":"Country, region, or territory not supported"}})"},
      {"generativelanguage.googleapis.com", 404, "text/plain", ""},
  };
  return answers;
}

// The leak-facts driver's lines when every service answered over `path`.
inline std::string AnsweredProbes(const std::string& path) {
  return "anthropic_api " + path + " reachable HTTP 405\n" + "claude_web " + path + " challenged HTTP 403\n" +
         "openai_api " + path + " refused HTTP 200\n" + "google_ai_api " + path + " reachable HTTP 404\n";
}

// "ca.pem" (the test CA, for the client's trust store), and "leaf.pem" with "leaf-key.pem"
// naming the four hosts, in `dir`; the first failure's output otherwise.
inline base::Status MakeServiceCertificates(const base::TempDir& dir) {
  std::string names;
  for (const auto& answer : ServiceAnswers()) names += (names.empty() ? "DNS:" : ",DNS:") + answer.host;
  if (auto written = base::WriteFileAtomic(dir.Join("leaf.ext"), "subjectAltName=" + names + "\n"); !written) {
    return written;
  }
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=trelm test CA", "-keyout",
       dir.Join("ca-key.pem"), "-out", dir.Join("ca.pem")},
      {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=api.anthropic.com", "-keyout", dir.Join("leaf-key.pem"),
       "-out", dir.Join("leaf.csr")},
      {"x509", "-req", "-in", dir.Join("leaf.csr"), "-CA", dir.Join("ca.pem"), "-CAkey", dir.Join("ca-key.pem"),
       "-CAcreateserial", "-days", "1", "-extfile", dir.Join("leaf.ext"), "-out", dir.Join("leaf.pem")},
  };
  for (const auto& args : steps) {
    base::ProcessSpec spec{.path = "openssl", .args = args};
    spec.Combined();
    auto made = base::RunProcess(base::Context::Background(), std::move(spec));
    if (!made) return base::Fail(made.error());
    if (!made->Success()) return base::Fail(base::Errorf("openssl {}: {}", args[0], made->output));
  }
  return base::Ok();
}

// nginx's command line serving the four hosts on `address`:443 with the certificates of
// MakeServiceCertificates; its configuration and folders go into `dir`.
inline base::Result<std::vector<std::string>> ServiceNginx(const base::TempDir& dir, std::string_view address) {
  if (auto made = base::MkdirAll(dir.Join("nginx/logs"), 0755); !made) return base::Fail(made.error());
  if (auto made = base::MkdirAll(dir.Join("www"), 0755); !made) return base::Fail(made.error());
  // nginx answers "return" with an empty text by its own error page: an empty answer is an
  // empty file served under the status.
  if (auto written = base::WriteFileAtomic(dir.Join("www/empty"), "", {.mode = 0644}); !written) {
    return base::Fail(written.error());
  }
  std::string servers;
  for (const auto& answer : ServiceAnswers()) {
    const std::string answered =
        answer.body.empty()
            ? fmt::format("    root {};\n    location = /empty {{\n      internal;\n    }}\n    location / {{\n"
                          "      default_type {};\n      error_page {} ={} /empty;\n      return {};\n    }}\n",
                          dir.Join("www"), answer.content_type, answer.status, answer.status, answer.status)
            : fmt::format("    location / {{\n      default_type {};\n      return {} '{}';\n    }}\n",
                          answer.content_type, answer.status, answer.body);
    servers += fmt::format("  server {{\n    listen {}:443 ssl;\n    server_name {};\n{}  }}\n", address, answer.host,
                           answered);
  }
  const std::string config =
      fmt::format("daemon off;\nmaster_process off;\nerror_log stderr;\npid {};\nevents {{}}\nhttp {{\n"
                  "  access_log {};\n  ssl_certificate {};\n  ssl_certificate_key {};\n{}}}\n",
                  dir.Join("nginx.pid"), dir.Join("access.log"), dir.Join("leaf.pem"), dir.Join("leaf-key.pem"),
                  servers);
  if (auto written = base::WriteFileAtomic(dir.Join("nginx.conf"), config, {.mode = 0644}); !written) {
    return base::Fail(written.error());
  }
  return std::vector<std::string>{"nginx", "-p", dir.Join("nginx"), "-c", dir.Join("nginx.conf")};
}

}  // namespace trelm::e2e
