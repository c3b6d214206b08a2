// The "guardian." methods: the exact request each builds from a page's parameters, with its
// time-out and settings flag, and the parameter each refusal names.
#include <chrono>

#include <gtest/gtest.h>

#include "uibridge/testing.h"

namespace trelm::uibridge {
namespace {

using std::chrono::seconds;

// One accepted call: the page's parameters as raw JSON text against the whole request.
// GuardianCall compares every field, so a wrong time-out or settings flag fails a case just as a
// wrong path does.
struct Built {
  std::string method;
  std::string params;
  GuardianCall want;
};

// Assembled here and not through the builders' own get, so a change there shows up as a mismatch.
GuardianCall Get(std::string path, base::Duration timeout = {}) {
  return {.method = "GET", .path = std::move(path), .timeout = timeout};
}

// The body is the exact encoded text, so member order, left-out members and escapes are all part
// of what a case fixes.
GuardianCall Post(std::string path, std::string body, base::Duration timeout, bool changes) {
  return {.method = "POST", .path = std::move(path), .body = std::move(body), .timeout = timeout,
          .changesSettings = changes};
}

void ExpectBuilt(const std::vector<Built>& cases) {
  for (const Built& c : cases) {
    // The result is dereferenced below, so a refusal has to stop here. ASSERT leaves this helper
    // only, and the remaining cases of the table do not run; a mismatch under EXPECT lets them go
    // on.
    const auto call = CallGuardian(c.method, c.params);
    ASSERT_TRUE(call) << c.method << " " << c.params << ": " << call.error().message();
    EXPECT_EQ(*call, c.want) << c.method << " " << c.params;
  }
}

// An absent and a null window both give the plain route, lines accepts 1 and 2000 and writes its
// default into the query, and an unread member such as extra changes nothing. In a target the
// space, the slash and both UTF-8 bytes of the last letter are percent-encoded, while brackets and
// colons stay as they are.
TEST(GuardianMethodsTest, ReadsAreGetsWithoutBodyAndTheirQueries) {
  ExpectBuilt({
      {"guardian.rules", "{}", Get("/v1/rules")},
      {"guardian.status", "{\"extra\":1}", Get("/v1/status")},
      {"guardian.servers", "{}", Get("/v1/servers")},
      {"guardian.appSockets", "{}", Get("/v1/apps/sockets")},
      {"guardian.doctor", "{}", Get("/v1/doctor", seconds(20))},
      {"guardian.apps", "{}", Get("/v1/apps")},
      {"guardian.apps", "{\"window\":null}", Get("/v1/apps")},
      {"guardian.apps", "{\"window\":\"long\"}", Get("/v1/apps?window=long")},
      {"guardian.logs", "{}", Get("/v1/logs?lines=200")},
      {"guardian.logs", "{\"lines\":2000}", Get("/v1/logs?lines=2000")},
      {"guardian.logs", "{\"lines\":1}", Get("/v1/logs?lines=1")},
      {"guardian.explain", "{\"target\":\"a b/\u00fc\"}", Get("/v1/explain?target=a%20b%2F%C3%BC")},
      {"guardian.explain", "{\"target\":\"[2001:db8::1]:443\"}", Get("/v1/explain?target=[2001:db8::1]:443")},
      {"guardian.explain", "{\"target\":\"x?lines=1&y\"}", Get("/v1/explain?target=x%3Flines%3D1%26y")},
  });
}

// A false force and an empty or null app are left out, so the first body has three members though
// five were given. changeRule does not read group, nor changeRuleGroup force.
TEST(GuardianMethodsTest, RuleChangesWriteJustTheNamedMembers) {
  ExpectBuilt({
      {"guardian.changeRule",
       "{\"action\":\"add\",\"kind\":\"direct\",\"pattern\":\"a.com\",\"force\":false,\"app\":\"\"}",
       Post("/v1/rules", "{\"action\":\"add\",\"kind\":\"direct\",\"pattern\":\"a.com\"}", {}, true)},
      {"guardian.changeRule",
       "{\"action\":\"add\",\"kind\":\"direct\",\"pattern\":\"a.com\",\"force\":true,\"app\":\"com.apple.Safari\"}",
       Post("/v1/rules",
            "{\"action\":\"add\",\"app\":\"com.apple.Safari\",\"force\":true,\"kind\":\"direct\",\"pattern\":\"a.com\"}",
            {}, true)},
      {"guardian.changeRule",
       "{\"action\":\"remove\",\"kind\":\"proxy\",\"pattern\":\"<b>&\",\"force\":false,\"app\":null,\"group\":\"g\"}",
       Post("/v1/rules", "{\"action\":\"remove\",\"kind\":\"proxy\",\"pattern\":\"\\u003cb\\u003e\\u0026\"}", {},
            true)},
      {"guardian.changeRuleGroup", "{\"action\":\"enable_group\",\"group\":\"streaming\",\"force\":true}",
       Post("/v1/rules", "{\"action\":\"enable_group\",\"group\":\"streaming\"}", {}, true)},
  });
}

// An action passes on only the parameters it reads: add ignores new_name, switch ignores link, and
// probe ignores name, so tokyo turns into an empty name. Probe is the one action here that is not
// flagged as changing settings.
TEST(GuardianMethodsTest, ServerActionsBuildTheServersRequestOfTheirAction) {
  // name is written even when empty, whereas an empty action, link or udp is left out, so a switch
  // is just {"name":"b"}. clear_udp appears only when true, but enabled appears for false as well,
  // because auto_switch has to tell false from not given.
  ExpectBuilt({
      {"guardian.serversAction", "{\"action\":\"add\",\"link\":\"vless://u@h:443?a=1&b=2\"}",
       Post("/v1/servers", "{\"action\":\"add\",\"name\":\"\",\"link\":\"vless://u@h:443?a=1\\u0026b=2\"}", {}, true)},
      {"guardian.serversAction", "{\"action\":\"add\",\"name\":\"tokyo\",\"link\":\"l\",\"udp\":\"u\",\"new_name\":\"x\"}",
       Post("/v1/servers", "{\"action\":\"add\",\"name\":\"tokyo\",\"link\":\"l\",\"udp\":\"u\"}", {}, true)},
      {"guardian.serversAction", "{\"action\":\"probe\",\"name\":\"tokyo\"}",
       Post("/v1/servers", "{\"action\":\"probe\",\"name\":\"\"}", seconds(60), false)},
      {"guardian.serversAction", "{\"action\":\"remove\",\"name\":\"a\"}",
       Post("/v1/servers", "{\"action\":\"remove\",\"name\":\"a\"}", {}, true)},
      {"guardian.serversAction", "{\"action\":\"rename\",\"name\":\"a\",\"new_name\":\"b\"}",
       Post("/v1/servers", "{\"action\":\"rename\",\"name\":\"a\",\"new_name\":\"b\"}", {}, true)},
      {"guardian.serversAction", "{\"action\":\"switch\",\"name\":\"b\",\"link\":\"ignored\"}",
       Post("/v1/servers", "{\"name\":\"b\"}", seconds(100), true)},
      {"guardian.serversAction", "{\"action\":\"replace\",\"name\":\"a\",\"link\":\"l\",\"clear_udp\":true}",
       Post("/v1/servers", "{\"action\":\"replace\",\"name\":\"a\",\"link\":\"l\",\"clear_udp\":true}", {}, true)},
      {"guardian.serversAction", "{\"action\":\"replace\",\"name\":\"a\",\"link\":\"l\",\"udp\":\"u\",\"clear_udp\":false}",
       Post("/v1/servers", "{\"action\":\"replace\",\"name\":\"a\",\"link\":\"l\",\"udp\":\"u\"}", {}, true)},
      {"guardian.serversAction", "{\"action\":\"auto_switch\",\"enabled\":false}",
       Post("/v1/servers", "{\"action\":\"auto_switch\",\"name\":\"\",\"enabled\":false}", {}, true)},
      {"guardian.serversAction", "{\"action\":\"auto_switch\",\"enabled\":true}",
       Post("/v1/servers", "{\"action\":\"auto_switch\",\"name\":\"\",\"enabled\":true}", {}, true)},
  });
}

// Members the builder does not read, such as code and passphrase, must not reach the body, and a
// null report counts as not given. The rename case gives its members out of order and expects the
// request's own order: action, name, device, device_name.
TEST(GuardianMethodsTest, FleetCallsCarryOnlyWhatAPanelMaySet) {
  // unknown and colour are foreign to the draft, one in the report and one in a record row, and
  // both must be gone from the expected body. There record also comes before record_seconds,
  // because the draft is written anew and the page's text is not passed through.
  const std::string report =
      "{\"note\":\"slow\",\"site\":\"a.com\",\"unknown\":[1],\"record_seconds\":30,\"record\":[{\"app\":\"Safari\","
      "\"path\":\"tunnel\",\"dests\":[\"a.com\"],\"bytes_up\":1,\"bytes_down\":2,\"colour\":\"red\"}]}";
  ExpectBuilt({
      {"guardian.fleet", "{\"action\":\"members\",\"refresh\":true}",
       Post("/v1/fleet", "{\"action\":\"members\",\"refresh\":true}", seconds(240), false)},
      {"guardian.fleet",
       "{\"action\":\"status\",\"admin\":\"x\",\"code\":\"c\",\"force\":true,\"passphrase\":\"p\",\"ssh\":\"s\","
       "\"server_id\":\"i\",\"blob\":\"YQ==\",\"report\":null}",
       Post("/v1/fleet", "{\"action\":\"status\"}", seconds(240), false)},
      {"guardian.fleet", "{\"action\":\"device_rename\",\"device_name\":\"Mac\",\"device\":\"d1\",\"name\":\"Ana\"}",
       Post("/v1/fleet", "{\"action\":\"device_rename\",\"name\":\"Ana\",\"device\":\"d1\",\"device_name\":\"Mac\"}",
            seconds(240), false)},
      {"guardian.fleet", "{\"action\":\"report_send\",\"report\":" + report + "}",
       Post("/v1/fleet",
            "{\"action\":\"report_send\",\"report\":{\"note\":\"slow\",\"site\":\"a.com\",\"record\":[{\"app\":"
            "\"Safari\",\"path\":\"tunnel\",\"dests\":[\"a.com\"],\"bytes_up\":1,\"bytes_down\":2}],"
            "\"record_seconds\":30}}",
            seconds(240), false)},
  });
}

// Parameters are read in the builder's order, so action 5 with force "no" names action. A wrong
// type is reported before a value check, so fleet join with refresh 1 names refresh and not the
// unlisted join.
TEST(GuardianMethodsTest, RefusalsNameTheFirstBadParameterThenTheFailedCheck) {
  struct Case {
    std::string method, params, refusal;
  };
  // Well formed but for its path: proxy is not one of direct, tunnel and blocked, and one such row
  // refuses the whole report.
  const std::string row = "{\"app\":\"a\",\"path\":\"proxy\"}";
  // An empty serversAction action is refused even though a switch is sent without one, and Switch
  // shows that names are matched by case. A null counts as missing for a required name. A report
  // is refused both when report_send lacks it and when another action brings it.
  for (const Case& c : std::vector<Case>{
           {"guardian.logs", "{\"lines\":0}", "lines"},
           {"guardian.logs", "{\"lines\":2001}", "lines"},
           {"guardian.logs", "{\"lines\":-5}", "lines"},
           {"guardian.logs", "{\"lines\":\"300\"}", "lines"},
           {"guardian.logs", "{\"lines\":12.5}", "lines"},
           {"guardian.apps", "{\"window\":\"short\"}", "window"},
           {"guardian.apps", "{\"window\":\"\"}", "window"},
           {"guardian.apps", "{\"window\":true}", "window"},
           {"guardian.explain", "{}", "target"},
           {"guardian.explain", "{\"target\":[\"a\"]}", "target"},
           {"guardian.changeRule", "{\"action\":\"add\",\"kind\":\"direct\",\"pattern\":\"a.com\"}", "force"},
           {"guardian.changeRule", "{\"action\":5,\"pattern\":\"a.com\",\"force\":\"no\"}", "action"},
           {"guardian.changeRule", "{\"action\":\"add\",\"kind\":\"direct\",\"pattern\":\"a\",\"force\":true,\"app\":1}",
            "app"},
           {"guardian.changeRuleGroup", "{\"action\":\"enable_group\"}", "group"},
           {"guardian.serversAction", "{\"name\":\"a\"}", "action"},
           {"guardian.serversAction", "{\"action\":5,\"name\":7}", "action"},
           {"guardian.serversAction", "{\"action\":\"delete\",\"name\":\"a\"}", "action"},
           {"guardian.serversAction", "{\"action\":\"Switch\",\"name\":\"a\"}", "action"},
           {"guardian.serversAction", "{\"action\":\"\",\"name\":\"a\"}", "action"},
           {"guardian.serversAction", "{\"action\":\"auto_switch\"}", "enabled"},
           {"guardian.serversAction", "{\"action\":\"auto_switch\",\"enabled\":\"true\"}", "enabled"},
           {"guardian.serversAction", "{\"action\":\"add\",\"name\":\"a\"}", "link"},
           {"guardian.serversAction", "{\"action\":\"add\",\"name\":1,\"link\":\"l\"}", "name"},
           {"guardian.serversAction", "{\"action\":\"remove\"}", "name"},
           {"guardian.serversAction", "{\"action\":\"switch\",\"name\":null}", "name"},
           {"guardian.serversAction", "{\"action\":\"rename\",\"name\":\"a\"}", "new_name"},
           {"guardian.serversAction", "{\"action\":\"replace\",\"link\":\"l\"}", "name"},
           {"guardian.serversAction", "{\"action\":\"replace\",\"name\":\"a\",\"link\":\"l\",\"clear_udp\":1}",
            "clear_udp"},
           {"guardian.fleet", "{}", "action"},
           {"guardian.fleet", "{\"action\":\"join\",\"code\":\"c\"}", "action"},
           {"guardian.fleet", "{\"action\":\"reports\",\"report\":{}}", "report"},
           {"guardian.fleet", "{\"action\":\"report_send\"}", "report"},
           {"guardian.fleet", "{\"action\":\"report_send\",\"report\":null}", "report"},
           {"guardian.fleet", "{\"action\":\"report_send\",\"report\":[]}", "report"},
           {"guardian.fleet", "{\"action\":\"report_send\",\"report\":{\"record\":[" + row + "]}}", "report"},
           {"guardian.fleet", "{\"action\":\"report_send\",\"report\":{\"record\":[{\"app\":\"a\"}]}}", "report"},
           {"guardian.fleet", "{\"action\":\"report_send\",\"report\":{\"record_seconds\":\"30\"}}", "report"},
           {"guardian.fleet", "{\"action\":\"join\",\"refresh\":1}", "refresh"},
           {"guardian.fleet", "{\"action\":\"reports\",\"name\":5,\"report\":[]}", "name"},
       }) {
    // The whole text is compared, prefix included, so a refusal that names another parameter fails
    // the case.
    EXPECT_EQ(Refusal(CallGuardian(c.method, c.params)), "bad_params: " + c.refusal) << c.method << " " << c.params;
  }
}

}  // namespace
}  // namespace trelm::uibridge
