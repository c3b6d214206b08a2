/*
 * Maps the free text of a failed deployment to a short code by searching it for known phrases.
 * Classify lower-cases the text once and walks kRows from the top, and the first phrase found
 * decides.
 */
#include "deploy/classify.h"

#include <array>
#include <initializer_list>

#include "base/strings.h"

namespace trelm::deploy {
namespace {

// The phrases are compared with lower-cased text, so they must be written in lower case; one with
// a capital letter could not match.
struct Row {
  std::string_view code;
  std::initializer_list<std::string_view> texts;
};

// The order decides where a text holds several rows' words: the authentication failure ssh
// reports beats the connection it then closes.
const std::array<Row, 9> kRows = {{
    {"host_key_changed", {"remote host identification has changed", "host key verification failed"}},
    {"password_change_required",
     {"password has expired", "password change required", "you are required to change your password"}},
    {"auth_failed", {"permission denied", "too many authentication failures", "unable to authenticate"}},
    {"unreachable",
     {"timed out", "connection refused", "no route to host", "could not resolve hostname", "network is unreachable",
      "i/o timeout", "no such host", "connection closed by", "connection reset",
      "could not reach the release site"}},
    {"sudo_password", {"sudo: a password is required", "sudo: a terminal is required", "incorrect password attempt"}},
    {"unsupported_system",
     {"architecture was not recognized", "systemctl: command not found", "systemctl: not found"}},
    {"checksum", {"checksum mismatch", "checksum of"}},
    {"port_in_use", {"is already used by"}},
    {"already_installed", {"already exists (pass --force", "already has trelm, but"}},
}};

}  // namespace

std::string Classify(std::string_view failure) {
  const std::string text = base::ToLower(failure);
  // For example, "Host key verification failed. Connection closed by" followed by a host holds
  // phrases of the first and the fourth row and gives "host_key_changed". A new row's place
  // therefore matters as much as its words.
  for (const Row& row : kRows) {
    for (std::string_view needle : row.texts) {
      if (text.find(needle) != std::string::npos) return std::string(row.code);
    }
  }
  return "install_failed";
}

}  // namespace trelm::deploy
