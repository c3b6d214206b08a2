/*
 * Pins the advice text and the facts that feed it. The first tests pass hand-made facts to
 * coreStartFailureAdvice and compare wording, step order and quoting; later ones read a real
 * configuration file, wrap errors through annotateCoreStartFailure and check the leads of the
 * update note. Most wordings are compared in full, so changing a sentence in the advice means
 * changing it here as well. kKnown stands for a machine with a known current server and one other.
 */
#include "cli/guardian/start_failure_advice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/guardian/lifecycle_errors.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

using testing::HasSubstr;
using testing::Not;

// Begins with the line break and bullet, so it can be appended directly to a headline or to the
// last step.
const std::string kFullReason = "\n  · Full reason: sudo tail -50 /var/log/trelm.log";

// The space in "tokyo 2" is deliberate: it forces the suggested command to quote the name.
const startFailureServers kKnown{.current = "203.0.113.5:443",
                                 .others = {{.name = "tokyo 2", .host = "203.0.113.9"}}};

// The code is written without "core_"; the loop adds it.
struct AdviceCase {
  std::string code;
  std::string expected;
};

// Every code of the table with a known current server and one other server: the headline,
// the steps, the full reason, and the other server only where the table offers it.
TEST(StartFailureAdvice, EveryCodeOfTheTable) {
  // Added after kFullReason in the expected texts, because the offer of other servers is the last
  // step. As there is just one other server, the whole command is expected, not a placeholder.
  const std::string others =
      "\n  · You have another server configured: tokyo 2 (203.0.113.9) — trelm server use "
      "'tokyo 2'";
  // Headlines without steps of their own keep their trailing space before the line break, so the
  // space at the end of those literals is part of the check.
  const std::vector<AdviceCase> cases = {
      {"tunnel_unreachable",
       "trelm could not start: trelm cannot reach server 203.0.113.5:443 — no TCP connection came "
       "up to that address. \n  · That machine may be down or may have changed IP, or this "
       "machine's own network may be broken. Check for yourself: nc -z 203.0.113.5 443" +
           kFullReason + others},
      {"tunnel_handshake_failed",
       "trelm could not start: server 203.0.113.5:443 answers on its TCP port, but the tunnel did "
       "not come up inside the start window. \n  · That machine is alive — what to check is this "
       "link, the credentials, the SNI, or interference on the path, not whether that machine "
       "has stopped" +
           kFullReason + others},
      {"tunnel_local_route",
       "trelm could not start: server 203.0.113.5:443 answers when trelm dials it straight out "
       "of the network interface, but not along the route the tunnel takes on this machine. \n  "
       "· Something on this machine sends traffic for that server elsewhere — another VPN that "
       "is connected, or a route an earlier run left behind. Turn the other VPN off, then trelm "
       "up\n  · To see where that traffic goes: route -n get 203.0.113.5 — the interface it "
       "names is where the tunnel went" +
           kFullReason},
      {"tunnel_unhealthy_undetermined_udp_transport",
       "trelm could not start: the tunnel did not come up, and trelm could not tell whether that "
       "server is still there — it runs a UDP transport (hysteria2/QUIC), which a single TCP "
       "dial cannot observe. \n  · To confirm that machine is alive, try ping or ssh: "
       "203.0.113.5" +
           kFullReason + others},
      {"tunnel_unhealthy_undetermined_local_dial",
       "trelm could not start: the tunnel did not come up, and trelm could not tell whether "
       "server 203.0.113.5:443 is still there — that diagnostic dial failed on this machine. \n  "
       "· First check trelm's own direct egress: route -n get -ifscope <your NIC> 1.1.1.1; if "
       "the reply is not in table, what is broken is trelm's direct dialer on this machine, and "
       "switching servers will not help\n  · if it does answer with a route, this machine most "
       "likely cannot resolve that server's hostname — and for that one, switching servers "
       "really does help" +
           kFullReason + others},
      {"tunnel_unhealthy_undetermined",
       "trelm could not start: the tunnel did not come up, and trelm could not tell whether that "
       "server is still there (the diagnostic itself did not complete). \n  · To check that "
       "server yourself: nc -z 203.0.113.5 443" +
           kFullReason + others},
      {"tun_open_failed",
       "trelm could not start: could not open the TUN device (permissions, or the device is in "
       "use). " +
           kFullReason},
      {"hijack_failed",
       "trelm could not start: the TUN came up, but hijacking the default route failed. " +
           kFullReason},
      {"provision_failed",
       "trelm could not start: could not unpack the embedded transport binary into data_dir "
       "(most likely the disk is full or that directory is not writable). " +
           kFullReason},
      {"config_unusable",
       "trelm could not start: trelm cannot use what is in the config (one of the rules, CIDRs, "
       "hosts entries, or the server link is bad). After fixing it, trelm down && trelm up. " +
           kFullReason},
      {"config_unreadable",
       "trelm could not start: trelm could not read its config file — most likely trelm has not "
       "been set up on this machine yet, or the file is not readable. To set it up: sudo trelm "
       "setup <your link>. " +
           kFullReason},
      {"other",
       "trelm could not start: Core reported a start failure this version of trelm has no "
       "specific wording for. " +
           kFullReason},
  };
  // Eleven codes with a branch in adviceFor plus "other", which falls through to the last return.
  // A new branch there needs a row here and a higher count.
  ASSERT_EQ(cases.size(), 12u);
  for (const auto& c : cases) {
    EXPECT_EQ(coreStartFailureAdvice("core_" + c.code, kKnown), c.expected) << c.code;
  }
}

// Another program on the DNS port is the cause, named with its PID and the way out.
TEST(StartFailureAdvice, AProgramHoldingTheDNSPortIsNamed) {
  startFailureServers facts = kKnown;
  // The second holder has no name and must appear as "a program (PID 9)", with its PID still in
  // the kill command.
  facts.dns_port_holders = {{.PID = 812, .Name = "dnsmasq"}, {.PID = 9, .Name = ""}};
  // kKnown has another server, yet none is offered: the port advice replaces the table entry along
  // with its flag. Even "other", which has no specific wording, gets a concrete cause this way.
  EXPECT_EQ(coreStartFailureAdvice("core_other", facts),
            "trelm could not start: another program holds port 53, which trelm needs for this Mac's DNS: "
            "dnsmasq (PID 812), a program (PID 9). \n  · Stop it: sudo kill 812 9 (or turn off the service that "
            "starts it)\n  · Then: trelm up\n  · Full reason: sudo tail -50 /var/log/trelm.log");
  // A held port alone does not produce advice; the code must still begin with "core_".
  EXPECT_EQ(coreStartFailureAdvice("dns_takeover_failed", facts), "");
}

TEST(StartFailureAdvice, UnknownServerWordings) {
  // All facts are empty, as they are after a configuration that could not be read.
  const startFailureServers unknown;
  // Without a host and port the first step stops before "Check for yourself", and with no other
  // servers the log command comes last.
  EXPECT_EQ(coreStartFailureAdvice("core_tunnel_unreachable", unknown),
            "trelm could not start: trelm cannot reach your server — no TCP connection came up to "
            "that address. \n  · That machine may be down or may have changed IP, or this "
            "machine's own network may be broken" +
                kFullReason);
  EXPECT_THAT(coreStartFailureAdvice("core_tunnel_handshake_failed", unknown),
              testing::StartsWith("trelm could not start: your server answers, but the tunnel"));
  // The line break at the end of the expected text shows that nothing, such as an empty quoted
  // host, follows the sentence.
  EXPECT_THAT(coreStartFailureAdvice("core_tunnel_local_route", unknown),
              HasSubstr("\n  · To see where that traffic goes, look up the route to your "
                        "server's address\n"));
  EXPECT_THAT(coreStartFailureAdvice("core_tunnel_unhealthy_undetermined_udp_transport", unknown),
              HasSubstr("\n  · To confirm that machine is alive, try ping or ssh\n"));
  EXPECT_THAT(coreStartFailureAdvice("core_tunnel_unhealthy_undetermined_local_dial", unknown),
              HasSubstr("could not tell whether that server is still there — that diagnostic"));
  // With no address to check, the step points to the configuration instead of giving an nc
  // command.
  EXPECT_THAT(coreStartFailureAdvice("core_tunnel_unhealthy_undetermined", unknown),
              HasSubstr("To check that server yourself: start by checking the server link in "
                        "your config\n"));
}

TEST(StartFailureAdvice, CodesOutsideTheTableGiveNoAdvice) {
  // Covers a known code without its prefix, the prefix with nothing after it, an unknown code
  // behind the prefix, a code of another kind and a prefix in the wrong case.
  for (const char* code : {"tunnel_unreachable", "core_", "core_nosuch", "guardian_busy",
                           "CORE_tunnel_unreachable", ""}) {
    EXPECT_EQ(coreStartFailureAdvice(code, kKnown), "") << code;
  }
}

TEST(StartFailureAdvice, OtherServersOfferedOnlyWhereTheTableSays) {
  // The first host equals its name apart from case, so it is not repeated; the second name has
  // spaces around it that the label must trim.
  const startFailureServers two{
      .current = "203.0.113.5:443",
      .others = {{.name = "tokyo", .host = "Tokyo"}, {.name = " osaka ", .host = "198.51.100.7"}}};
  // Two candidates mean the command ends in <name> and the person picks one from the list.
  EXPECT_THAT(coreStartFailureAdvice("core_tunnel_unreachable", two),
              testing::EndsWith("You have another server configured: tokyo, osaka (198.51.100.7) "
                                "— trelm server use <name>"));
  EXPECT_THAT(coreStartFailureAdvice("core_other", two), Not(HasSubstr("another server")));
  // A tunnel failure too, but one whose cause lies in this machine's routes, so a different server
  // is not suggested.
  EXPECT_THAT(coreStartFailureAdvice("core_tunnel_local_route", two), Not(HasSubstr("another server")));
  // Contains each punctuation character that needs no quotes, so dropping one from the plain set
  // fails here.
  EXPECT_EQ(shellQuoteForAdvice("tokyo-2.a_b:c"), "tokyo-2.a_b:c");
  EXPECT_EQ(shellQuoteForAdvice(""), "''");
  // In the shell this reads as 'it', an escaped quote and 's' joined into the single word it's.
  EXPECT_EQ(shellQuoteForAdvice("it's"), "'it'\\''s'");
}

TEST(StartFailureAdvice, IPv6ServerWithOrWithoutBrackets) {
  // Both spellings must give the same command: the last colon separates the port, and brackets are
  // stripped from the host afterwards.
  for (const char* current : {"[2001:db8::5]:443", "2001:db8::5:443"}) {
    const std::string advice =
        coreStartFailureAdvice("core_tunnel_unreachable", {.current = current});
    // The colons of the address do not trigger quoting, since a colon counts as plain.
    EXPECT_THAT(advice, HasSubstr("Check for yourself: nc -z 2001:db8::5 443")) << current;
  }
}

// A host taken from a share link reaches a shell when the user pastes the offered command:
// anything beyond a plain host name is quoted, so it stays one argument.
TEST(StartFailureAdvice, CopyPasteCommandsQuoteTheHost) {
  // The text before the last colon is the host, so the whole $(...) part lands in it. Inside
  // single quotes the shell does not run it.
  const startFailureServers hostile{.current = "evil$(touch /tmp/x).example:443"};
  // The port is quoted separately from the host; 443 is plain and stays bare.
  EXPECT_THAT(coreStartFailureAdvice("core_tunnel_unreachable", hostile),
              HasSubstr("nc -z 'evil$(touch /tmp/x).example' 443"));
  // Each command that prints the host has to use the quoted form, so the route and ping wordings
  // are checked as well as nc.
  EXPECT_THAT(coreStartFailureAdvice("core_tunnel_local_route", hostile),
              HasSubstr("route -n get 'evil$(touch /tmp/x).example' — "));
  EXPECT_THAT(coreStartFailureAdvice("core_tunnel_unhealthy_undetermined_udp_transport", hostile),
              HasSubstr("try ping or ssh: 'evil$(touch /tmp/x).example'"));
}

TEST(StartFailureAdvice, ServersFromTheConfiguration) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  // The current server is given as HOME while the entry is called home, which exercises the
  // comparison without regard to case.
  ASSERT_TRUE(base::WriteFileAtomic(
      path,
      "servers:\n"
      "  - name: home\n"
      "    link: \"ss://YWVzLTI1Ni1nY206c2VjcmV0@203.0.113.5:8388\"\n"
      "  - name: tokyo-2\n"
      "    link: \"ss://YWVzLTI1Ni1nY206c2VjcmV0@203.0.113.9:8388\"\n"
      "current: HOME\n"));
  const startFailureServers servers = readStartFailureServers(path);
  // The file names its servers only in the list, so this address must come from the link of the
  // entry that "current" selects.
  EXPECT_EQ(servers.current, "203.0.113.5:8388");
  // The current server must not be offered as an alternative to itself, which leaves one of the
  // two entries.
  ASSERT_EQ(servers.others.size(), 1u);
  EXPECT_EQ(servers.others[0].name, "tokyo-2");
  EXPECT_EQ(servers.others[0].host, "203.0.113.9");
  // A missing file is not an error for the caller; it just leaves the facts empty.
  const startFailureServers missing = readStartFailureServers(dir.Join("nosuch.yaml"));
  EXPECT_EQ(missing.current, "");
  EXPECT_TRUE(missing.others.empty());
}

TEST(StartFailureAdvice, AnnotationPutsTheAdviceInFrontAndKeepsTheError) {
  // The code also appears in the message, but annotateCoreStartFailure reads it from the HTTPError
  // detail added on the next line.
  base::Error http("Guardian /v1/up returned 500: guardian operation failed (code=core_hijack_failed)");
  http.WithDetail(guardianapi::HTTPError{.Status = 500, .Code = "core_hijack_failed"});
  // The path does not exist, so no server facts are available; the hijack wording does not need
  // them.
  auto annotated = annotateCoreStartFailure(base::Fail(http), "/nonexistent/config.yaml");
  ASSERT_FALSE(annotated);
  EXPECT_EQ(annotated.error().message(),
            "trelm could not start: the TUN came up, but hijacking the default route failed. " +
                kFullReason + "\n" + http.message());
  // Callers still match on the HTTPError after the advice has been put in front.
  EXPECT_NE(base::As<guardianapi::HTTPError>(annotated.error()), nullptr);
  // The needs-attention wait carries the Guardian's last error as the code.
  auto attention = annotateCoreStartFailure(base::Fail(needsAttention("core_tun_open_failed")),
                                            "/nonexistent/config.yaml");
  // The original message stays whole as the last line, below the advice.
  EXPECT_THAT(attention.error().message(),
              testing::EndsWith("\nGuardian protection needs attention: core_tun_open_failed"));
  EXPECT_THAT(attention.error().message(), testing::StartsWith("trelm could not start: could not open"));
  base::Error plain("something else");
  // An error with neither an HTTPError nor a guardianAttention has no code, so no advice is added
  // and the message stays the same.
  EXPECT_EQ(annotateCoreStartFailure(base::Fail(plain), "/x").error().message(), "something else");
  EXPECT_TRUE(annotateCoreStartFailure(base::Ok(), "/x"));
}

// Four calls cover the four leads: a tunnel code and a local failure, each with and without a
// rollback.
TEST(StartFailureAdvice, UpdateNoteLeads) {
  // This code is recognised as a tunnel outcome by its prefix. The expected text runs on into
  // "trelm could not start: ", which shows that the advice follows the lead on a new line.
  EXPECT_THAT(updateStartFailureNote("tunnel_unhealthy_undetermined_local_dial", {}, true),
              testing::StartsWith("Why: during the switch the new version could not bring up the "
                                  "tunnel. That points at your server or the path to it, not the "
                                  "update itself; try updating again later.\ntrelm could not start: "));
  EXPECT_THAT(updateStartFailureNote("tunnel_unreachable", {}, false),
              testing::StartsWith("Why protection is blocked: the previous version could not bring "
                                  "up the tunnel either."));
  // A failure that is not about the tunnel gets the short lead, without the remark that the server
  // or the path is to blame.
  EXPECT_THAT(updateStartFailureNote("hijack_failed", {}, true),
              testing::StartsWith("Why: the new version could not start on this machine.\n"));
  EXPECT_THAT(updateStartFailureNote("config_unusable", {}, false),
              testing::StartsWith("Why protection is blocked: the previous version could not start "
                                  "either.\n"));
  // An unknown code gives nothing at all, not a lead standing alone.
  EXPECT_EQ(updateStartFailureNote("nosuch", {}, false), "");
}

}  // namespace
}  // namespace trelm::cli
