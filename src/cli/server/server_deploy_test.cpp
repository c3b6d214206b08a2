/*
 * Pins down the deploy command from its small helpers up to whole runs, with no remote host or
 * Guardian contacted. The helper tests feed tables of inputs to option building, password reading,
 * link splitting and event formatting. The run tests script ssh and scp through FakeRemote and the
 * server list through FakeLister, replace single hooks of deployDeps, then compare the recorded
 * calls, events and errors. The fakes hand out callbacks that point back to them, so a fake has to
 * outlive the dependencies made from it.
 */
#include "cli/server/server_deploy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/server/server_deploy_testing.h"
#include "config/config.h"
#include "guardianapi/client.h"
#include "trelmlink/code.h"

namespace trelm::cli {
namespace {

std::string Joined(const std::vector<std::string>& args) { return base::JoinStrings(args, " "); }

TEST(DeploySSHOptionsTest, SharingTimeOutsHostKeysPortAndAuthentication) {
  // The quotes around the path are part of the argument: ssh parses an -o value like a line of its
  // config file, where a path with a space needs them.
  const std::string common =
      "-o ControlMaster=auto -o ControlPath=\"/tmp/trelmsshX/c\" -o ControlPersist=120 -o ConnectTimeout=15 "
      "-o ServerAliveInterval=15 -o StrictHostKeyChecking=accept-new";
  const struct {
    const char* what;
    sshOptionParams params;
    std::string want;
  } cases[] = {
      {"defaults", {.ControlDir = "/tmp/trelmsshX"}, common},
      {"port 22 is still given", {.Port = 22, .ControlDir = "/tmp/trelmsshX"}, common + " -o Port=22"},
      {"port 2222 with a password", {.Port = 2222, .ControlDir = "/tmp/trelmsshX", .Password = true},
       common +
           " -o Port=2222 -o PubkeyAuthentication=no -o PreferredAuthentications=keyboard-interactive,password "
           "-o NumberOfPasswordPrompts=1"},
      {"menu without a password",
       {.ControlDir = "/tmp/trelmsshX", .KnownHosts = "/h/known_hosts", .Menu = true},
       common + " -o UserKnownHostsFile=\"/h/known_hosts\" -o BatchMode=yes"},
      {"menu with a password", {.ControlDir = "/tmp/trelmsshX", .Password = true, .Menu = true},
       common + " -o PubkeyAuthentication=no -o PreferredAuthentications=keyboard-interactive,password "
                "-o NumberOfPasswordPrompts=1"},
  };
  // With no port set the Port option is missing, while an explicit 22 is passed on and so wins
  // over a port in the user's ssh config. In the menu rows BatchMode appears only without a
  // password, since it keeps ssh from asking for one.
  for (const auto& c : cases) EXPECT_EQ(Joined(deploySSHOptions(c.params)), c.want) << c.what;
  // ssh expands %C to a hash of the connection's details, so targets that share one directory get
  // separate sockets instead of the fixed name c.
  EXPECT_NE(Joined(deploySSHOptions({.ControlDir = "/d", .PerTarget = true})).find("ControlPath=\"/d/%C\""),
            std::string::npos);
}

// Only the line ending is removed: a space or tab inside the password stays, and a second line is
// ignored. Input that ends without a newline still counts as a full line.
TEST(ReadPasswordLineTest, TheFirstLineWithoutItsEnding) {
  const struct {
    const char* input;
    const char* password;  // nullptr: "the password is empty"
  } cases[] = {
      {"secret\n", "secret"}, {"secret", "secret"},   {"secret\r\n", "secret"}, {"a b\tc\nsecond line\n", "a b\tc"},
      {"\n", nullptr},        {"", nullptr},          {"\r\n", nullptr},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto got = readPasswordLine(in);
    if (c.password) {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, c.password);
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().message(), "the password is empty");
    }
  }
}

// The --udp flag takes the word after it and the remaining word is the main link, in either order.
// A repeated flag overrides the earlier one, so a and then b gives b, and a flag with nothing
// after it leaves both parts empty.
TEST(SplitDeployedLinkTest, MainAndUDPLinks) {
  const struct {
    const char* links;
    const char* main;
    const char* udp;
  } cases[] = {
      {"trelm://m", "trelm://m", ""},
      {"trelm://m --udp trelm://u", "trelm://m", "trelm://u"},
      {"--udp trelm://u trelm://m", "trelm://m", "trelm://u"},
      {"--udp a trelm://m --udp b", "trelm://m", "b"},
      {"", "", ""},
      {"--udp", "", ""},
  };
  for (const auto& c : cases) {
    const auto [main, udp] = splitDeployedLink(c.links);
    EXPECT_EQ(main, c.main) << c.links;
    EXPECT_EQ(udp, c.udp) << c.links;
  }
  // The host begins after the last @, because a user name may hold one itself. A name without @
  // comes back whole.
  EXPECT_EQ(deployAddress("deployer@team@vps.example"), "vps.example");
  EXPECT_EQ(deployAddress("myvps"), "myvps");
}

// Each event is one JSON object on its own line, so the newline is part of the expected text.
// Unset fields and a false not_set_up are left out, but added is written even when false.
TEST(DeployEventLineTest, CompactWithAddedAlwaysAndHTMLEscaped) {
  EXPECT_EQ(deployEventLine({.Event = "step", .Step = "connect"}), "{\"event\":\"step\",\"step\":\"connect\",\"added\":false}\n");
  EXPECT_EQ(deployEventLine({.Event = "error", .Code = "install_failed", .Detail = "a <b> & c"}),
            "{\"event\":\"error\",\"added\":false,\"code\":\"install_failed\",\"detail\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
  EXPECT_EQ(deployEventLine({.Event = "done",
                             .Name = "vps",
                             .Host = "203.0.113.9",
                             .Added = true,
                             .Replaced = true,
                             .Reused = true,
                             .Current = true,
                             .Probe = guardianapi::ProbeReport{.Measured = true, .Reachable = true, .RTTMS = 42},
                             .NotSetUp = false,
                             .Link = "trelm://m",
                             .UDP = "trelm://u",
                             .PhoneLink = "trelm://p"}),
            "{\"event\":\"done\",\"name\":\"vps\",\"host\":\"203.0.113.9\",\"added\":true,\"replaced\":true,"
            "\"reused\":true,\"current\":true,\"probe\":{\"measured\":true,\"reachable\":true,\"rtt_ms\":42},"
            "\"link\":\"trelm://m\",\"udp\":\"trelm://u\",\"phone_link\":\"trelm://p\"}\n");
}

const std::string kLink = trelmlink::Encode("vless://u@203.0.113.9:443?security=reality#x");

// The calls column fixes the order: the list is read first, then an entry is replaced, added or
// kept, and the probe comes last. An entry matches by the host the user typed, not by the host in
// the link, which is why typing myvps adds a second entry for 203.0.113.9. When two entries share
// a host, the wanted name decides between them.
TEST(RecordDeployedServerTest, AddsReplacesOrKeeps) {
  const struct {
    const char* what;
    std::vector<guardianapi::ServerEntry> servers;
    const char* wanted;
    bool reuse;
    const char* typed;
    std::optional<base::Error> replace_error;
    std::vector<std::string> calls;
    std::string name;
    bool replaced;
    bool current;
  } cases[] = {
      {"a fresh server on a machine in the list replaces it",
       {{.Name = "old", .Host = "203.0.113.9", .Current = true}}, "", false, "203.0.113.9", std::nullopt,
       {"list", "replace old", "probe"}, "old", true, true},
      {"a reused server keeps its entry", {{.Name = "old", .Host = "203.0.113.9"}}, "", true, "203.0.113.9",
       std::nullopt, {"list", "probe"}, "old", false, false},
      {"an alias never matches", {{.Name = "old", .Host = "203.0.113.9"}}, "", false, "myvps", std::nullopt,
       {"list", "add 203.0.113.9", "probe"}, "203.0.113.9", false, false},
      {"a wanted name picks the entry", {{.Name = "a", .Host = "203.0.113.9"}, {.Name = "b", .Host = "203.0.113.9"}},
       "b", false, "203.0.113.9", std::nullopt, {"list", "replace b", "probe"}, "b", true, false},
      {"the Guardian will not replace for this user", {{.Name = "old", .Host = "203.0.113.9"}}, "", false,
       "203.0.113.9", Refused("requires_menu_or_root", 403), {"list", "replace old", "add 203.0.113.9", "probe"},
       "203.0.113.9", false, false},
      {"taken names get a suffix",
       {{.Name = "vps", .Host = "198.51.100.1"}, {.Name = "vps-2", .Host = "198.51.100.2"}}, "vps", false, "myvps",
       std::nullopt, {"list", "add vps", "add vps-2", "add vps-3", "probe"}, "vps-3", false, false},
  };
  // In the last row the fake refuses vps and vps-2 with servers_name_exists, so vps-3 is the third
  // add and the name recorded. Each row gets a new lister, because calls and added servers pile up
  // in it.
  for (const auto& c : cases) {
    FakeLister lister;
    lister.list.Servers = c.servers;
    lister.replace_error = c.replace_error;
    auto record = recordDeployedServer(base::Context::Background(), lister, c.wanted, kLink, c.reuse, "", c.typed);
    ASSERT_TRUE(record.has_value()) << c.what << ": " << record.error().message();
    EXPECT_EQ(lister.calls, c.calls) << c.what;
    EXPECT_EQ(record->Name, c.name) << c.what;
    EXPECT_EQ(record->Host, "203.0.113.9") << c.what;
    EXPECT_EQ(record->Replaced, c.replaced) << c.what;
    EXPECT_EQ(record->Current, c.current) << c.what;
    ASSERT_TRUE(record->Probe.has_value()) << c.what;
    EXPECT_TRUE(record->Probe->Reachable) << c.what;
  }
}

TEST(RecordDeployedServerTest, Failures) {
  FakeLister all_taken;
  // These nine names are the whole range that is tried: the plain one and the suffixes 2 to 9.
  // With all of them taken the recording gives up with an error and does not go on to vps-10.
  for (const char* name : {"vps", "vps-2", "vps-3", "vps-4", "vps-5", "vps-6", "vps-7", "vps-8", "vps-9"}) {
    all_taken.list.Servers.push_back({.Name = name, .Host = "198.51.100.1"});
  }
  auto taken = recordDeployedServer(base::Context::Background(), all_taken, "vps", kLink, false, "", "myvps");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "the names vps … vps-9 are all taken");

  FakeLister lister;
  auto invalid = recordDeployedServer(base::Context::Background(), lister, "bad/name", kLink, false, "", "myvps");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), config::ValidateServerName("bad/name").error().message());

  // Nothing stands between the @ and the port, so there is no address to record, and the typed
  // myvps is not used in its place.
  auto no_host = recordDeployedServer(base::Context::Background(), lister, "", "vless://uuid@:443", false, "", "myvps");
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error().message(), "the server's link does not name a host");

  FakeLister unreachable;
  // The UnavailableError detail marks a Guardian that cannot be reached. The menu test below uses
  // another text with the same detail and gets the same outcome, so the wording does not matter.
  unreachable.list_error = base::Error("dial unix /var/run/trelm/guardian.sock: connect: no such file or directory")
                               .WithDetail(guardianapi::UnavailableError{});
  auto not_set_up = recordDeployedServer(base::Context::Background(), unreachable, "", kLink, false, "", "x");
  ASSERT_FALSE(not_set_up.has_value());
  EXPECT_TRUE(base::Is(not_set_up.error(), errDeployNotSetUp));

  // A Guardian that answers, but refuses, is a failure of the recording and not "not set up".
  FakeLister forbidden;
  forbidden.list_error = Refused("forbidden", 403);
  auto refused = recordDeployedServer(base::Context::Background(), forbidden, "", kLink, false, "", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(base::Is(refused.error(), errDeployNotSetUp));

  FakeLister add_fails;
  // This code does not mean a taken name, so no suffix could cure it, and the Guardian's message
  // has to reach the caller unchanged.
  add_fails.add_error = Refused("internal", 500);
  auto failed = recordDeployedServer(base::Context::Background(), add_fails, "", kLink, false, "", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Guardian refused: internal");
}

// The -- keeps ssh and scp from reading an operand that begins with a dash as an option, so each
// call has to carry the options, then --, then the operands.
TEST(RunServerDeployTest, SSHGetsTheOptionsThenDashDashThenTheTarget) {
  FakeRemote remote;
  deployDeps deps = remote.Deps();
  // A failing download on the host forces the other path, where fetchBinary supplies a local file
  // and scp uploads it. Without this there would be no scp call to examine.
  deps.remoteFetch = [](const std::string&, const deploy::RemoteRunner&, const std::string&) {
    return base::Fail(base::Error("the host has no way out"));
  };
  std::string written;
  deps.writeLocalConfig = [&](const std::string& links) {
    written = links;
    return base::Ok();
  };
  deps.fetchBinary = [](const std::string& arch) -> base::Result<std::string> {
    const std::string dir = std::filesystem::temp_directory_path() / fmt::format("trelm-deploy-test-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/trelm") << "binary for " << arch;
    return dir + "/trelm";
  };
  const deployOptions options{.Host = "root@vps.example", .SSHOptions = {"-o", "ConnectTimeout=15"}};
  ASSERT_TRUE(runServerDeploy(options, deps).has_value());
  // The install output has the --udp link first and both links in quotes; what arrives here is
  // unquoted and begins with the main link.
  EXPECT_EQ(written, "trelm://m@203.0.113.9:443 --udp trelm://u@203.0.113.9:443");
  bool uploaded = false;
  for (const auto& [program, args] : remote.calls) {
    ASSERT_GE(args.size(), 4u) << program;
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2), options.SSHOptions) << program;
    if (program == "scp") {
      uploaded = true;
      EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
                (std::vector<std::string>{"--", args[3], "root@vps.example:/tmp/trelm.deploy.Zz9/trelm"}));
      // The local copy is gone once it was uploaded.
      EXPECT_FALSE(std::filesystem::exists(args[3]));
    } else {
      EXPECT_EQ(args[2], "--");
      EXPECT_EQ(args[3], "root@vps.example");
    }
  }
  // The loop would pass just as well with no scp call in it, so the upload is checked on its own.
  EXPECT_TRUE(uploaded);
}

// The installation works here and the start fails. The run has to end in an error that names the
// command to run by hand and carries the remote error at its end.
TEST(RunServerDeployTest, AServiceThatDidNotStartEndsTheDeploymentAsAFailure) {
  FakeRemote remote;
  remote.start_status = base::Fail(base::Error("exit status 1"));
  deployDeps deps = remote.Deps();
  deps.remoteFetch = [](const std::string&, const deploy::RemoteRunner&, const std::string&) { return base::Ok(); };
  bool written = false;
  deps.writeLocalConfig = [&](const std::string&) {
    written = true;
    return base::Ok();
  };
  auto ran = runServerDeploy({.Host = "root@203.0.113.9"}, deps);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(),
            "the remote service did not start by itself; log in and run trelm server start once: exit status 1");
  // Nothing here is told that it was deployed.
  EXPECT_FALSE(written);
}

// This machine's side of the command-line form, as root or not, with a Guardian or without.
struct FakeLocalMachine {
  // Copied when Deps is called, so a test has to set it before that. The results below are read
  // through the object at each call.
  bool root = true;
  base::Status add = base::Fail(base::Error("trelm is not set up on this machine yet"));
  base::Result<std::string> self = std::string("/usr/local/bin/trelm");
  base::Status setup = base::Ok();
  std::vector<std::string> added;
  std::vector<std::string> setup_args;
  std::vector<std::string> named;
  std::ostringstream out;

  localConfigDeps Deps() {
    localConfigDeps deps;
    deps.root = root;
    deps.addToList = [this](std::string_view name, std::string_view, std::string_view) {
      added.emplace_back(name);
      return add;
    };
    deps.ownExecutable = [this] { return self; };
    deps.runSetup = [this](const std::string& program, const std::vector<std::string>& args) {
      setup_args = args;
      setup_args.insert(setup_args.begin(), program);
      return setup;
    };
    deps.nameServer = [this](std::string_view name) {
      named.emplace_back(name);
      return base::Ok();
    };
    deps.out = &out;
    return deps;
  }
};

// A server with a name is offered to the list first. If that fails, or there is no name, root runs
// trelm setup with the links. Where setup cannot be run, because the user is not root or the
// executable's path is unknown, the line to type is printed and the call still succeeds.
TEST(ApplyDeployedLinkTest, TheListOrThisMachinesConfigOrTheLineToRun) {
  const std::string kLinks = "trelm://m --udp trelm://u";
  const std::vector<std::string> kSetup = {"/usr/local/bin/trelm", "setup", "--udp", "trelm://u", "trelm://m"};
  const base::Status kFailed = base::Fail(base::Error("exit status 1"));
  const base::Result<std::string> kNoSelf = base::Fail(base::Error("no path"));
  const struct {
    const char* what;
    bool root;
    const char* name;
    base::Status add;
    base::Result<std::string> self;
    base::Status setup;
    std::vector<std::string> setup_args;
    std::vector<std::string> named;
    const char* printed;  // what the output ends with
    const char* error;    // nullptr: success
  } cases[] = {
      {"added to the list", true, "tokyo", base::Ok(), std::string("/usr/local/bin/trelm"), base::Ok(), {}, {},
       "retrieved\n", nullptr},
      // With no Guardian the one server of the new configuration still gets the name asked for.
      {"as root without a Guardian", true, "tokyo", kFailed, std::string("/usr/local/bin/trelm"), base::Ok(), kSetup,
       {"tokyo"}, "\n✅ Deployed. Next: trelm up\n", nullptr},
      {"as root without a name", true, "", kFailed, std::string("/usr/local/bin/trelm"), base::Ok(), kSetup, {},
       "\n✅ Deployed. Next: trelm up\n", nullptr},
      {"not root", false, "tokyo", kFailed, std::string("/usr/local/bin/trelm"), base::Ok(), {}, {},
       "\nNext (needs root):\n  sudo trelm setup --udp 'trelm://u' 'trelm://m'\n  trelm up\n", nullptr},
      // Root is told nothing of sudo.
      {"as root, no path to this executable", true, "", kFailed, kNoSelf, base::Ok(), {}, {},
       "\nNext:\n  trelm setup --udp 'trelm://u' 'trelm://m'\n  trelm up\n", nullptr},
      {"as root, setup fails", true, "tokyo", kFailed, std::string("/usr/local/bin/trelm"), kFailed, kSetup, {},
       "(trelm setup)…\n",
       "could not write the local config: exit status 1 (you can run trelm setup --udp 'trelm://u' 'trelm://m' by "
       "hand)"},
  };
  for (const auto& c : cases) {
    FakeLocalMachine local;
    local.root = c.root;
    local.add = c.add;
    local.self = c.self;
    local.setup = c.setup;
    auto applied = applyDeployedLink(kLinks, c.name, local.Deps());
    if (c.error) {
      ASSERT_FALSE(applied.has_value()) << c.what;
      EXPECT_EQ(applied.error().message(), c.error) << c.what;
    } else {
      EXPECT_TRUE(applied.has_value()) << c.what << ": " << applied.error().message();
    }
    // Without a name addToList must not be called at all: the fake would have noted an empty
    // string, giving one element rather than none.
    EXPECT_EQ(local.added, std::string(c.name).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.name})
        << c.what;
    EXPECT_EQ(local.setup_args, c.setup_args) << c.what;
    // The server is named after a setup that worked, so a failing setup leaves this empty although
    // a name was given.
    EXPECT_EQ(local.named, c.named) << c.what;
    EXPECT_TRUE(local.out.str().ends_with(c.printed)) << c.what << "\n" << local.out.str();
  }
}

// Three runs follow: a full success, a refused install and a success without a Guardian. Deps
// returns a new set of callbacks each time, so remoteFetch has to be set again for each run.
TEST(RunDeployForMenuTest, EventsInOrderThenDoneOrOneError) {
  FakeRemote remote;
  FakeLister lister;
  std::vector<std::string> lines;
  const deployOptions options{.Host = "root@203.0.113.9", .Name = "tokyo"};
  deployDeps deps = remote.Deps();
  deps.remoteFetch = [](const std::string&, const deploy::RemoteRunner&, const std::string&) { return base::Ok(); };
  ASSERT_TRUE(runDeployForMenu(base::Context::Background(), options, deps, lister,
                               [&](const deployEvent& e) { lines.push_back(deployEventLine(e)); })
                  .has_value());
  // Seven steps and the closing done event make eight; the count is asserted first because the
  // code below indexes up to lines[7].
  ASSERT_EQ(lines.size(), 8u);
  const char* const kSteps[] = {"connect", "download", "install", "firewall", "start", "add", "test"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(lines[i], deployEventLine({.Event = "step", .Step = kSteps[i]}));
  }
  EXPECT_TRUE(lines[7].starts_with("{\"event\":\"done\",\"name\":\"tokyo\",\"host\":\"203.0.113.9\",\"added\":true,"))
      << lines[7];
  EXPECT_NE(lines[7].find("\"phone_link\":"), std::string::npos);

  FakeRemote failing;
  // The exit status alone does not tell the cause, so the code already_installed has to come from
  // this text.
  failing.install_output = "/etc/trelm/server.yaml already exists (pass --force to replace it)";
  failing.install_status = base::Fail(base::Error("exit status 1"));
  lines.clear();
  deps = failing.Deps();
  deps.remoteFetch = [](const std::string&, const deploy::RemoteRunner&, const std::string&) { return base::Ok(); };
  EXPECT_FALSE(runDeployForMenu(base::Context::Background(), options, deps, lister,
                                [&](const deployEvent& e) { lines.push_back(deployEventLine(e)); })
                   .has_value());
  // Three steps were announced before the failure and one error follows, so no event for the
  // firewall or a later step may appear.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], deployEventLine({.Event = "step", .Step = "install"}));
  EXPECT_TRUE(lines[3].starts_with("{\"event\":\"error\",\"added\":false,\"code\":\"already_installed\",\"detail\":"))
      << lines[3];

  // Without a Guardian the links still reach the menu.
  FakeRemote fresh;
  FakeLister none;
  none.list_error = base::Error("no Guardian").WithDetail(guardianapi::UnavailableError{});
  lines.clear();
  deps = fresh.Deps();
  deps.remoteFetch = [](const std::string&, const deploy::RemoteRunner&, const std::string&) { return base::Ok(); };
  // A Guardian that cannot be reached does not fail the deployment: the call succeeds, and the
  // last event has no name because nothing was stored under one.
  ASSERT_TRUE(runDeployForMenu(base::Context::Background(), options, deps, none,
                               [&](const deployEvent& e) { lines.push_back(deployEventLine(e)); })
                  .has_value());
  EXPECT_TRUE(lines.back().starts_with("{\"event\":\"done\",\"host\":\"203.0.113.9\",\"added\":false,\"not_set_up\":true,"
                                       "\"link\":\"trelm://m@203.0.113.9:443\",\"udp\":"))
      << lines.back();
}

// ssh files a host on port 22 under its plain name and a host on another port as [host]:port. The
// command really runs here, on a temporary file.
TEST(ForgetDeployHostKeyTest, ThePlainAndTheBracketedEntry) {
  const std::string dir = std::filesystem::temp_directory_path() / fmt::format("trelm-known-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string known = dir + "/known_hosts";
  const struct {
    int port;
    std::string left;
  } cases[] = {{2222, "other.example"}, {22, "[vps.example]:2222 other.example"}, {0, "[vps.example]:2222 other.example"}};
  // Port 2222 drops both the plain and the bracketed entry, leaving other.example, while 22 and 0
  // drop just the plain one. The file is written afresh for each row, since the row before has
  // changed it.
  for (const auto& c : cases) {
    std::ofstream(known) << "vps.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOs+placeholderkeyAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
                         << "[vps.example]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOs+placeholderkeyAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
                         << "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOs+placeholderkeyAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
    const deployRunner runner;
    forgetDeployHostKey(known, "root@vps.example", c.port,
                        [&](const std::string& p, const std::vector<std::string>& a) { return runner.run(p, a); });
    std::ifstream in(known);
    std::vector<std::string> hosts;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') hosts.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(base::JoinStrings(hosts, " "), c.left) << c.port;
    EXPECT_FALSE(std::filesystem::exists(known + ".old")) << c.port;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trelm::cli
