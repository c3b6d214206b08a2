#include "cli/guardian/settings_request_error.h"

#include <gtest/gtest.h>

#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

base::Error httpError(int status, std::string code) {
  base::Error err("Guardian /v1/servers returned " + std::to_string(status));
  return err.WithDetail(guardianapi::HTTPError{.Status = status, .Code = std::move(code)});
}

TEST(SettingsRequestError, AnUnreachableGuardianNamesTheWayOn) {
  base::Error err("Guardian unavailable: connect: no such file");
  err.WithDetail(guardianapi::UnavailableError{});
  EXPECT_EQ(settingsRequestError(base::Wrap(err, "list")).message(),
            "the trelm Guardian is not answering, and trelm's settings are changed through it. If "
            "trelm is not set up on this machine yet: sudo trelm setup '<link>'; otherwise see "
            "sudo trelm logs");
}

TEST(SettingsRequestError, EveryServersCodeHasItsSentenceWhateverTheStatus) {
  for (const char* code : {"servers_remove_current", "servers_unknown_name",
                           "servers_remove_failed", "servers_replace_failed", "servers_read_failed",
                           "servers_name_exists", "servers_add_failed", "servers_fleet_managed",
                           "servers_bad_name", "servers_rename_failed"}) {
    for (int status : {400, 403, 404, 409, 500}) {
      EXPECT_EQ(settingsRequestError(httpError(status, code)).message(),
                std::string(*guardianapi::ServerCodeSentence(code)))
          << code << " " << status;
    }
  }
  EXPECT_EQ(settingsRequestError(httpError(404, "servers_unknown_name")).message(),
            "that server is not in your list (see trelm server list)");
}

TEST(SettingsRequestError, StatusesWithoutAKnownCode) {
  EXPECT_EQ(settingsRequestError(httpError(403, "forbidden")).message(),
            "only the person who set up trelm on this machine, or an administrator, can change "
            "this");
  EXPECT_EQ(settingsRequestError(httpError(404, "")).message(),
            "the running trelm Guardian is older than this command; update trelm first: sudo "
            "trelm update");
  EXPECT_EQ(settingsRequestError(httpError(500, "boom")).message(),
            "Guardian /v1/servers returned 500");
  EXPECT_EQ(settingsRequestError(base::Error("context deadline exceeded")).message(),
            "context deadline exceeded");
}

}  // namespace
}  // namespace trelm::cli
