/*
 * Checks which sentence replaces a Guardian error and when the error passes through untouched.
 * httpError builds an answer with a chosen status and code, and the tests compare the message that
 * settingsRequestError gives back. Together they pin the order of the decision: known code first,
 * then 403 or 404, then the error as it came.
 */
#include "cli/guardian/settings_request_error.h"

#include <gtest/gtest.h>

#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

// The message matters as well as the detail: for a 500 with an unknown code, "Guardian /v1/servers
// returned 500" is what must come back.
base::Error httpError(int status, std::string code) {
  base::Error err("Guardian /v1/servers returned " + std::to_string(status));
  return err.WithDetail(guardianapi::HTTPError{.Status = status, .Code = std::move(code)});
}

// A Guardian that did not answer is worded by the call; only its answers are worded here.
TEST(SettingsRequestError, AFailureToAnswerPassesUnchanged) {
  base::Error err("the trelm Guardian (on /var/run/trelm/guardian.sock) did not answer");
  // The detail in the cause is an UnavailableError, so the lookup for an HTTPError finds nothing.
  err.WithCause(base::Error("x").WithDetail(guardianapi::UnavailableError{}));
  EXPECT_EQ(settingsRequestError(err).message(), err.message());
}

TEST(SettingsRequestError, EveryServersCodeHasItsSentenceWhateverTheStatus) {
  for (const char* code : {"servers_remove_current", "servers_unknown_name",
                           "servers_remove_failed", "servers_replace_failed", "servers_read_failed",
                           "servers_name_exists", "servers_add_failed", "servers_fleet_managed",
                           "servers_bad_name", "servers_rename_failed"}) {
    // 403 and 404 have sentences of their own, so this loop fails if the status is ever tested
    // before the code.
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
            "the trelm Guardian answered that this user may not do this (a permission answer, not "
            "a fault): only the person who set up trelm on this machine, or an administrator, "
            "can; run it as that person or with sudo");
  // 409 has no sentence by status, so this one can come from the code alone.
  EXPECT_EQ(settingsRequestError(httpError(409, "servers_switch_busy")).message(),
            "the trelm Guardian is busy with another server change right now, so nothing was "
            "changed; retry in a few seconds");
  EXPECT_EQ(settingsRequestError(httpError(404, "")).message(),
            "the running trelm Guardian is older than this command; update trelm first: sudo "
            "trelm update");
  // Neither the code nor the status is known here, so the original message must survive.
  EXPECT_EQ(settingsRequestError(httpError(500, "boom")).message(),
            "Guardian /v1/servers returned 500");
  EXPECT_EQ(settingsRequestError(base::Error("context deadline exceeded")).message(),
            "context deadline exceeded");
}

}  // namespace
}  // namespace trelm::cli
