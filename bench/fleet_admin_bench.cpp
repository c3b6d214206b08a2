// A large fleet on this machine: 1,000 members with 5 device slots each, on 3 servers. Prints
// the time to build and seal every manifest, the size of the relay requests that carry them
// to one server, the time to load and save "admin.json", and the time of server_add with every
// credential it hands back. The relay takes at most 256 items a request, so the manifests of
// 1,000 members travel in four requests to each server.
//
//   build/bench/trelm-fleet-admin-bench [--members N] [--reps N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "coreapi/blob_via_types.h"
#include "fleet/keys.h"
#include "fleet/seal.h"
#include "guardian/fleet/admin_state.h"
#include "guardian/fleet/fleet_issuer.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/manifests.h"

namespace {

namespace base = trelm::base;
namespace guardian = trelm::guardian;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each server a deployment of its own, with its own REALITY key.
std::string Reality(const std::string& host) {
  // The key name comes from the first label of the host, so "tokyo.example" gets "Key-tokyo", and
  // the links differ in host and key only.
  return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host + ":443?security=reality&pbk=Key-" +
         host.substr(0, host.find('.')) + "&sid=6ba8&sni=www.example.com";
}

// Builds the state once, in memory, for all repetitions. Every member and every slot is marked
// ready on all three servers, and of a member's slots one is issued and four are spare: 1000
// members hold 5000 slots. The names match the servers main writes into the config.
guardian::adminState LargeFleet(int members) {
  guardian::adminState state = guardian::newAdminState("Ops");
  for (const char* name : {"tokyo", "osaka", "seoul"}) {
    state.servers.push_back({.id = guardian::randomHex(8), .name = name, .ssh = "root@" + std::string(name)});
  }
  std::vector<std::string> all;
  for (const auto& s : state.servers) all.push_back(s.id);
  for (int i = 0; i < members; ++i) {
    // Names carry the index because they have to be unique: main looks the manifests up by member
    // name.
    guardian::adminMember member = guardian::newAdminMember("member-" + std::to_string(i));
    member.ready = all;
    for (int j = 0; j < 5; ++j) {
      member.slots.push_back({.id = guardian::randomHex(8), .cred = guardian::newMemberCredential(), .ready = all,
                              .state = j == 0 ? "issued" : "spare"});
    }
    state.members.push_back(std::move(member));
  }
  return state;
}

// Picks one of the measured values without averaging: five values give the third in order, and
// four also give the third, the upper of the middle two. values must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int members = 1000;
  int reps = 5;
  // Reads the arguments in pairs; an unknown flag is passed over together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--members") members = std::atoi(argv[i + 1]);
    if (flag == "--reps") reps = std::atoi(argv[i + 1]);
  }
  base::TempDir dir;
  const std::string config_path = dir.Join("config.yaml");
  const std::string config_text = "servers:\n    - name: tokyo\n      link: " + Reality("tokyo.example") +
                                  "\n    - name: osaka\n      link: " + Reality("osaka.example") +
                                  "\n    - name: seoul\n      link: " + Reality("seoul.example") +
                                  "\ncurrent: tokyo\nrules:\n    - direct: [intra.example]\n";
  if (!base::WriteFileAtomic(config_path, config_text, {.mode = 0600})) return 1;
  const auto config = guardian::readFleetConfig(config_path).value();
  const guardian::adminState state = LargeFleet(members);
  const std::string admin_path = guardian::adminStatePath(config_path);

  std::vector<double> build_ms, io_ms, add_ms;
  std::size_t relay_bytes = 0;
  std::size_t largest_request = 0;
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t creds = 0;
  for (int r = 0; r < reps; ++r) {
    auto start = Clock::now();
    auto manifests = guardian::buildManifestsAt(config, 1, 1, state).value();
    std::vector<guardian::fleetSealedBlob> sealed;
    // Each manifest is sealed with its own member's key, so there are as many blobs as members.
    // sealed keeps the order of state.members, and the batches below index into it.
    for (const auto& member : state.members) {
      auto blob = trelm::fleet::Seal(state.sign_priv, manifests.at(member.name), member.key).value();
      sealed.push_back({.member = member.name, .id = trelm::fleet::BlobID(member.key), .blob = std::move(blob)});
    }
    // Stops before the relay requests are encoded, so their cost is not in this figure.
    build_ms.push_back(Millis(Clock::now() - start));
    // The relay requests to one server, encoded as the Core receives them.
    relay_bytes = 0;
    // Reset in each repetition, like the total: the sizes printed at the end are those of the last
    // one, not a sum over all.
    largest_request = 0;
    batches = guardian::detail::relayBatches(sealed);
    // Each pair is a half-open range of positions in sealed: first is included and last is not.
    for (const auto& [first, last] : batches) {
      trelm::coreapi::BlobViaRequest relay{.link = Reality("osaka.example"), .method = "PUT"};
      for (std::size_t i = first; i < last; ++i) relay.items.push_back({.id = sealed[i].id, .body = sealed[i].blob});
      const std::size_t bytes = trelm::coreapi::EncodeBlobViaRequest(relay).size();
      relay_bytes += bytes;
      largest_request = std::max(largest_request, bytes);
    }

    start = Clock::now();
    // Writes the same state back each time, so server_add below, which gets only the path, starts
    // every repetition from the same admin.json. The timed span holds one save and one load.
    if (!guardian::saveAdminState(admin_path, state)) return 1;
    auto loaded = guardian::loadAdminState(admin_path);
    if (!loaded || !loaded->exists) return 1;
    io_ms.push_back(Millis(Clock::now() - start));

    start = Clock::now();
    base::ManualClock clock;
    // seoul is already in the config and in the saved state, so this times the action for a server
    // both of them list. It needs the admin.json saved above.
    auto reply = guardian::fleetServerAdd({.config_path = config_path, .admin_path = admin_path, .clock = &clock},
                                          {.Action = "server_add", .Name = "seoul", .SSH = "root@seoul"});
    // Taken before the reply is checked and parsed, so decoding the credentials is not counted.
    add_ms.push_back(Millis(Clock::now() - start));
    if (reply.status != 200) return 1;
    creds = trelm::guardianapi::ParseFleetResponse(reply.body).value().Creds.size();
  }
  std::printf("members %d, slots %d, servers 3\n", members, members * 5);
  std::printf("buildManifestsAt and sealing: median %.1f ms\n", Median(build_ms));
  // The MiB figures divide by 1 << 20, so 2097152 bytes print as 2.00.
  std::printf("relay to one server: %zu manifests in %zu requests of at most 256 items, %zu bytes in all "
              "(%.2f MiB of the 8 MiB budget); the largest request %zu bytes (%.2f MiB of the Core's 4 MiB)\n",
              static_cast<std::size_t>(members), batches.size(), relay_bytes,
              static_cast<double>(relay_bytes) / (1 << 20), largest_request,
              static_cast<double>(largest_request) / (1 << 20));
  // The size is read after the loop, so it is that of the file as the last repetition left it; a
  // failed read prints 0.
  std::printf("admin.json save and load: median %.1f ms (%zu bytes)\n", Median(io_ms),
              base::ReadFile(admin_path).value_or("").size());
  std::printf("server_add with its credentials: median %.1f ms (%zu credentials)\n", Median(add_ms),
              creds);
  return 0;
}
