/*
 * Tests the deployment sequence against a scripted session instead of a real host. FakeSession
 * sorts each script into a kind, records the call and answers with that kind's canned reply, while
 * Recorder supplies hooks that note steps, messages, fetches and uploads. A test changes a reply,
 * an option or a hook, runs the deployment, and compares the result, the wording of errors and the
 * order or text of the recorded scripts. The defaults describe a healthy, fresh host with a login
 * that is not root, so most expected scripts are wrapped in sudo.
 */
#include "deploy/run.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/strings.h"
#include "deploy/classify.h"
#include "deploy/commands.h"

namespace trelm::deploy {
namespace {

// Has the form that ParsePrivateDir accepts; the table of failures below shows /etc being refused.
constexpr const char* kDir = "/tmp/trelm.deploy.Q1w2E3";

// Which step a script belongs to, by a text only that step's script holds.
std::string KindOf(const std::string& script) {
  // The first match wins, and the text is looked for anywhere in the script, so a command wrapped
  // in sudo is still recognized. A change to a command's wording may need a change here, or its
  // calls turn into "other".
  const std::pair<const char*, const char*> kinds[] = {
      {"id -u; uname -m", "probe"}, {"sudo -n true", "sudocheck"}, {"mktemp -d", "mkdir"},
      {"existing=", "survey"},      {"s/^port:", "keptport"},      {"curl -fsSL", "fetch"},
      {"cp \"$d/trelm\"", "place"}, {"server install", "install"}, {"server link", "link"},
      {"ufw", "firewall"},          {"server start", "start"},     {"while [", "serving"},
      {"rm -rf", "cleanup"},
  };
  for (const auto& [needle, kind] : kinds) {
    if (script.find(needle) != std::string::npos) return kind;
  }
  return "other";
}

// One recorded call to the session, with the arguments exactly as the deployment passed them.
struct Call {
  std::string kind;
  std::string script;
  std::optional<std::string> input;
  bool tty = false;
};

// Stands in for the remote host. Replies are looked up by kind, so a test overrides one step by
// assigning to its entry before the run; a kind without an entry succeeds and prints nothing.
class FakeSession : public Session {
 public:
  FakeSession() {
    // A uid other than 0 puts the default run under sudo, and x86_64 is what becomes amd64 in the
    // fetch hook.
    replies["probe"] = {"1000\nx86_64\n", base::Ok()};
    replies["mkdir"] = {std::string(kDir) + "\n", base::Ok()};
    // Nothing is installed and nobody holds the port, so the run goes on to a fresh install.
    replies["survey"] = {"existing=\ntcp=\nudp=\n", base::Ok()};
    // The value after --udp becomes the result's UDP link and the last argument its Main link.
    replies["install"] = {"sudo trelm setup --udp 'trelm://udp' 'trelm://main'\n", base::Ok()};
    // This reply and the next are used only when the survey reports an existing server.
    replies["link"] = {"trelm://kept\n", base::Ok()};
    replies["keptport"] = {"443\n", base::Ok()};
  }

  RemoteOutput Run(const std::string& script, const std::optional<std::string>& input, bool tty) override {
    std::string kind = KindOf(script);
    // Recorded before the reply is chosen, so a call that fails shows up in the list as well.
    calls.push_back({kind, script, input, tty});
    auto found = replies.find(kind);
    if (found != replies.end()) return found->second;
    return {"", base::Ok()};
  }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const auto& call : calls) kinds.push_back(call.kind);
    return kinds;
  }
  // Gives the first call of a kind. When there is none it returns an empty Call, so comparing its
  // kind with "" tests that a step did not run. The empty one is static because a reference to it
  // is returned.
  const Call& Of(const std::string& kind) const {
    for (const auto& call : calls) {
      if (call.kind == kind) return call;
    }
    static const Call none;
    return none;
  }

  std::map<std::string, RemoteOutput> replies;
  std::vector<Call> calls;
};

// A failed status whose message is exactly the given text, as a session would report an exit
// status.
base::Status Failed(const char* text) { return base::Fail(base::Error(text)); }

// Collects what the run tells its hooks. The hooks capture this object, so it must stay alive and
// in place while they are in use.
struct Recorder {
  std::vector<std::string> steps;
  std::vector<std::string> said;
  std::vector<std::string> fetched_dirs;
  std::vector<std::string> uploaded_to;
  // What the fetch hook returns; a test sets a failure here to steer the run towards the fallback
  // or an error.
  base::Status fetch = base::Ok();

  // The two flags leave out a way of getting the binary, since an unset hook is how the deployment
  // learns that it is not available.
  Hooks Make(bool fetch_hook = true, bool fallback = true) {
    Hooks hooks;
    hooks.Step = [this](std::string_view step) { steps.emplace_back(step); };
    hooks.Say = [this](std::string_view line) { said.emplace_back(line); };
    // Has no effect by itself: without a password in the options, sudo still runs without input.
    hooks.CanFeedStdin = true;
    if (fetch_hook) {
      hooks.FetchBinary = [this](const std::string& arch, const RemoteRunner& run, const std::string& dir) {
        EXPECT_EQ(arch, "amd64");
        fetched_dirs.push_back(dir);
        run("curl -fsSL x");
        return fetch;
      };
    }
    if (fallback) {
      hooks.LocalFallback = [this](const std::string&, const std::string& path) -> base::Result<std::string> {
        uploaded_to.push_back(path);
        // A fixed digest that the tests look for again in the place command.
        return std::string("feedface");
      };
    }
    return hooks;
  }
  // Looks for a part of a line, so tests need not repeat a whole message.
  bool Said(std::string_view text) const {
    for (const auto& line : said) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Leaves the port at 0 and the password empty, and does not force.
Options Defaults() { return {.Target = "deployer@vps.example.com", .Address = "vps.example.com"}; }

// The full sequence for a fresh host. Steps are what the user is shown, kinds are the commands
// behind them, and several commands can belong to one step. No cleanup is listed, because it is
// dismissed once the install succeeded.
TEST(RunTest, AFreshHostGoesThroughEveryStepInOrder) {
  FakeSession session;
  Recorder rec;
  auto result = deploy::Run(Defaults(), session, rec.Make());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Main, "trelm://main");
  EXPECT_EQ(result->UDP, "trelm://udp");
  EXPECT_FALSE(result->Reused);
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"connect", "download", "install", "firewall", "start"}));
  EXPECT_EQ(session.Kinds(), (std::vector<std::string>{"probe", "sudocheck", "survey", "mkdir", "fetch", "place",
                                                       "install", "firewall", "start", "serving"}));
  EXPECT_EQ(rec.fetched_dirs, std::vector<std::string>{kDir});
  // The host checked the archive itself, so no digest of an upload is asked for.
  EXPECT_EQ(session.Of("place").script, WrapSudo(PlaceCommand(kDir, ""), true));
  EXPECT_TRUE(rec.Said("ufw is not enabled"));
}

// Crosses uid, password, terminal and the ability to feed input, and checks how the later commands
// are run. Root ignores the password, a password that can be fed rules out the terminal, and one
// that cannot be fed is treated as if there were none.
TEST(RunTest, TheLoginDecidesHowEveryLaterCommandRuns) {
  const struct {
    const char* what;
    const char* uid;
    std::string password;
    bool tty;
    bool feed;
    std::optional<std::string> input;
    bool wants_tty;
    const char* wrap_prefix;
    bool checks_sudo;  // sudo must be found to ask no password first
  } cases[] = {
      {"root", "0", "pw", true, true, std::nullopt, false, "'/usr/local/bin/trelm' server install", false},
      {"user with a password", "1000", "pw", true, true, std::string("pw\n"), false, "sudo -S -p '' sh -c ", false},
      {"user on a terminal", "1000", "", true, true, std::nullopt, true, "sudo sh -c ", true},
      {"user without terminal or password", "1000", "", false, true, std::nullopt, false, "sudo sh -c ", true},
      {"password but no way to feed it", "1000", "pw", false, false, std::nullopt, false, "sudo sh -c ", true},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.replies["probe"] = {std::string(c.uid) + "\nx86_64\n", base::Ok()};
    Recorder rec;
    Hooks hooks = rec.Make();
    hooks.HasTTY = c.tty;
    hooks.CanFeedStdin = c.feed;
    Options options = Defaults();
    options.Password = c.password;
    ASSERT_TRUE(deploy::Run(options, session, hooks).has_value()) << c.what;
    for (const auto& call : session.calls) {
      // These kinds go to the session directly as the login user, so they carry no input and no
      // terminal whatever the case says.
      if (call.kind == "probe" || call.kind == "sudocheck" || call.kind == "mkdir" || call.kind == "cleanup") {
        EXPECT_FALSE(call.input.has_value()) << c.what << " " << call.kind;
        EXPECT_FALSE(call.tty) << c.what << " " << call.kind;
        continue;
      }
      EXPECT_EQ(call.input, c.input) << c.what << " " << call.kind;
      EXPECT_EQ(call.tty, c.wants_tty) << c.what << " " << call.kind;
      // No command line carries the password.
      if (!c.password.empty()) {
        EXPECT_EQ(call.script.find(c.password + "\n"), std::string::npos) << c.what;
      }
    }
    EXPECT_TRUE(session.Of("install").script.starts_with(c.wrap_prefix)) << c.what << session.Of("install").script;
    // A check that was skipped yields an empty kind, so the comparison turns into whether it ran.
    EXPECT_EQ(session.Of("sudocheck").kind == "sudocheck", c.checks_sudo) << c.what;
  }
}

// Shows that only sudo's request for a password ends the run at the check. A working sudo goes on,
// and so does a missing one, whose reply here fails with status 127 while the fake's later steps
// still succeed.
TEST(RunTest, SudoThatAsksForAPasswordThisRunCannotGiveStopsAtOnce) {
  constexpr const char* kStops =
      "sudo on deployer@vps.example.com asks for a password, which this run cannot give it (sudo: a password is "
      "required); run it again with --password-stdin and the password on standard input (ssh then logs in with it "
      "too), or log in as root with a key, or give this login NOPASSWD sudo";
  const struct {
    const char* what;
    bool tty;
    RemoteOutput reply;
    bool stops;
  } cases[] = {
      // On a terminal its prompt would be read from the captured output, unseen, at every step.
      {"on a terminal", true, {"sudo: a password is required\n", Failed("exit status 1")}, true},
      {"without a terminal", false, {"sudo: a password is required\n", Failed("exit status 1")}, true},
      {"NOPASSWD", true, {"", base::Ok()}, false},
      // The steps that need sudo say what is wrong then.
      {"no sudo at all", false, {"sh: 1: sudo: not found\n", Failed("exit status 127")}, false},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.replies["sudocheck"] = c.reply;
    Recorder rec;
    Hooks hooks = rec.Make();
    hooks.HasTTY = c.tty;
    auto result = deploy::Run(Defaults(), session, hooks);
    // Success is expected exactly where the case does not stop.
    ASSERT_EQ(result.has_value(), !c.stops) << c.what;
    EXPECT_EQ(session.Of("sudocheck").script, "sudo -n true 2>&1") << c.what;
    // No terminal is requested even when the caller has one, since a prompt there would not be
    // seen.
    EXPECT_FALSE(session.Of("sudocheck").tty) << c.what;
    if (!c.stops) continue;
    EXPECT_EQ(result.error().message(), kStops) << c.what;
    // The classifier works on the message text, so rewording the error must keep it recognizable
    // as this kind.
    EXPECT_EQ(Classify(result.error().message()), "sudo_password") << c.what;
    // The run ends before the private folder is made, so there is nothing to clean up either.
    EXPECT_EQ(session.Kinds(), (std::vector<std::string>{"probe", "sudocheck"})) << c.what;
  }
}

// A survey that names an existing server leads to the link command in place of an install, and the
// start command is told that the server was kept.
TEST(RunTest, AnExistingServerIsKeptWithItsKeys) {
  FakeSession session;
  // The port is held by the existing server itself, so its holders must not make the run fail.
  session.replies["survey"] = {"existing=reality\ntcp=trelm,sing-box\n", base::Ok()};
  Recorder rec;
  auto result = deploy::Run(Defaults(), session, rec.Make());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->Reused);
  EXPECT_EQ(result->Main, "trelm://kept");
  // An empty kind means that no install command was sent.
  EXPECT_EQ(session.Of("install").kind, "");
  EXPECT_EQ(session.Of("link").script, WrapSudo(LinkCommand("vps.example.com"), true));
  EXPECT_EQ(session.Of("start").script, WrapSudo(StartCommand(true), true));
  EXPECT_TRUE(rec.Said("already runs a trelm server (reality)"));
}

// The kept port, 8443, must replace the default 443 in both the firewall and the serving check.
// The second run asks for 9000 and expects to be told that it did not get it; the table then
// covers failures of a kept server.
TEST(RunTest, AKeptServerIsOpenedAndWaitedOnAtItsOwnPort) {
  FakeSession session;
  session.replies["survey"] = {"existing=reality\n", base::Ok()};
  session.replies["keptport"] = {"8443\n", base::Ok()};
  Recorder rec;
  ASSERT_TRUE(deploy::Run(Defaults(), session, rec.Make()).has_value());
  EXPECT_EQ(session.Of("firewall").script, WrapSudo(FirewallCommand(8443), true));
  EXPECT_EQ(session.Of("serving").script, WrapSudo(ServingCommand(8443), true));
  // Only a port that was asked for and is not the kept one is worth a line.
  EXPECT_FALSE(rec.Said("keeps its port"));

  // The session is reused, so its list now holds both runs and Of would still find the first; this
  // part therefore looks only at the new recorder.
  Options asked = Defaults();
  asked.Port = 9000;
  Recorder told;
  ASSERT_TRUE(deploy::Run(asked, session, told.Make()).has_value());
  EXPECT_TRUE(told.Said("• It keeps its port 8443 (pass --force to install a new server on port 9000)")) << told.said.back();

  // The uid is part of each case because the advice in the message changes with it: a login that
  // is not root is told to put sudo before the logs command, and root is not.
  const struct {
    const char* what;
    const char* uid;
    const char* kind;
    RemoteOutput reply;
    const char* error;
  } failures[] = {
      {"not serving", "1000", "serving", {"nothing listens on port 8443\n", Failed("exit status 1")},
       "the server was kept but its service is not running: nothing listens on port 8443; see why on the server "
       "with: sudo trelm server logs -n 50"},
      {"not serving, as root", "0", "serving", {"trelm-server is not active\n", Failed("exit status 1")},
       "the server was kept but its service is not running: trelm-server is not active; see why on the server "
       "with: trelm server logs -n 50"},
      {"no port in its configuration", "1000", "keptport", {"none\n", base::Ok()},
       "this server already has trelm, but its configuration could not be read (reinstall to start over): its "
       "port could not be read from /etc/trelm/server.yaml (\"none\")"},
      {"its configuration unreadable", "1000", "keptport", {"", Failed("exit status 1")},
       "this server already has trelm, but its configuration could not be read (reinstall to start over): "
       "exit status 1"},
  };
  for (const auto& c : failures) {
    FakeSession failing;
    failing.replies["probe"] = {std::string(c.uid) + "\nx86_64\n", base::Ok()};
    failing.replies["survey"] = {"existing=reality\n", base::Ok()};
    failing.replies["keptport"] = {"8443\n", base::Ok()};
    // Assigned last, so that a case about the kept port replaces the 8443 set just above.
    failing.replies[c.kind] = c.reply;
    Recorder quiet;
    auto result = deploy::Run(Defaults(), failing, quiet.Make());
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message(), c.error) << c.what;
  }
}

// A foreign holder of the port ends a fresh install right after the survey, before the folder is
// made.
TEST(RunTest, StopsBeforeChangingAnythingWhenThePortIsTaken) {
  FakeSession session;
  session.replies["survey"] = {"existing=\ntcp=nginx\nudp=nginx,dnsmasq\n", base::Ok()};
  Recorder rec;
  auto result = deploy::Run(Defaults(), session, rec.Make());
  ASSERT_FALSE(result.has_value());
  // nginx holds the port for both tcp and udp but is named once.
  EXPECT_EQ(result.error().message(), "port 443 on the server is already used by nginx, dnsmasq; nothing was changed");
  EXPECT_EQ(session.Kinds(), (std::vector<std::string>{"probe", "sudocheck", "survey"}));

  // With --force the holders are not examined.
  FakeSession forced;
  // The same survey with force set: the run succeeds, and the flag is passed on to the installer.
  forced.replies["survey"] = session.replies["survey"];
  Options options = Defaults();
  options.Force = true;
  EXPECT_TRUE(deploy::Run(options, forced, rec.Make()).has_value());
  EXPECT_NE(forced.Of("install").script.find("--force"), std::string::npos);
}

// With port 0 the deployment itself works on 443, while the install command carries no --port, so
// the installer is not told of a chosen port.
TEST(RunTest, PortZeroSurveysAndOpensTheDefaultPortOnly) {
  FakeSession session;
  Recorder rec;
  ASSERT_TRUE(deploy::Run(Defaults(), session, rec.Make()).has_value());
  EXPECT_EQ(session.Of("survey").script, WrapSudo(SurveyCommand(443), true));
  EXPECT_EQ(session.Of("firewall").script, WrapSudo(FirewallCommand(443), true));
  EXPECT_EQ(session.Of("install").script.find("--port"), std::string::npos);
}

// Covers the ways to get the binary onto the host and the failures between them. A case pairs the
// hooks that exist with the fetch error, and states the final error, whether an upload took place
// and whether the switch to it was announced.
TEST(RunTest, HowTheBinaryGetsThere) {
  constexpr const char* kLookupHere =
      "this machine could not look up the latest release: it could not reach the release site (Get "
      "\"https://dl.example/releases/latest.txt\": Could not resolve host: dl.example); check this machine's "
      "internet connection, then deploy again";
  // A null fetch_error means the fetch hook succeeds, or is not there at all in the cases that
  // leave it out.
  const struct {
    const char* what;
    bool fetch_hook;
    bool fallback;
    const char* fetch_error;
    bool looked_up_here;  // the failure is this machine's release look-up
    const char* error;    // nullptr: the run succeeds
    bool uploaded;
    bool says_fallback;
  } cases[] = {
      {"fetched by the host", true, true, nullptr, false, nullptr, false, false},
      {"the host could not fetch it", true, true, "exit status 6: curl: (6) Could not resolve host", false, nullptr,
       true, true},
      {"a checksum mismatch stops", true, true, "exit status 1: trelm: checksum mismatch", false,
       "the remote verification failed: exit status 1: trelm: checksum mismatch", false, false},
      // The upload stands on the same look-up, and the host is not to blame.
      {"this machine could not look up the release", true, true, kLookupHere, true, kLookupHere, false, false},
      {"no fallback", true, false, "exit status 6", false, "the server could not download trelm: exit status 6", false,
       false},
      {"upload only", false, true, nullptr, false, nullptr, true, false},
      {"no way at all", false, false, nullptr, false, "no way to get the trelm binary onto the server", false, false},
  };
  for (const auto& c : cases) {
    FakeSession session;
    Recorder rec;
    if (c.fetch_error) {
      base::Error failed(c.fetch_error);
      // The mark, not the wording, is what makes the deployment pass this error through unchanged
      // and skip the upload.
      if (c.looked_up_here) failed.WithSentinel(ErrReleaseLookup);
      rec.fetch = base::Fail(failed);
    }
    auto result = deploy::Run(Defaults(), session, rec.Make(c.fetch_hook, c.fallback));
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().message(), c.error) << c.what;
      // The private folder does not outlive a failed run.
      EXPECT_EQ(session.Kinds().back(), "cleanup") << c.what;
      EXPECT_EQ(session.Of("cleanup").script, CleanupCommand(kDir)) << c.what;
    } else {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
    }
    EXPECT_EQ(!rec.uploaded_to.empty(), c.uploaded) << c.what;
    EXPECT_EQ(rec.Said("so it is downloaded here and uploaded"), c.says_fallback) << c.what;
    if (c.uploaded) {
      // The upload goes to a file named trelm inside the private folder, where the place command
      // expects it.
      EXPECT_EQ(rec.uploaded_to, std::vector<std::string>{std::string(kDir) + "/trelm"});
      // The install checks what was uploaded against the digest it was sent with.
      EXPECT_EQ(session.Of("place").script, WrapSudo(PlaceCommand(kDir, "feedface"), true)) << c.what;
    }
  }
}

// Breaks one step at a time and checks whether that ends the run and with which words. Most steps
// are fatal; a survey with a bad exit status and a firewall that could not be opened are not.
TEST(RunTest, FatalAndNonFatalFailures) {
  // Each row replaces the reply of one kind and leaves the rest healthy. The last field, when set,
  // is text that a message to the user must contain.
  const struct {
    const char* what;
    const char* kind;
    RemoteOutput reply;
    const char* error;  // nullptr: the run still succeeds
    const char* said;
  } cases[] = {
      {"no connection", "probe", {"", Failed("exit status 255: ssh: connect to host vps port 22: Connection refused")},
       "could not connect to deployer@vps.example.com: exit status 255: ssh: connect to host vps port 22: Connection "
       "refused",
       nullptr},
      {"one-line probe", "probe", {"1000", base::Ok()}, "the remote probe output could not be understood: \"1000\"",
       nullptr},
      {"bad uid", "probe", {"x\nx86_64", base::Ok()},
       "the remote id -u did not print something that looks like a uid: \"x\"", nullptr},
      {"mips", "probe", {"0\nmips", base::Ok()},
       "the remote architecture was not recognized (uname -m says \"mips\"); trelm only ships linux/amd64 and "
       "linux/arm64",
       nullptr},
      {"a failed survey is used as far as it went", "survey", {"existing=\n", Failed("exit status 1")}, nullptr,
       nullptr},
      {"no private folder", "mkdir", {"", Failed("exit status 1")},
       "making a private folder on the server: exit status 1", nullptr},
      {"a folder that is not ours", "mkdir", {"/etc\n", base::Ok()},
       "mktemp printed \"/etc\", which is not a private folder of this deployment", nullptr},
      {"placing fails", "place", {"", Failed("exit status 1")}, "putting the binary in place: exit status 1", nullptr},
      {"install fails", "install", {" /etc/trelm/server.yaml already exists (pass --force) \n", Failed("exit status 1")},
       "the remote installation failed: exit status 1\n/etc/trelm/server.yaml already exists (pass --force)", nullptr},
      {"no link", "install", {"done\n", base::Ok()},
       "the remote host did not produce a trelm:// client link; what it said was:\ndone", nullptr},
      {"firewall fails", "firewall", {"", Failed("exit status 1")}, nullptr,
       "⚠ The firewall port 443 could not be opened automatically"},
      {"firewall opened", "firewall", {"trelm: ufw now allows 443/tcp and 443/udp\n", base::Ok()}, nullptr,
       "• trelm: ufw now allows 443/tcp and 443/udp\n"},
      // A start that failed is not a deployment, even while something answers on the port.
      {"start fails", "start", {"", Failed("exit status 1")},
       "the remote service did not start by itself; log in and run trelm server start once: exit status 1", nullptr},
      {"start fails, saying why on two lines", "start",
       {"", Failed("exit status 1: trelm: the trelm server did not start: nothing holds udp 443\n  see why with: "
                   "sudo trelm server logs -n 50\n")},
       "the remote service did not start by itself; log in and run trelm server start once: exit status 1: trelm: "
       "the trelm server did not start: nothing holds udp 443 see why with: sudo trelm server logs -n 50",
       nullptr},
      {"service not active", "serving", {"trelm-server is not active\n", Failed("exit status 1")},
       "the server was installed but its service is not running: trelm-server is not active; see why on the "
       "server with: sudo trelm server logs -n 50",
       nullptr},
      {"nothing listens", "serving", {"nothing listens on port 443\n", Failed("exit status 1")},
       "the server was installed but its service is not running: nothing listens on port 443; see why on the "
       "server with: sudo trelm server logs -n 50",
       nullptr},
  };
  for (const auto& c : cases) {
    FakeSession session;
    // Replaces the default reply or adds one for a kind without a default, such as place or
    // serving.
    session.replies[c.kind] = c.reply;
    Recorder rec;
    auto result = deploy::Run(Defaults(), session, rec.Make());
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().message(), c.error) << c.what;
      // A failed start must be reported as the run's error and not merely as a message along the
      // way.
      EXPECT_FALSE(rec.Said("did not start by itself")) << c.what;
    } else {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
    }
    if (c.said) {
      EXPECT_TRUE(rec.Said(c.said)) << c.what;
    }
  }
}

// A single quote in user input must not end the shell argument it sits in. Quoting closes the
// string, adds an escaped quote and opens it again, so x'y.example is written as 'x'\''y.example'.
TEST(RunTest, AQuoteInTheAddressOrSNIStaysOneArgument) {
  FakeSession session;
  Recorder rec;
  Options options = Defaults();
  options.Address = "it's.example";
  options.SNI = "x'y.example";
  ASSERT_TRUE(deploy::Run(options, session, rec.Make()).has_value());
  // The inner command is spelled out by hand to pin down its quoting, while the outer sudo layer
  // comes from WrapSudo. Port and protocol are left at their defaults and so do not appear.
  EXPECT_EQ(session.Of("install").script,
            WrapSudo("'/usr/local/bin/trelm' server install --sni 'x'\\''y.example' --prefer-host 'it'\\''s.example'",
                     true));
}

}  // namespace
}  // namespace trelm::deploy
