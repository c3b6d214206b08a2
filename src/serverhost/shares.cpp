/*
 * Holds the rules for share names, ports and unit names, and turns shares into the text and JSON
 * shown for users. cleanShareName bounds what a name may contain, and nextShareListen picks a port
 * that neither the configs read nor the machine use. For display, userViewFromShare reduces a
 * share to a userView; the list, show and report functions work on that view, so links and
 * passwords do not reach their output. inviteText is the exception and prints the links it is
 * given.
 */
#include "serverhost/shares.h"

#include <fmt/format.h>

#include <set>

#include "base/strings.h"
#include "serverhost/links.h"

namespace trelm::serverhost {
namespace {

bool shareNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

void collectPort(std::set<std::string>& taken, std::string_view listen) {
  if (std::string port = listenPort(listen); !port.empty()) taken.insert(std::move(port));
}

base::json::Value userViewValue(const userView& user) {
  base::json::Object obj;
  obj.Add("name", user.name);
  obj.Add("type", user.type);
  // Reality shares can lack a listen address; the key is then left out rather than written empty.
  obj.AddOmitEmpty("listen", user.listen);
  obj.Add("status", user.status);
  obj.Add("plan", user.plan);
  return obj;
}

}  // namespace

base::Result<std::string> cleanShareName(std::string_view name) {
  // Trimming comes first, so blanks around the name neither count towards the limit nor fail the
  // character check: " bob " passes as bob, while "b ob" is refused.
  name = base::TrimSpace(name);
  if (name.empty()) return base::Fail(base::Error("the share name must not be empty"));
  if (name.size() > kMaxShareNameBytes) return base::Fail(base::Error("the share name is too long"));
  for (char c : name) {
    if (!shareNameChar(c)) {
      return base::Fail(base::Error("a share name may only contain letters, digits, - and _"));
    }
  }
  return std::string(name);
}

base::Result<std::string> nextShareListen(std::string_view dir, std::string_view main_path,
                                          const listeningProbe& listening) {
  std::set<std::string> taken;
  // A main config that cannot be read adds no port, whereas unreadable shares end the search with
  // their error.
  if (auto main = readServerConfig(main_path)) collectPort(taken, main->Listen);
  auto shares = readShares(dir);
  if (!shares) return base::Fail(shares.error());
  for (const shareInfo& share : *shares) collectPort(taken, share.Config.Listen);
  // With 10000 in a share file and 10001 in use on the machine, the answer is ":10002". The port
  // is picked, not reserved: another call returns it again until a config or a listener holds it.
  for (int port = kFirstSharePort; port <= kLastSharePort; ++port) {
    if (taken.contains(std::to_string(port)) || listening(port)) continue;
    return ":" + std::to_string(port);
  }
  return base::Fail(base::Error("no share port is available (10000-10999)"));
}

std::string inviteText(std::string_view name, std::string_view main, std::string_view udp) {
  std::string out = name.empty() ? "trelm invite\n" : fmt::format("trelm invite: {}\n", name);
  out +=
      "\n"
      "For the user:\n"
      "  1. Install trelm\n"
      "  2. Open the trelm menu-bar app and paste the trelm:// link below\n"
      "  3. Click Start Protection\n"
      "\n"
      "trelm:// link:\n";
  out += fmt::format("  {}\n", main);
  if (!udp.empty()) out += fmt::format("  UDP: {}\n", udp);
  out += "\nFrom a terminal instead:\n";
  out += fmt::format("  {}\n", setupCommand(main, udp));
  out += "  trelm up\n";
  return out;
}

std::string shareServiceName(std::string_view name) {
  return fmt::format("trelm-share-{}.service", name);
}

userView userViewFromShare(const shareInfo& share, const serviceStateQuery& state) {
  userView view{.name = share.Name,
                .type = share.Config.Type.empty() ? std::string("brook") : share.Config.Type,
                .listen = share.Config.Listen};
  // Tests the type after the default is applied, so a share without one is also looked up by its
  // unit.
  view.status = view.type == "brook" ? state(shareServiceName(share.Name)) : std::string("active");
  return view;
}

std::string userListText(const std::vector<userView>& users) {
  if (users.empty()) return "No users.\n";
  std::string out = "NAME\tTYPE\tSTATUS\tPLAN\n";
  for (const userView& u : users) {
    out += fmt::format("{}\t{}\t{}\t{}\n", u.name, u.type, u.status, u.plan);
  }
  return out;
}

base::json::Value usersReport(const std::vector<userView>& users) {
  base::json::Array list;
  list.reserve(users.size());
  for (const userView& u : users) list.push_back(userViewValue(u));
  base::json::Object report;
  report.Add("ok", true);
  // A fixed value that holds because userViewValue writes just name, type, listen, status and
  // plan; a field with a link or password added there would make it untrue.
  report.Add("secrets_redacted", true);
  report.Add("users", std::move(list));
  return report;
}

std::string userShowText(const userView& user) {
  std::string out = fmt::format("trelm user: {}\n  Type    {}\n  Status  {}\n  Plan    {}\n",
                                user.name, user.type, user.status, user.plan);
  if (!user.listen.empty()) out += fmt::format("  Listen  {}\n", user.listen);
  out += fmt::format("  Invite  sudo trelm user invite {}\n", user.name);
  return out;
}

base::json::Value userReport(const userView& user) {
  base::json::Object report;
  report.Add("ok", true);
  report.Add("secrets_redacted", true);
  report.Add("user", userViewValue(user));
  return report;
}

}  // namespace trelm::serverhost
