/*
 * Checks how a Guardian answer becomes an observation, when the Guardian is asked at all, and how
 * the socket probes report failures. The first two tests use canned answers and a fake platform,
 * while the last one opens real Unix sockets in a temporary directory. Its steps walk one path
 * through missing, bound and listening, so their order matters.
 */
#include "core/menu/load_state.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/file.h"
#include "core/menu/fake_platform.h"
#include "core/state/language_scope.h"

namespace trelm::menu {
namespace {

TEST(GuardianObservation, FromTheAnswer) {
  // The expected details are English sentences, so the language is pinned while they are compared.
  LanguageScope english(MenuLanguage::english);
  // Canned facts keep the result independent of the machine that runs the test.
  const StoppedFacts facts{.unitInstalled = [] { return std::optional<bool>(true); },
                           .probeCore = [] { return CoreSocketProbe{false, "core.sock: gone"}; }};
  const GuardianStatus status{.desired = "on", .phase = "idle", .protectionState = "protected"};
  EXPECT_EQ(guardianObservation(status, facts),
            (MenuGuardianObservation{MenuGuardianObservation::Status{status}}));
  EXPECT_EQ(guardianObservation(GuardianFailure(GuardianClientError::invalidResponse()), facts),
            (MenuGuardianObservation{MenuGuardianObservation::Unreadable{}}));
  // An HTTP error means that something did answer, so it counts as unreadable rather than
  // unavailable.
  EXPECT_EQ(guardianObservation(GuardianFailure(GuardianClientError::status(500, "x")), facts),
            (MenuGuardianObservation{MenuGuardianObservation::Unreadable{}}));
  const StoppedEvidence refused{.serviceInstalled = true,
                                .guardianListening = false,
                                .coreSocketAnswering = false,
                                .coreSocketDetail = "core.sock: gone",
                                .guardianDetail = "Guardian connection failed (61)."};
  EXPECT_EQ(guardianObservation(GuardianFailure(GuardianClientError::socket(61)), facts),
            (MenuGuardianObservation{MenuGuardianObservation::Unavailable{refused}}));
  // A timeout carries the same evidence as a refusal except that guardianListening is unset:
  // silence does not prove that nobody listens.
  auto timedOut = refused;
  timedOut.guardianListening.reset();
  timedOut.guardianDetail = "Guardian connection failed (60).";
  EXPECT_EQ(guardianObservation(GuardianFailure(GuardianClientError::timedOut()), facts),
            (MenuGuardianObservation{MenuGuardianObservation::Unavailable{timedOut}}));
}

TEST(LoadState, AsksTheGuardianOnlyWithAUsableCommandLine) {
  FakePlatform platform;
  int asked = 0;
  const auto fetch = [&]() -> GuardianResult<GuardianStatus> {
    ++asked;
    return GuardianFailure(GuardianClientError::contentType());
  };
  // The empty braces keep the default probes of StoppedFacts, which look at the real machine; they
  // are reached only after a socket error.
  auto input = loadState(platform, "/usr/local/bin/trelm", fetch, {}, true, std::nullopt);
  EXPECT_TRUE(input.cliUsable);
  EXPECT_TRUE(input.reconnectInFlight);
  EXPECT_EQ(input.runtimeVersion, "1.4.0");
  EXPECT_EQ(asked, 1);
  // Taking the executable away makes the command line unusable, so the second load must leave the
  // counter at 1.
  platform.executables.clear();
  input = loadState(platform, "/usr/local/bin/trelm", fetch, {}, false, std::nullopt);
  EXPECT_FALSE(input.cliUsable);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(input.guardian, (MenuGuardianObservation{MenuGuardianObservation::NotRequested{}}));
}

TEST(ConnectUnixSocket, ListeningMissingAndTooLong) {
  base::TempDir dir;
  const std::string path = dir.Join("s.sock");
  // Failures are expected as macOS error numbers, whatever system runs the test.
  EXPECT_EQ(connectUnixSocket(path, 0.2), 2) << "no such file";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed, so the copied path ends in a NUL.
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Binding creates the socket file, so the error changes from missing to refused until listen is
  // called.
  EXPECT_EQ(connectUnixSocket(path, 0.2), 61) << "bound, not listening: refused";
  ASSERT_EQ(::listen(listener, 4), 0);
  // The kernel completes the connection from the backlog, so no accept is needed.
  EXPECT_EQ(connectUnixSocket(path, 0.2), std::nullopt);
  EXPECT_EQ(probeCoreControlSocket(path).answering, true);
  ::close(listener);
  // "/tmp/" is 5 bytes and 99 more make 104. The macOS sun_path holds 104 bytes with the closing
  // NUL, so 103 is the longest path that fits.
  EXPECT_EQ(connectUnixSocket("/tmp/" + std::string(99, 'x'), 0.2), 63) << "a path of 104 bytes";
  EXPECT_EQ(connectUnixSocket("/tmp/" + std::string(98, 'x'), 0.2), 2) << "103 bytes fit";
  const auto missing = probeCoreControlSocket(dir.Join("none.sock"));
  EXPECT_EQ(missing.answering, false);
  EXPECT_EQ(missing.detail, dir.Join("none.sock") + ": No such file or directory");
  EXPECT_EQ(guardianUnitInstalled(dir.Join("none.plist")), false);
  // Closing the listener leaves the socket file in place, and the check asks whether the path
  // exists, not what kind of file it is.
  EXPECT_EQ(guardianUnitInstalled(path), true);
}

}  // namespace
}  // namespace trelm::menu
