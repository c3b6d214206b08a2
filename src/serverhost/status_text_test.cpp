/*
 * Pins the status summary for each kind of protocol and the notes that explain the chosen host.
 * Every expected text is compared in full, and addresses are passed in as literals, so no name is
 * resolved.
 */
#include "serverhost/status_text.h"

#include <gtest/gtest.h>

namespace trelm::serverhost {
namespace {

TEST(ServerStatusSummary, ByProtocol) {
  // Port 0 is shown as 443, and the UDP link adds the hysteria2 part to the first line. With no
  // shares the last line is left out.
  EXPECT_EQ(serverStatusSummary(0, {.Type = "reality", .SNI = "www.example.com", .Port = 0,
                                    .Link = "l", .UDPLink = "u"}),
            "Protocol: reality + hysteria2 (UDP fast lane, split by kind)\nPort: 443  borrowed "
            "SNI: www.example.com");
  EXPECT_EQ(serverStatusSummary(2, {.Type = "hysteria2", .SNI = "a.example", .Port = 8443, .Link = "l"}),
            "Protocol: hysteria2\nPort: 8443  borrowed SNI: a.example\nUsers/shares: 2");
  // An unknown type falls back to the brook form, which shows the listen address in place of port
  // and SNI.
  EXPECT_EQ(serverStatusSummary(1, {.Type = "wireguard", .Listen = ":9999", .Password = "p"}),
            "Protocol: brook  listen: :9999\nUsers/shares: 1");
}

TEST(ChooseServerHost, ItsThreeNotesByteForByte) {
  const auto points = chooseServerHost("vps.example.com", "203.0.113.7", {"203.0.113.7"});
  EXPECT_EQ(points.host, "vps.example.com");
  EXPECT_EQ(points.note,
            "The links use the domain vps.example.com (it points to this server): if this "
            "server's IP ever changes or gets blocked, update that DNS record and every device "
            "follows on its own.");

  // Neither resolved address is the detected one, so the IP wins and the note lists both addresses
  // in their given order.
  const auto elsewhere =
      chooseServerHost("vps.example.com", "203.0.113.7", {"198.51.100.1", "198.51.100.2"});
  EXPECT_EQ(elsewhere.host, "203.0.113.7");
  EXPECT_EQ(elsewhere.note,
            "vps.example.com points to 198.51.100.1, 198.51.100.2, not to this server "
            "(203.0.113.7), so the links use the IP 203.0.113.7.");

  const std::string detected_note =
      "Using the detected public IP: 203.0.113.7 (if that is wrong, pass --host).\n"
      "Tip: if this IP gets blocked, every device needs a new link. With a domain pointing here "
      "(trelm server up --host <domain>),\n"
      "changing the DNS record is enough and every device follows on its own.";
  for (const auto& [preferred, addresses] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"", {}}, {"198.51.100.9", {}}, {"unresolved.example", {}}}) {
    const auto chosen = chooseServerHost(preferred, "203.0.113.7", addresses);
    EXPECT_EQ(chosen.host, "203.0.113.7") << preferred;
    EXPECT_EQ(chosen.note, detected_note) << preferred;
  }
  // With nothing detected, the domain is not used either, although it has an address.
  const auto nothing = chooseServerHost("vps.example.com", "", {"203.0.113.7"});
  EXPECT_EQ(nothing.host, "");
  EXPECT_EQ(nothing.note, "");
}

}  // namespace
}  // namespace trelm::serverhost
