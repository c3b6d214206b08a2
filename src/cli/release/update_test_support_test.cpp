/*
 * Supplies update tests with archives, manifests and a served release. makeArchive pipes a text
 * listing into an inline python3 program and returns what it prints, while manifestJSON takes
 * digest and size from the bytes it is given. The fixture holds one signing key for the whole
 * suite, created before its first test and deleted after its last. Publish signs with that key and
 * Site hands out its public half, so neither works outside the suite's lifetime.
 */
#include "cli/release/update_test_support_test.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/process.h"

namespace trelm::cli::testing {
namespace {

// Reads "<kind> <name> <base64 bytes>" lines and writes the archive to standard output.
constexpr std::string_view kArchiveScript = R"(
import base64, io, sys, tarfile, zipfile
form = sys.argv[1]
entries = [line.split(' ') for line in sys.stdin.read().splitlines()]
out = io.BytesIO()
if form == 'zip':
    with zipfile.ZipFile(out, 'w') as z:
        for kind, name, data in entries:
            info = zipfile.ZipInfo(name)
            if kind == 'dir':
                info.external_attr = 0o40755 << 16 | 0x10
            z.writestr(info, base64.b64decode(data))
else:
    with tarfile.open(fileobj=out, mode='w:gz') as t:
        for kind, name, data in entries:
            info = tarfile.TarInfo(name)
            payload = base64.b64decode(data)
            if kind == 'dir':
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(payload)
                t.addfile(info, io.BytesIO(payload))
sys.stdout.buffer.write(out.getvalue())
)";

}  // namespace

testsupport::Ed25519Signer* releaseSiteTest::signer_ = nullptr;

// The script splits each line on single spaces into exactly three fields, so a name must hold no
// space or line break; base64 keeps arbitrary bytes on one line. A directory "bin" without bytes
// becomes "dir bin " and still splits in three, the last field empty.
std::string makeArchive(const std::string& form, const std::vector<archiveEntry>& entries) {
  std::string listing;
  for (const auto& entry : entries) {
    listing += fmt::format("{} {} {}\n", entry.directory ? "dir" : "file", entry.name,
                           base::kBase64Std.Encode(entry.bytes));
  }
  auto made = base::RunProcess(base::Context::Background(),
                               {.path = "python3", .args = {"-c", std::string(kArchiveScript), form},
                                .stdin_data = listing});
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failure is
  // recorded and the caller goes on, with an empty string if python3 could not be run.
  EXPECT_TRUE(made && made->Success()) << (made ? made->error_output : made.error().message());
  return made ? made->output : "";
}

std::string manifestJSON(const std::string& version, const std::vector<std::string>& platforms,
                         const std::string& name, const std::string& data) {
  std::string assets;
  for (const auto& platform : platforms) {
    if (!assets.empty()) assets += ", ";
    // Doubled braces are fmt's escape for literal ones. The values go in without JSON escaping, so
    // a name or platform with a quote or backslash would break the manifest.
    assets += fmt::format(R"({{"platform": "{}", "name": "{}", "sha256": "{}", "size": {}}})", platform, name,
                          base::Sha256Hex(data), data.size());
  }
  return fmt::format(R"({{"version": "{}", "assets": [{}]}})", version, assets);
}

void releaseSiteTest::SetUpTestSuite() { signer_ = new testsupport::Ed25519Signer(); }

void releaseSiteTest::TearDownTestSuite() {
  delete signer_;
  signer_ = nullptr;
}

// The address comes from this test's own server_, the key from the shared signer_.
releaseSite releaseSiteTest::Site() const {
  httpClient client;
  client.user_agent = "trelm-update/v0.5.21";
  client.protocols = "http";
  client.stall = std::chrono::milliseconds(1500);
  return releaseSite{.settings = {.release_base = server_.Base(), .public_key = signer_->PublicKeyBase64(), .ca_file = ""},
                     .client = client};
}

void releaseSiteTest::Publish(const std::string& tag, const std::string& manifest) {
  server_.Serve("latest.txt", {.body = tag + "\n"});
  server_.Serve(tag + "/trelm-update.json", {.body = manifest});
  // The signature covers the same string that is served as the manifest, byte for byte.
  server_.Serve(tag + "/trelm-update.json.sig", {.body = signer_->Sign(manifest)});
}

}  // namespace trelm::cli::testing
