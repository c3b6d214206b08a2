#include "serverhost/server_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "base/dir.h"
#include "base/file.h"
#include "base/strings.h"
#include "serverhost/links.h"
#include "serverhost/server_config.h"
#include "srvgen/server_doc.h"
#include "trelm_test_paths.h"

namespace trelm::serverhost {
namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. Turning " " into ", " in "8443/tcp 8443/udp" matches at 8 and continues from 10,
// past the new space. The pattern must not be empty, or the loop would never end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A private host: the files in a temporary folder, every outside effect recorded.
struct InstallHost {
  // Must stay the first member: config and core_doc are initialised from it, and members are
  // initialised in declaration order.
  base::TempDir dir;
  std::string config = dir.Join("etc/server.yaml");
  std::string core_doc = dir.Join("lib/sbserver.json");
  // Empty stands for a machine whose public address could not be found.
  std::string detected;
  std::string state = "inactive";
  bool ufw_fails = false;
  std::vector<std::string> calls;
  std::ostringstream out, err;

  // The callbacks capture this and the streams are passed by pointer, so the InstallHost must stay
  // in place for as long as the returned deps are used.
  serverInstallDeps Deps() {
    return {.core_doc_path = core_doc,
            .lock_path = dir.Join("lib/server.lock"),
            .detect_public_ip = [this] { calls.push_back("detect"); return detected; },
            .lookup_host =
                [this](std::string_view domain) {
                  calls.push_back("lookup " + std::string(domain));
                  return domain == "here.example" ? std::vector<std::string>{"198.51.100.4"}
                                                  : std::vector<std::string>{"192.0.2.9", "192.0.2.10"};
                },
            .sni_advice = [](std::string_view) { return std::vector<std::string>{"advice line"}; },
            .self_install = [this]() -> base::Result<std::string> { calls.push_back("self-install"); return std::string("/usr/local/bin/trelm"); },
            .write_server_unit =
                [this](std::string_view line) {
                  calls.push_back("unit " + std::string(line));
                  return base::Status();
                },
            .server_state = [this] { calls.push_back("state"); return state; },
            .restart_server = [this] { calls.push_back("restart"); return base::Status(); },
            .open_ufw =
                [this](const std::vector<std::string>& rules) -> base::Status {
                  // Logged before the failure check, so a failing attempt shows up in calls too.
                  calls.push_back("ufw " + base::JoinStrings(rules, " "));
                  if (ufw_fails) return base::Fail(base::Error("ufw allow 443/tcp: exit status 1"));
                  return base::Ok();
                },
            .out = &out,
            .err = &err};
  }
  // Fills in what each case would otherwise repeat. The ":9999" default gives brook its port; the
  // reality and hysteria2 cases still expect 443 or their port flag.
  base::Status Install(serverInstallFlags flags) {
    flags.config = config;
    if (flags.listen.empty()) flags.listen = ":9999";
    return serverInstall(flags, Deps());
  }
  std::string Tree() {
    std::string all;
    for (const auto& path : {config, core_doc}) all += path + "=" + base::ReadFile(path).value_or("<none>") + "\n";
    return all;
  }
};

// The install output as the golden files under testdata/install hold it, stream by stream; the
// deployment's parser reads the same files. The links in them are {MAIN} and {UDP}.
std::string golden(const std::string& name) {
  // The fallback text makes an absent golden file fail the comparison instead of passing for empty
  // output.
  return base::ReadFile(std::string(TRELM_SOURCE_DIR) + "/src/serverhost/testdata/install/" + name).value_or("<missing>");
}

std::string filled(std::string text, const serverConfig& record, std::string_view host) {
  clientLinks links = encodedClientLinks(record);
  // A brook record holds no link, so the expected one is built from the host, as the install does.
  // The other protocols take theirs from the record.
  if (record.Type == "brook" && !host.empty()) links.main = trelmServerLink(host, record).value_or("<no link>");
  text = replaceAll(text, "{MAIN}", links.main);
  return replaceAll(text, "{UDP}", links.udp);
}

// The output a deployment reads back, stream by stream; links come from the written record.
TEST(ServerInstall, OutputStreamByStream) {
  struct Case {
    std::string golden;
    serverInstallFlags flags;
    std::string detected;
    std::vector<srvgen::Listener> listeners;  // empty: no core document
  };
  // The spaces around the second host check trimming. The first brook case sets a detected address
  // that must not appear in its output, and the last case must fall back to the detected one.
  const std::vector<Case> cases = {
      {"reality-udp", {.protocol = "reality", .host = "203.0.113.7"}, "", {{"tcp", 443}, {"udp", 443}}},
      {"reality-tcp-only", {.protocol = "reality", .port = 8443, .tcp_only = true, .host = " 203.0.113.7 "}, "",
       {{"tcp", 8443}}},
      {"hysteria2", {.protocol = "hysteria2", .host = "203.0.113.7"}, "", {{"udp", 443}}},
      {"brook", {.protocol = "brook"}, "198.51.100.4", {}},
      {"brook-host", {.protocol = "brook", .host = "203.0.113.7"}, "", {}},
      {"reality-detected-address", {.protocol = "reality"}, "198.51.100.4", {{"tcp", 443}, {"udp", 443}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    InstallHost host;
    host.detected = c.detected;
    ASSERT_TRUE(host.Install(c.flags));
    auto record = readServerConfig(host.config);
    ASSERT_TRUE(record) << record.error().message();
    const std::string link_host(base::TrimSpace(c.flags.host));
    EXPECT_EQ(host.out.str(), filled(golden(c.golden + ".stdout"), *record, link_host));
    EXPECT_EQ(host.err.str(), golden(c.golden + ".stderr"));
    // The unit being the last call also shows that a first install neither restarts the server nor
    // opens ports.
    EXPECT_EQ(host.calls.back(), "unit /usr/local/bin/trelm serve -c " + host.config);
    struct stat st {};
    ASSERT_EQ(::stat(host.config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (c.listeners.empty()) {
      // A failing stat is the expected result here: brook must leave no core document behind.
      EXPECT_EQ(::stat(host.core_doc.c_str(), &st), -1);
      continue;
    }
    ASSERT_EQ(::stat(host.core_doc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string doc = *base::ReadFile(host.core_doc);
    EXPECT_EQ(*srvgen::Listeners(doc), c.listeners);
    EXPECT_EQ(*srvgen::HardenState(doc), "hardened");
    // The link carries the user the document serves.
    if (record->Type == "reality") {
      EXPECT_TRUE(*srvgen::HasRealityUser(doc, uuidFromVlessLink(record->Link)));
    }
    // The stored link uses the trimmed --host when there was one, and the detected address
    // otherwise.
    EXPECT_EQ(linkURLHost(record->Link), link_host.empty() ? c.detected : link_host);
  }
}

TEST(ServerInstall, BrookRecordAndLink) {
  InstallHost host;
  // The password has characters with a special meaning in URLs and the host is IPv6, so both the
  // YAML round trip and the link building are put to work.
  ASSERT_TRUE(host.Install({.protocol = "brook", .password = "p+&w", .host = "2001:db8::5"}));
  auto record = readServerConfig(host.config);
  ASSERT_TRUE(record);
  // Comparing the whole record also proves that no link or SNI is stored for brook.
  EXPECT_EQ(*record, (serverConfig{.Type = "brook", .Listen = ":9999", .Password = "p+&w"}));
  EXPECT_TRUE(host.out.str().ends_with(*trelmServerLink("2001:db8::5", *record) + "\n"));
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "detect"), 0);

  InstallHost generated;
  // An empty protocol installs without a host, as brook does, and with no password given it gets a
  // generated one of 32 characters.
  ASSERT_TRUE(generated.Install({.protocol = ""}));
  EXPECT_EQ(readServerConfig(generated.config)->Password.size(), 32u);
}

TEST(ServerInstall, PreferredHost) {
  struct Case {
    std::string prefer;
    std::string want_host;
    std::string want_note;
  };
  const std::vector<Case> cases = {
      {"here.example", "here.example",
       "The links use the domain here.example (it points to this server): if this server's IP ever changes or gets "
       "blocked, update that DNS record and every device follows on its own.\n"},
      {"elsewhere.example", "198.51.100.4",
       "elsewhere.example points to 192.0.2.9, 192.0.2.10, not to this server (198.51.100.4), so the links use the "
       "IP 198.51.100.4.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefer);
    InstallHost host;
    host.detected = "198.51.100.4";
    ASSERT_TRUE(host.Install({.protocol = "hysteria2", .prefer_host = c.prefer}));
    EXPECT_EQ(linkURLHost(readServerConfig(host.config)->Link), c.want_host);
    // Compared at the end because the hint about the detected address is written to the same
    // stream first.
    EXPECT_TRUE(host.err.str().ends_with(c.want_note)) << host.err.str();
  }
  // With --host given, neither the detection nor the lookup runs.
  InstallHost given;
  ASSERT_TRUE(given.Install({.protocol = "hysteria2", .host = "203.0.113.7", .prefer_host = "here.example"}));
  // Detection and lookup would be logged ahead of self-install, so its being first rules both out.
  EXPECT_EQ(given.calls.front(), "self-install");
}

// A refused install leaves the host as it was: no file, no program, no unit.
TEST(ServerInstall, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    serverInstallFlags first;  // protocol "": no first install
    serverInstallFlags second;
    std::string want_error;
  };
  // A second reality install trips over the core document, which is checked first. The brook rows
  // have no such document, so they reach the check on the record, even when the new protocol is
  // reality.
  const std::vector<Case> cases = {
      {"no host for reality", {.protocol = "none"}, {.protocol = "reality"},
       "reality needs --host <public_IP_or_domain> (the link is generated from it)"},
      {"no host for hysteria2", {.protocol = "none"}, {.protocol = "hysteria2"},
       "hysteria2 needs --host <public_IP_or_domain> (the link is generated from it)"},
      {"unsupported protocol", {.protocol = "none"}, {.protocol = "vmess", .host = "h"},
       "unsupported server protocol \"vmess\" (brook, reality and hysteria2 are supported)"},
      {"reality again", {.protocol = "reality", .host = "h"}, {.protocol = "reality", .host = "h"}, "{CORE} already exists (pass --force to overwrite it)"},
      {"brook again", {.protocol = "brook"}, {.protocol = "brook"},
       "a server config already exists at {CONFIG} (pass --force to overwrite it)"},
      {"brook server reinstalled as reality", {.protocol = "brook"}, {.protocol = "reality", .host = "h"},
       "a server config already exists at {CONFIG} (pass --force to overwrite it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHost host;
    // "none" is the value that skips the first install; an empty protocol would run one.
    if (c.first.protocol != "none") {
      ASSERT_TRUE(host.Install(c.first));
    }
    // Snapshot and cleared log both follow the first install, so the checks below judge the
    // refused one alone.
    const std::string before = host.Tree();
    host.calls.clear();
    auto done = host.Install(c.second);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              replaceAll(replaceAll(c.want_error, "{CORE}", host.core_doc), "{CONFIG}", host.config));
    EXPECT_EQ(host.Tree(), before);
    // Detection and the state query only read the host. Any other logged call, such as
    // self-install or writing the unit, would mean the refusal came too late.
    for (const auto& call : host.calls) EXPECT_TRUE(call == "detect" || call == "state") << call;
  }
}

TEST(ServerInstall, ForceGivesNewKeysAndRestartsARunningServer) {
  InstallHost host;
  ASSERT_TRUE(host.Install({.protocol = "reality", .host = "203.0.113.7"}));
  const serverConfig old = *readServerConfig(host.config);
  const std::string old_doc = *base::ReadFile(host.core_doc);
  // Emptied so that the later checks see the output and calls of the forced install alone.
  host.out.str("");
  host.err.str("");
  host.calls.clear();
  host.state = "active";
  ASSERT_TRUE(host.Install({.protocol = "reality", .host = "203.0.113.7", .force = true}));
  const serverConfig fresh = *readServerConfig(host.config);
  EXPECT_NE(uuidFromVlessLink(fresh.Link), uuidFromVlessLink(old.Link));
  // The old user must be gone from the document itself, not just from the new link, or old links
  // would go on working.
  EXPECT_FALSE(*srvgen::HasRealityUser(*base::ReadFile(host.core_doc), uuidFromVlessLink(old.Link)));
  EXPECT_TRUE(host.err.str().starts_with(
      "⚠ Reinstalling (--force) regenerates the keys and UUIDs — every client link already handed out stops "
      "working;\n   after installing, hand out new ones with trelm server link (or trelm server share).\n"));
  // The state is read before anything is installed and the restart follows the unit. Detection is
  // absent because a host was given.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"state", "self-install",
                                                  "unit /usr/local/bin/trelm serve -c " + host.config, "restart"}));
  const std::string out = host.out.str();
  const auto restarted = out.find("✅ trelm server restarted with the new keys.\n");
  ASSERT_NE(restarted, std::string::npos);
  // No link may be printed ahead of the restart line, so nobody is handed one that the running
  // server does not yet accept.
  EXPECT_EQ(out.substr(0, restarted).find("trelm://"), std::string::npos);
  EXPECT_NE(old_doc, *base::ReadFile(host.core_doc));

  // A stopped server is left stopped.
  host.state = "inactive";
  host.calls.clear();
  ASSERT_TRUE(host.Install({.protocol = "reality", .host = "203.0.113.7", .force = true}));
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "restart"), 0);
}

TEST(ServerInstall, OpenUFW) {
  struct Case {
    serverInstallFlags flags;
    std::string want_call;
  };
  // Reality opens its port for TCP and UDP unless tcp_only drops the UDP lane. Brook's 9999 comes
  // from the listen default in Install.
  const std::vector<Case> cases = {
      {{.protocol = "reality", .port = 8443, .host = "h", .open_ufw = true}, "ufw 8443/tcp 8443/udp"},
      {{.protocol = "reality", .tcp_only = true, .host = "h", .open_ufw = true}, "ufw 443/tcp"},
      {{.protocol = "hysteria2", .host = "h", .open_ufw = true}, "ufw 443/udp"},
      {{.protocol = "brook", .open_ufw = true}, "ufw 9999/tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_call);
    InstallHost host;
    ASSERT_TRUE(host.Install(c.flags));
    EXPECT_EQ(host.calls.back(), c.want_call);
    // Dropping the first four characters removes "ufw ", and the remaining rules are joined with
    // commas: "8443/tcp 8443/udp" is expected as "8443/tcp, 8443/udp".
    EXPECT_NE(host.out.str().find("✅ ufw now allows: " + replaceAll(c.want_call.substr(4), " ", ", ") + "\n"),
              std::string::npos);
  }
  InstallHost failing;
  failing.ufw_fails = true;
  auto done = failing.Install({.protocol = "brook", .open_ufw = true});
  ASSERT_FALSE(done);
  // The text is the fake's fixed message, hence 443 although brook's rule is 9999/tcp. It must
  // come back unaltered.
  EXPECT_EQ(done.error().message(), "ufw allow 443/tcp: exit status 1");
  EXPECT_EQ(failing.out.str().find("ufw now allows"), std::string::npos);
}

TEST(ServerRotate, ByProtocolAndServiceState) {
  InstallHost host;
  ASSERT_TRUE(host.Install({.protocol = "reality", .host = "203.0.113.7"}));
  const std::string before = host.Tree();
  auto refused = serverRotate({.config = host.config}, host.Deps());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "to rotate the reality keys, use: sudo trelm server install --protocol reality --host 203.0.113.7 --force\n"
            "(that regenerates the keys and UUIDs, so the main link and every share link stop working and must be "
            "handed out again)");
  EXPECT_EQ(host.Tree(), before);

  struct Case {
    serverRotateFlags flags;
    std::string state;
    std::vector<std::string> want_calls;
    std::string want_out;
  };
  const std::string rotated = "✅ The trelm server password has been rotated. The old trelm:// links stop working.\n";
  const std::string advice = "when you need a new client link, run: sudo trelm server link --host <VPS_IP_or_domain>\n";
  // With no_restart even the state query is absent. An active server is queried and restarted, a
  // failed one is only reported. The empty want_out in the last row selects the password and link
  // checks instead of a full comparison.
  const std::vector<Case> cases = {
      {{.no_restart = true}, "active", {}, rotated + advice},
      {{}, "active", {"state", "restart"}, rotated + "✅ trelm server restarted, and the new link is in effect.\n" + advice},
      {{}, "failed", {"state"},
       rotated + "the server is currently failed. The new link takes effect once it is started: sudo trelm server start\n" +
           advice},
      {{.host = "203.0.113.7", .password = "new-pass"}, "inactive", {"state"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_out);
    InstallHost brook;
    ASSERT_TRUE(brook.Install({.protocol = "brook", .password = "old-pass"}));
    brook.out.str("");
    brook.calls.clear();
    brook.state = c.state;
    // Copied because the cases are const and the config path exists only once this host is
    // created.
    serverRotateFlags flags = c.flags;
    flags.config = brook.config;
    ASSERT_TRUE(serverRotate(flags, brook.Deps()));
    const serverConfig after = *readServerConfig(brook.config);
    EXPECT_NE(after.Password, "old-pass");
    // Rotation must leave the rest of the record alone; the listen address stands for it here.
    EXPECT_EQ(after.Listen, ":9999");
    EXPECT_EQ(brook.calls, c.want_calls);
    if (!c.want_out.empty()) {
      EXPECT_EQ(brook.out.str(), c.want_out);
    } else {
      EXPECT_EQ(after.Password, "new-pass");
      EXPECT_TRUE(brook.out.str().ends_with(*trelmServerLink("203.0.113.7", after) + "\n"));
    }
  }
}

}  // namespace
}  // namespace trelm::serverhost
