/*
 * Runs the four blob operations and the tunnel dialer over real sockets. Most tests replace the
 * tunnel with a dial function that connects to a local server: the real sync store, a test store
 * with listing switched off, or a bare HTTP server with canned replies. The last two go through
 * tunnelDialer, against a Core socket nobody listens on and a Core that reports no SOCKS address.
 * Many error texts are compared word for word, so rewording a message in the transport means
 * changing it here too.
 */
#include "guardian/fleet/blob_transport.h"

#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http_server.h"
#include "coreapi/blob_via.h"
#include "hostnet/socket_conn.h"
#include "hostnet/socket_dial.h"
#include "support/blob_store.h"
#include "syncstore/serve.h"

namespace trelm::guardian {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// A well-formed id is 32 lowercase hex digits. The listing tests use its first eight, 01234567, as
// their prefix.
const std::string kID = "0123456789abcdef0123456789abcdef";

// Stands in for the tunnel: every connection to the store's address goes to `target`.
DialFunc RedirectTo(std::string target) {
  // The target is captured by value, because the returned function outlives this call's parameter.
  return [target](const base::Context& ctx, std::string_view, std::string_view address)
             -> base::Result<std::unique_ptr<hostnet::Conn>> {
    // The requested address is checked on every dial even though the connection then goes
    // elsewhere. This has to be EXPECT: ASSERT returns void and would not compile in a function
    // with a result.
    EXPECT_EQ(address, "127.0.0.1:51781");
    auto socket = hostnet::Dial(ctx, "tcp", target);
    if (!socket) return base::Fail(socket.error());
    auto conn = hostnet::SocketConn::Adopt(std::move(*socket));
    if (!conn) return base::Fail(conn.error());
    return std::unique_ptr<hostnet::Conn>(std::move(*conn));
  };
}

class BlobTransportTest : public testing::Test {
 protected:
  base::TempDir dir_;
  // Members are initialised in this order: the store needs dir_, and dial_ needs the port the
  // store was given for port 0.
  std::unique_ptr<base::http::Server> store_ =
      syncstore::Listen("127.0.0.1:0", dir_.Join("sync"), {.min_free_bytes = 0}).value();
  DialFunc dial_ = RedirectTo(store_->Address());
  base::Context ctx_ = base::Context::Background();
};

TEST_F(BlobTransportTest, PutsGetsListsAndDeletesOnTheRealStore) {
  ASSERT_TRUE(putBlob(ctx_, dial_, kID, "sealed bytes").has_value());
  // The store keeps a blob as a plain file named by its id, with the bytes as they were sent.
  EXPECT_EQ(base::ReadFile(dir_.Join("sync/" + kID)).value(), "sealed bytes");
  EXPECT_EQ(getBlob(ctx_, dial_, kID).value(), "sealed bytes");
  EXPECT_THAT(listBlobs(ctx_, dial_, "01234567").value(), ElementsAre(kID));
  // A prefix that matches nothing gives an empty list, not an error.
  EXPECT_TRUE(listBlobs(ctx_, dial_, "ffffffff").value().empty());
  ASSERT_TRUE(deleteBlob(ctx_, dial_, kID).has_value());
  EXPECT_TRUE(base::Is(getBlob(ctx_, dial_, kID).error(), errFleetBlobAbsent));
  // Deleting a blob that is already gone succeeds, so a removal can be repeated without a special
  // case.
  EXPECT_TRUE(deleteBlob(ctx_, dial_, kID).has_value());
}

TEST_F(BlobTransportTest, NamesTheStoresAnswerAndChecksNamesFirst) {
  EXPECT_EQ(putBlob(ctx_, dial_, kID, std::string(syncstore::MaxBlob + 1, 'x')).error().message(),
            "the server's sync store answered 413 Payload Too Large");
  // The 400 is the store's own answer, so the id of a put is judged there. The refusals below
  // quote no answer from the store.
  EXPECT_EQ(putBlob(ctx_, dial_, "ABC", "x").error().message(),
            "the server's sync store answered 400 Bad Request");
  // Seven digits are one short of a prefix; the next line has eight, but one is uppercase.
  EXPECT_EQ(listBlobs(ctx_, dial_, "0123456").error().message(), "not a blob id prefix");
  EXPECT_EQ(listBlobs(ctx_, dial_, "0123456A").error().message(), "not a blob id prefix");
  EXPECT_EQ(deleteBlob(ctx_, dial_, kID.substr(1)).error().message(), "not a blob id");
}

// True when the peer of fd has closed its end within `limit`.
bool PeerClosedWithin(int fd, int limit_ms) {
  pollfd p{.fd = fd, .events = POLLIN};
  // Zero means the limit passed and a negative value an error; both count as not closed.
  if (::poll(&p, 1, limit_ms) <= 0) return false;
  char byte;
  // POLLIN is also raised for unread data, so only a read of 0 bytes, the end of the stream,
  // proves the close. A leftover byte of the answer would make this false.
  return ::read(fd, &byte, 1) == 0;
}

// A proxy between the Guardian and the store keeps the store's end of a connection open until
// the store closes it: each operation's connection must be closed by the store once it has
// answered, not held to its 10 s idle limit, or a round of many reads fills its 64 places.
TEST_F(BlobTransportTest, TheStoreClosesEachOperationsConnectionOnceItHasAnswered) {
  std::vector<int> kept;  // our own copy of each connection, so only the store's close ends it
  const DialFunc keeping = [&](const base::Context& ctx, std::string_view, std::string_view)
      -> base::Result<std::unique_ptr<hostnet::Conn>> {
    auto socket = hostnet::Dial(ctx, "tcp", store_->Address());
    if (!socket) return base::Fail(socket.error());
    // The copy has to be taken before the socket is moved into the connection. When the operation
    // closes its own descriptor, this one keeps our end open, so an end of stream seen later comes
    // from the store.
    kept.push_back(::dup(socket->fd()));
    auto conn = hostnet::SocketConn::Adopt(std::move(*socket));
    if (!conn) return base::Fail(conn.error());
    return std::unique_ptr<hostnet::Conn>(std::move(*conn));
  };
  ASSERT_TRUE(putBlob(ctx_, keeping, kID, "sealed").has_value());
  ASSERT_TRUE(getBlob(ctx_, keeping, kID).has_value());
  ASSERT_TRUE(listBlobs(ctx_, keeping, "01234567").has_value());
  ASSERT_TRUE(deleteBlob(ctx_, keeping, kID).has_value());
  // Four operations, four dials: a connection reused between operations would leave fewer entries
  // here.
  ASSERT_EQ(kept.size(), 4u);
  for (int fd : kept) {
    // Five seconds is half the idle limit, so a store that merely lets an idle connection time out
    // fails this check.
    EXPECT_TRUE(PeerClosedWithin(fd, 5000));
    ::close(fd);
  }
}

TEST(BlobTransport, OldStoresAndOversizedBlobs) {
  // The store accepts one byte more than the client does, so it can serve the oversized blob and
  // the refusal has to come from getBlob.
  auto old = testsupport::TestBlobStore::Listen(
                 "127.0.0.1:0", {.without_list = true, .max_blob = fleetBlobMaxBytes + 1})
                 .value();
  const DialFunc dial = RedirectTo(old->Address());
  const auto ctx = base::Context::Background();
  EXPECT_TRUE(base::Is(listBlobs(ctx, dial, "01234567").error(), coreapi::ErrBlobStoreTooOld));

  const std::string exact(32, 'a'), over(32, 'b');
  old->Put(exact, std::string(fleetBlobMaxBytes, 'x'));
  old->Put(over, std::string(fleetBlobMaxBytes + 1, 'x'));
  // The limit is inclusive: 1048576 bytes are returned whole, and 1048577 are an error rather than
  // a shortened blob.
  EXPECT_EQ(getBlob(ctx, dial, exact).value().size(), fleetBlobMaxBytes);
  EXPECT_EQ(getBlob(ctx, dial, over).error().message(),
            "the stored fleet manifest is larger than 1048576 bytes");
}

TEST(BlobTransport, AStoreRefusingDeleteIsTooOld) {
  auto server = base::http::Server::ListenTcp("127.0.0.1:0").value();
  server->Serve(base::Context::Background(), [](const base::Context&, const base::http::Request& r) {
    if (r.method == "DELETE") return base::http::TextResponse(405, "method not allowed\n");
    // Every method but DELETE gets this list. Its last item is the number 7, which spoils the
    // listing even though the strings before it could be read.
    return base::http::JsonResponse(
        200, R"({"ids":["0123456789abcdef0123456789abcdef","0123456789ABCDEF0123456789abcdef",)"
             R"("ffffffff89abcdef0123456789abcdef","0123456789abcdef",7]})");
  });
  const DialFunc dial = RedirectTo(server->Address());
  const auto ctx = base::Context::Background();
  auto refused = deleteBlob(ctx, dial, kID);
  // The sentinel is still found by base::Is although the message carries a note about DELETE after
  // it.
  EXPECT_TRUE(base::Is(refused.error(), coreapi::ErrBlobStoreTooOld));
  EXPECT_EQ(refused.error().message(),
            "that server's sync store predates listing; upgrade trelm on the server (it refused DELETE)");
  // A listing whose items do not all read as text is unreadable as a whole.
  EXPECT_THAT(listBlobs(ctx, dial, "01234567").error().message(),
              StartsWith("the server's sync store answered an unreadable list: json: cannot unmarshal number"));
}

TEST(BlobTransport, ListingKeepsOnlyIdentifiersOfThePrefix) {
  auto server = base::http::Server::ListenTcp("127.0.0.1:0").value();
  server->Serve(base::Context::Background(), [](const base::Context&, const base::http::Request&) {
    return base::http::JsonResponse(
        200, R"({"ids":["0123456789abcdef0123456789abcdef","0123456789ABCDEF0123456789abcdef",)"
             R"("ffffffff89abcdef0123456789abcdef","0123456789abcdef"]})");
  });
  EXPECT_THAT(listBlobs(base::Context::Background(), RedirectTo(server->Address()), "01234567").value(),
              ElementsAre(kID));
}

TEST(BlobTransport, WithTheCoreStoppedThePutSaysWhereToLook) {
  base::TempDir dir;
  // The directory is new, so nothing listens at this path and the dial fails on the Core before
  // any SOCKS step. putBlob puts its own advice in front of the dialer's reason, and both parts
  // are checked.
  const DialFunc dial = tunnelDialer(dir.Join("core.sock"));
  const std::string message = putBlob(base::Context::Background(), dial, kID, "x").error().message();
  EXPECT_THAT(message, StartsWith("the server's sync store is not reachable through the tunnel (on the "
                                  "server: sudo trelm server enable-sync): "));
  EXPECT_THAT(message, HasSubstr("Core is not answering: "));
}

TEST(BlobTransport, ACoreWithoutATunnelHasNoSocksAddress) {
  base::TempDir dir;
  auto core = base::http::Server::ListenUnix(dir.Join("core.sock")).value();
  core->Serve(base::Context::Background(), [](const base::Context&, const base::http::Request&) {
    // This Core does answer, so the failure comes from the state it reports and not from reaching
    // its socket.
    return base::http::JsonResponse(200, R"({"version":"t","pid":1,"socks_addr":""})");
  });
  const DialFunc dial = tunnelDialer(dir.Join("core.sock"));
  EXPECT_THAT(getBlob(base::Context::Background(), dial, kID).error().message(),
              HasSubstr("Core reported no tunnel socks address"));
}

}  // namespace
}  // namespace trelm::guardian
