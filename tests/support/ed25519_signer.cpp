/*
 * Drives the openssl and python3 commands through files in one temporary folder, which carry keys,
 * messages and signatures between steps. Both constructors leave the private key in key.pem and
 * then load the raw public key from it, so signing and verifying work the same whichever was used.
 * A tool that cannot start, or a file that cannot be read or written, aborts the test process
 * instead of returning an error.
 */
#include "support/ed25519_signer.h"

#include <cstdio>
#include <cstdlib>


#include "base/context.h"
#include "base/encoding.h"
#include "base/process.h"

namespace testsupport {
namespace {

namespace base = trelm::base;

// Raw public key bytes sit at the end of the fixed 12-byte DER header of an Ed25519 key.
constexpr std::size_t kDerPublicKeySize = 44;

// Aborts only when the program cannot be started. A non-zero exit comes back in the result, so the
// caller decides: MustSucceed treats it as fatal, while IndependentlyVerifies turns status 1 into
// false.
base::ProcessResult MustRun(std::string program, std::vector<std::string> args) {
  base::ProcessSpec spec{.path = std::move(program), .args = std::move(args)};
  auto result = base::RunProcess(base::Context::Background(), std::move(spec));
  if (!result) {
    std::fprintf(stderr, "cannot start signing tool: %s\n", result.error().message().c_str());
    std::abort();
  }
  return *result;
}

void MustSucceed(const base::ProcessResult& result, const char* what) {
  if (result.Success()) return;
  std::fprintf(stderr, "%s failed: %s\n", what, result.error_output.c_str());
  std::abort();
}

std::string MustRead(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
    std::abort();
  }
  return *bytes;
}

void MustWrite(const std::string& path, std::string_view bytes) {
  if (auto written = base::WriteFileAtomic(path, bytes); !written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    std::abort();
  }
}

}  // namespace

Ed25519Signer::Ed25519Signer() {
  MustSucceed(MustRun("openssl", {"genpkey", "-algorithm", "ed25519", "-out", Path("key.pem")}),
              "openssl genpkey");
  LoadPublicKey();
}

Ed25519Signer::Ed25519Signer(const std::string& key_file) {
  // The key is copied into the folder because LoadPublicKey and Sign read only key.pem there.
  MustWrite(Path("key.pem"), MustRead(key_file));
  LoadPublicKey();
}

void Ed25519Signer::LoadPublicKey() {
  MustSucceed(MustRun("openssl", {"pkey", "-in", Path("key.pem"), "-pubout", "-outform", "DER",
                                  "-out", Path("public.der")}),
              "openssl pkey");
  const std::string der = MustRead(Path("public.der"));
  // With 44 bytes the cut below starts at 44 - 32 = 12, just past the header. Another size would
  // mean another layout, so it stops here.
  if (der.size() != kDerPublicKeySize) {
    std::fprintf(stderr, "unexpected public key of %zu bytes\n", der.size());
    std::abort();
  }
  public_key_ = der.substr(der.size() - 32);
}

std::string Ed25519Signer::Sign(std::string_view message) const {
  // The file names are fixed, so each call overwrites the previous message and signature; calls on
  // one object must not overlap.
  MustWrite(Path("message"), message);
  MustSucceed(MustRun("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", Path("key.pem"), "-in",
                                  Path("message"), "-out", Path("signature")}),
              "openssl pkeyutl -sign");
  return MustRead(Path("signature"));
}

std::string Ed25519Signer::PublicKeyBase64() const {
  return base::kBase64Std.Encode(public_key_);
}

bool Ed25519Signer::IndependentlyVerifies(std::string_view message,
                                          std::string_view signature) const {
  MustWrite(Path("checked-message"), message);
  MustWrite(Path("checked-signature"), signature);
  MustWrite(Path("checked-key"), public_key_);
  constexpr const char* kVerifier = R"(
import sys
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
key, message, signature = (open(p, "rb").read() for p in sys.argv[1:4])
try:
    Ed25519PublicKey.from_public_bytes(key).verify(signature, message)
except (InvalidSignature, ValueError):
    sys.exit(1)
)";
  // With -c, python sets sys.argv[0] to "-c", so argv[1:4] is these three paths, which must stay
  // in the order key, message, signature.
  const auto result = MustRun("python3", {"-c", kVerifier, Path("checked-key"),
                                          Path("checked-message"), Path("checked-signature")});
  if (!result.Success() && result.exit_code != 1) {
    std::fprintf(stderr, "python3 verifier failed: %s\n", result.error_output.c_str());
    std::abort();
  }
  return result.Success();
}

std::string Ed25519Signer::Path(std::string_view name) const {
  return dir_.path() + "/" + std::string(name);
}

}  // namespace testsupport
