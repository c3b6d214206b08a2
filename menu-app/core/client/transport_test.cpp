/*
 * Checks the request bytes, the connect, write and read loops and the time-out settings, using
 * real sockets. Connect tests use listening or stale socket files in temporary folders, while the
 * read and write tests use a socketpair, with the test holding the peer's end and so deciding what
 * arrives and when it closes. Socket errors are compared by their macOS numbers, so the expected
 * values don't depend on the platform.
 */
#include "core/client/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "core/client/endpoint.h"
#include "core/client/testing/guardian_standin.h"

namespace trelm::menu {
namespace {

using testing::GuardianStandin;
using testing::TempFolder;

GuardianDeadline In(double seconds) {
  return GuardianDeadline{.deadline = systemUptime() + seconds, .now = systemUptime};
}

TEST(GuardianRequestBytesTest, GetAndPostAreExactlyTheFixedText) {
  const std::string get = serializeGuardianRequest(guardianRequestParts(GuardianEndpoint::Status{}));
  EXPECT_EQ(get,
            "GET /v1/status HTTP/1.1\r\nHost: local\r\nAccept: application/json\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(get.size(), 85u);

  const std::string post =
      serializeGuardianRequest(guardianRequestParts(GuardianEndpoint::RequestRecovery{}));
  EXPECT_EQ(post,
            "POST /v1/recoveries HTTP/1.1\r\nHost: local\r\nAccept: application/json\r\n"
            "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n"
            "{\"reason\":\"manual\"}");
  EXPECT_EQ(post.size(), 161u);

  // An empty body is not the same as none: the content headers appear, with length 0.
  EXPECT_EQ(serializeGuardianRequest({.method = "POST", .path = "/v1/up", .body = ""}),
            "POST /v1/up HTTP/1.1\r\nHost: local\r\nAccept: application/json\r\n"
            "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
}

// A socket name that makes the whole path `length` bytes long inside `folder`.
std::string PathOfLength(const std::string& folder, std::size_t length) {
  // `length` must be greater than the folder's own length plus one, or the subtraction wraps. With
  // a 23-byte folder, 104 gives 80 letters.
  return folder + "/" + std::string(length - folder.size() - 1, 's');
}

TEST(GuardianConnectTest, PathMustFitTheMacSocketAddress) {
  TempFolder folder;
  // A socket at 103 bytes (104 with its NUL) is reached; one byte more never is.
  GuardianStandin standin(GuardianStandin::Silent(),
                          std::string(103 - folder.path().size() - 1, 's'));
  ASSERT_TRUE(standin.listening());
  ASSERT_EQ(standin.path().size(), 103u);
  auto fd = connectToGuardian(In(2), standin.path());
  ASSERT_TRUE(fd.has_value()) << DebugText(fd.error());
  ::close(*fd);

  const std::string too_long = PathOfLength(folder.path(), 104);
  ASSERT_EQ(too_long.size(), 104u);
  const auto refused = connectToGuardian(In(2), too_long);
  ASSERT_FALSE(refused.has_value());
  // No socket exists at that path either, so getting invalidResponse instead of ENOENT shows that
  // the length is checked before connecting.
  EXPECT_EQ(refused.error(), GuardianClientError::invalidResponse());
}

TEST(GuardianConnectTest, FailuresCarryMacErrorNumbers) {
  TempFolder folder;
  const auto missing = connectToGuardian(In(2), folder.path() + "/none.sock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), GuardianClientError::socket(2));  // ENOENT

  // A socket file nobody listens on any more.
  const std::string stale = folder.path() + "/stale.sock";
  {
    // Closing the descriptor at the end of this block leaves the bound file on disk, which is what
    // makes the connect fail as refused and not as a missing file.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, stale.data(), stale.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  const auto refused = connectToGuardian(In(2), stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), GuardianClientError::socket(61));  // ECONNREFUSED on macOS

  GuardianStandin standin(GuardianStandin::Silent());
  const auto late = connectToGuardian(In(0), standin.path());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), GuardianClientError::timedOut());
  EXPECT_EQ(late.error().errorNumber, 60);
}

// A connected pair: the client's end and the peer's end.
struct Pair {
  base::UniqueFd client;
  base::UniqueFd peer;
};

Pair Connected() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  Pair pair{base::UniqueFd(ends[0]), base::UniqueFd(ends[1])};
  // Only the client's end becomes non-blocking; the peer's stays blocking, so its threads can read
  // and write in plain loops. The checks are EXPECT because ASSERT needs a function returning
  // void.
  EXPECT_TRUE(prepareGuardianSocket(pair.client.get()).has_value());
  return pair;
}

TEST(GuardianReadTest, ResponseArrivingByteByByteIsReadWhole) {
  Pair pair = Connected();
  const std::string response = GuardianStandin::JsonReply(200, R"({"desired":"on"})");
  std::thread peer([&] {
    for (char c : response) {
      ASSERT_EQ(::write(pair.peer.get(), &c, 1), 1);
      // The pauses let the reader catch up, so it meets unfinished heads and has to wait for more.
      if (c == '\n') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The peer's end stays open, so this returns because the declared length has arrived, not
  // because of an end of stream.
  const auto read = readGuardianHTTPResponse(pair.client.get(), In(5));
  // Joined before the next ASSERT, which on failure would return with the thread still joinable
  // and end the program.
  peer.join();
  ASSERT_TRUE(read.has_value()) << DebugText(read.error());
  EXPECT_EQ(*read, response);
}

TEST(GuardianReadTest, PeerClosingEarlyLeavesWhatItSent) {
  Pair pair = Connected();
  // Content-Length promises 9 bytes but only 2 follow; the read still succeeds, with the cut text.
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{}";
  ASSERT_TRUE(testing::SendAll(pair.peer.get(), cut));
  pair.peer.Reset();
  const auto read = readGuardianHTTPResponse(pair.client.get(), In(5));
  ASSERT_TRUE(read.has_value()) << DebugText(read.error());
  EXPECT_EQ(*read, cut);
}

TEST(GuardianReadTest, SilentPeerEndsInTheTimeOut) {
  Pair pair = Connected();
  const double started = systemUptime();
  const auto read = readGuardianHTTPResponse(pair.client.get(), In(0.2));
  const double took = systemUptime() - started;
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), GuardianClientError::timedOut());
  EXPECT_GE(took, 0.19);
  EXPECT_LT(took, 0.5);
}

TEST(GuardianWriteTest, WritesEverythingAndFailsOnAClosedPeer) {
  Pair pair = Connected();
  const std::string request(300'000, 'r');  // more than a socket buffer holds
  std::string received;
  std::thread peer([&] {
    char buffer[65536];
    while (received.size() < request.size()) {
      const ssize_t got = ::read(pair.peer.get(), buffer, sizeof buffer);
      if (got <= 0) return;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  const auto written = writeGuardianRequest(request, pair.client.get(), In(5));
  peer.join();
  ASSERT_TRUE(written.has_value()) << DebugText(written.error());
  EXPECT_EQ(received, request);

  pair.peer.Reset();
  // A closed peer still polls as ready, so the error comes from the send itself.
  const auto broken = writeGuardianRequest(request, pair.client.get(), In(5));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), GuardianClientError::socket(32));  // EPIPE, and no signal
}

TEST(GuardianSocketTimeoutsTest, AtLeastOneMillisecondIsSet) {
  Pair pair = Connected();
  ASSERT_TRUE(configureGuardianSocketTimeouts(pair.client.get(), 0).has_value());
  timeval value{};
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(pair.client.get(), SOL_SOCKET, SO_RCVTIMEO, &value, &length), 0);
  EXPECT_EQ(value.tv_sec, 0);
  EXPECT_GE(value.tv_usec, 1000);  // the kernel rounds to its tick
  ASSERT_TRUE(configureGuardianSocketTimeouts(pair.client.get(), 2.5).has_value());
  // The first half read back the receive time-out and this one the send time-out, so both options
  // are covered.
  ASSERT_EQ(::getsockopt(pair.client.get(), SOL_SOCKET, SO_SNDTIMEO, &value, &length), 0);
  EXPECT_EQ(value.tv_sec, 2);
  EXPECT_NEAR(value.tv_usec, 500'000, 10'000);
}

}  // namespace
}  // namespace trelm::menu
