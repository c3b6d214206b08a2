/*
 * Checks how the blob source routes, batches and filters, with a fake relay and a dial function
 * that always fails. The fixture makes osaka the running server, so tokyo's requests reach the
 * relay while osaka's can only fail in the tunnel. Each test scripts the relay's answer, then
 * checks both the result and the requests recorded on the way.
 */
#include "guardian/fleet/live_blob_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coreapi/blob_via.h"
#include "guardian/fleet/fleet_fixture.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

using ::testing::ElementsAre;

// Pads to 32 hex digits, so ID(255) is thirty zeros followed by ff.
std::string ID(int n) { return fmt::format("{:032x}", n); }

// The relay's requests, answered by `answer`.
struct FakeRelay {
  std::vector<coreapi::BlobViaRequest> requests;
  std::function<coreapi::BlobViaResponse(const coreapi::BlobViaRequest&)> answer;
  // The returned function captures this, so the FakeRelay must outlive the source built from it.
  // Each request is recorded before it is answered.
  blobRelayFunc func() {
    return [this](const base::Context&, const coreapi::BlobViaRequest& request) {
      requests.push_back(request);
      return base::Result<coreapi::BlobViaResponse>(answer(request));
    };
  }
};

class LiveBlobSourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<blobSource> Source(FakeRelay& relay) {
    auto config = config::Parse(FleetConfig());
    EXPECT_TRUE(config);
    const config::Server running = config->servers[1];  // osaka
    // Failing on every dial means a success in these tests can only have come through the relay.
    DialFunc no_tunnel = [](const base::Context&, std::string_view,
                            std::string_view) -> base::Result<std::unique_ptr<hostnet::Conn>> {
      return base::Fail(base::Error("no tunnel here"));
    };
    return newBlobSourceWith(*config, running, no_tunnel, relay.func());
  }
  const adminServer tokyo_{.id = "1111111111111111", .name = "tokyo"};
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(LiveBlobSourceTest, RelayedGetsGoInBatchesAndKeepOnlyWhatWasAsked) {
  FakeRelay relay;
  relay.answer = [](const coreapi::BlobViaRequest& request) {
    coreapi::BlobViaResponse response{.status = 207};
    for (const auto& item : request.items) response.items.push_back({.id = item.id, .status = 200, .body = "b" + item.id});
    // An extra item nobody requested, added to every batch; the source has to drop it.
    response.items.push_back({.id = ID(99'999), .status = 200, .body = "never asked"});
    // Turns the first item of each batch into an absent blob, although it still carries a body.
    response.items[0].status = 404;
    return response;
  };
  std::vector<std::string> ids;
  // 600 ids make three batches, 256 + 256 + 88, and one 404 in each leaves 597 blobs.
  for (int i = 0; i < 600; ++i) ids.push_back(ID(i));
  auto got = Source(relay)->Get(ctx_, tokyo_, ids);
  ASSERT_EQ(relay.requests.size(), 3u);
  EXPECT_EQ(relay.requests[0].items.size(), 256u);
  EXPECT_EQ(relay.requests[1].items.size(), 256u);
  EXPECT_EQ(relay.requests[2].items.size(), 88u);
  EXPECT_EQ(relay.requests[0].method, "GET");
  EXPECT_EQ(relay.requests[0].link, setup::DecodeLink(RealityLink(kAdminUser, "tokyo.example")));
  EXPECT_EQ(relay.requests[0].udp, "hysteria2://pw@tokyo.example:8443/");
  // Absent blobs alone must not make the result an error.
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.blobs.size(), 597u);  // one absent per batch
  EXPECT_FALSE(got.blobs.contains(ID(99'999)));
  // ID(0) opens the first batch, so it is one of the three answered with 404.
  EXPECT_FALSE(got.blobs.contains(ID(0)));
  EXPECT_EQ(got.blobs.at(ID(1)), "b" + ID(1));
}

TEST_F(LiveBlobSourceTest, ALeftOverItemMakesTheGetPartialAndKeepsWhatCame) {
  FakeRelay relay;
  // The first item is served and the second comes back as -1, so the result must hold one blob and
  // the partial error together.
  relay.answer = [](const coreapi::BlobViaRequest& request) {
    return coreapi::BlobViaResponse{.status = 207,
                                    .items = {{.id = request.items[0].id, .status = 200, .body = "x"},
                                              {.id = request.items[1].id, .status = -1}}};
  };
  auto got = Source(relay)->Get(ctx_, tokyo_, {ID(1), ID(2)});
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(base::Is(*got.err, errFleetBlobBatchPartial));
  EXPECT_THAT(got.blobs, ElementsAre(std::pair<const std::string, std::string>{ID(1), "x"}));
}

TEST_F(LiveBlobSourceTest, RelayedListsAndDeletesFilterAndReportAnOldStore) {
  FakeRelay relay;
  relay.answer = [](const coreapi::BlobViaRequest& request) {
    coreapi::BlobViaResponse response{.status = request.method == "LIST" ? 200 : 207};
    // Only the first id may survive: the next two lack the requested prefix, and the last has it
    // only in upper case.
    if (request.method == "LIST") response.ids = {"abcdabcdabcdabcd0000000000000001", "ffff", "1234123412341234aaaaaaaaaaaaaaaa",
                                                  "ABCDABCDABCDABCD0000000000000002"};
    for (const auto& item : request.items) response.items.push_back({.id = item.id, .status = 204});
    // The last deletion is refused, so of two ids the first is erased and the second reports an
    // old store. A LIST request has no items, and back() on an empty vector would be undefined,
    // hence the check.
    if (!response.items.empty()) response.items.back().status = 405;
    return response;
  };
  auto source = Source(relay);
  auto listed = source->List(ctx_, tokyo_, {"abcdabcdabcdabcd"});
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre("abcdabcdabcdabcd0000000000000001"));
  EXPECT_THAT(relay.requests[0].prefixes, ElementsAre("abcdabcdabcdabcd"));

  // The erased id and the error arrive together: a 405 does not hide what was deleted.
  auto erased = source->Delete(ctx_, tokyo_, {ID(1), ID(2)});
  EXPECT_THAT(erased.erased, ElementsAre(ID(1)));
  ASSERT_TRUE(erased.err);
  EXPECT_TRUE(base::Is(*erased.err, coreapi::ErrBlobStoreTooOld));
  EXPECT_THAT(erased.err->message(), ::testing::EndsWith("(it refused DELETE)"));

  // A fleet server the configuration no longer names: every operation refuses.
  const adminServer gone{.id = "2222222222222222", .name = "gone"};
  auto missing = source->List(ctx_, gone, {"abcdabcdabcdabcd"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), errFleetServerNotInConfig));
  EXPECT_TRUE(base::Is(*source->Get(ctx_, gone, {ID(1)}).err, errFleetServerNotInConfig));
  EXPECT_TRUE(base::Is(*source->Delete(ctx_, gone, {ID(1)}).err, errFleetServerNotInConfig));
}

TEST_F(LiveBlobSourceTest, TheServerInUseGoesThroughTheTunnelNotTheRelay) {
  FakeRelay relay;
  // An empty answer would count as a successful, empty listing, so a request sent to the relay by
  // mistake would make the test fail.
  relay.answer = [](const coreapi::BlobViaRequest&) { return coreapi::BlobViaResponse{}; };
  const adminServer osaka{.id = "3333333333333333", .name = "osaka"};
  // The tunnel cannot be dialled here: the listing fails without asking the relay.
  auto listed = Source(relay)->List(ctx_, osaka, {"abcdabcdabcdabcd"});
  EXPECT_FALSE(listed);
  // Shows that a tunnel failure is returned as it is, with no fallback to the relay.
  EXPECT_TRUE(relay.requests.empty());
}

}  // namespace
}  // namespace trelm::guardian
