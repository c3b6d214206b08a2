/*
 * Checks the order in which refusals win by comparing the whole JSON of each offer, so the reason
 * code, its English text and the omission of empty fields are tested together. Two further calls
 * check the translation of an offer with and without a reason.
 */
#include "leakserve/deep_offer.h"

#include <gtest/gtest.h>

namespace trelm::leakserve {
namespace {

using leakcheck::TunnelOwner;

TEST(DeepOffer, FirstReasonWins) {
  const base::Error untrusted("/Users/me/bin/trelm is writable by others");
  struct Case {
    std::string os;
    TunnelOwner owner;
    std::optional<base::Error> trust;
    std::string json;
  };
  // The linux row also has an untrusted binary, and so does the row without a VPN, so they pass
  // only if the earlier check answers first.
  const std::vector<Case> cases{
      {"linux", TunnelOwner::OwnerOther, untrusted,
       "{\"available\":false,\"reason\":\"unsupported_os\",\"why\":\"The deep test is only on macOS for now.\"}"},
      {"darwin", TunnelOwner::OwnerNone, untrusted,
       "{\"available\":false,\"reason\":\"no_vpn\",\"why\":\"The deep test checks whether your VPN leaks when it "
       "drops. No VPN is on right now, so there is nothing to test.\"}"},
      {"darwin", TunnelOwner::OwnerUnknown, std::nullopt,
       "{\"available\":false,\"reason\":\"unknown_route\",\"why\":\"trelm could not tell whether a VPN is carrying "
       "your traffic, so the deep test is off.\"}"},
      {"darwin", TunnelOwner::OwnerTRELM, untrusted,
       "{\"available\":false,\"reason\":\"untrusted_binary\",\"why\":\"The deep test needs trelm installed in a "
       "system location (for example by the installer); this copy could be changed by other programs.\"}"},
      {"darwin", TunnelOwner::OwnerTRELM, std::nullopt, "{\"available\":true}"},
      {"darwin", TunnelOwner::OwnerOther, std::nullopt, "{\"available\":true}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeepOfferJSON(OfferDeep(c.os, c.owner, c.trust)), c.json) << c.os << static_cast<int>(c.owner);
  }
  // The offer is built with English text; Localized looks the text up again from the reason code.
  EXPECT_EQ(OfferDeep("linux", TunnelOwner::OwnerOther, std::nullopt).Localized("zh-Hans").Why,
            "深度检测目前只在 macOS 上。");
  EXPECT_EQ(OfferDeep("darwin", TunnelOwner::OwnerOther, std::nullopt).Localized("zh-Hans").Why, "");
}

}  // namespace
}  // namespace trelm::leakserve
