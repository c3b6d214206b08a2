#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sniff/sniff.h"

namespace trelm::sniff {
namespace {

// The first flight of a real TLS client (OpenSSL) asking for `server_name`.
std::string OpenSSLClientHello(const char* server_name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, server_name);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants to read the reply: the hello is all it wrote
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

std::string U8(size_t v) { return std::string(1, static_cast<char>(v)); }
std::string U16(size_t v) { return U8(v >> 8 & 0xff) + U8(v & 0xff); }
std::string U24(size_t v) { return U8(v >> 16 & 0xff) + U16(v & 0xffff); }

std::string Extension(uint16_t type, const std::string& data) { return U16(type) + U16(data.size()) + data; }

std::string ServerNameEntry(uint8_t type, const std::string& name) { return U8(type) + U16(name.size()) + name; }

std::string ServerName(const std::string& entries) { return Extension(0, U16(entries.size()) + entries); }

std::string HostNameExtension(const std::string& name) { return ServerName(ServerNameEntry(0, name)); }

// A ClientHello put together field by field; every length is the true one.
struct Hello {
  std::string session_id = std::string(32, '\x11');
  std::string cipher_suites = U16(0x1301) + U16(0x1302) + U16(0xc02f);
  std::string compression_methods = U8(0);
  std::string extensions = Extension(0x000b, U8(1) + U8(0)) + HostNameExtension("Hand.Example.") +
                           Extension(0x002b, U8(2) + U16(0x0304));

  std::string Body() const {
    return U16(0x0303) + std::string(32, '\x5a') + U8(session_id.size()) + session_id + U16(cipher_suites.size()) +
           cipher_suites + U8(compression_methods.size()) + compression_methods + U16(extensions.size()) +
           extensions;
  }
  std::string Bytes() const {
    std::string handshake = U8(1) + U24(Body().size()) + Body();
    return U8(22) + U16(0x0301) + U16(handshake.size()) + handshake;
  }
};

// Offsets of the length fields inside Hello::Bytes().
constexpr size_t kRecordLength = 3;
constexpr size_t kHandshakeLength = 6;
constexpr size_t kBody = 9;
constexpr size_t kSessionIDLength = kBody + 34;

void Put16(std::string& b, size_t at, size_t v) { b.replace(at, 2, U16(v)); }

TEST(SniffTLSClientHelloSNI, RealClientHelloFromOpenSSL) {
  std::string hello = OpenSSLClientHello("Www.Example.ORG");
  ASSERT_GT(hello.size(), 100u);
  EXPECT_EQ(SniffTLSClientHelloSNI(hello), "www.example.org");
  EXPECT_EQ(SniffDomain(hello), "www.example.org");
  // Bytes after the record (the client's next record) do not matter.
  EXPECT_EQ(SniffTLSClientHelloSNI(hello + std::string(40, '\x17')), "www.example.org");
}

TEST(SniffTLSClientHelloSNI, EveryCutOfTheRecordGivesNoName) {
  for (const std::string& hello : {OpenSSLClientHello("cut.example"), Hello{}.Bytes()}) {
    for (size_t size = 0; size < hello.size(); ++size) {
      SCOPED_TRACE(size);
      // An exact-size copy, so a read past the cut reads past the allocation.
      std::vector<char> cut(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_EQ(SniffTLSClientHelloSNI(std::string_view(cut.data(), cut.size())), "");
    }
  }
}

TEST(SniffTLSClientHelloSNI, HandBuiltHello) {
  EXPECT_EQ(SniffTLSClientHelloSNI(Hello{}.Bytes()), "hand.example.");

  struct Case {
    const char* name;
    std::string extensions;
    std::string want;
  };
  const Case cases[] = {
      {"server_name first", HostNameExtension("first.example"), "first.example"},
      {"only other extensions", Extension(0x000b, U8(1) + U8(0)) + Extension(0x002b, U8(2) + U16(0x0304)), ""},
      {"no extensions at all", "", ""},
      {"first server_name decides even when it has no host_name",
       ServerName(ServerNameEntry(1, "other")) + HostNameExtension("later.example"), ""},
      {"empty server_name data", Extension(0, "") + HostNameExtension("later.example"), ""},
      {"other extension running past the block hides the name",
       U16(0x000b) + U16(200) + HostNameExtension("x.example"), ""},
      {"server_name running past the block", U16(0) + U16(60) + U16(6) + ServerNameEntry(0, "abc"), ""},
      {"fewer than 4 bytes left after an extension", Extension(0x000b, "") + "\x00\x00\x00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hello hello;
    hello.extensions = c.extensions;
    EXPECT_EQ(SniffTLSClientHelloSNI(hello.Bytes()), c.want);
  }
}

TEST(SniffTLSClientHelloSNI, HeaderChecks) {
  const std::string good = Hello{}.Bytes();
  struct Case {
    const char* name;
    size_t at;
    char value;
  };
  const Case cases[] = {
      {"not a handshake record", 0, 23},
      {"not a ClientHello", 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    bytes[c.at] = c.value;
    EXPECT_EQ(SniffTLSClientHelloSNI(bytes), "");
  }

  // The handshake spread over two records: the first record holds only part of it.
  std::string split = good.substr(0, 60);
  Put16(split, kRecordLength, 60 - 5);
  split += U8(22) + U16(0x0301) + U16(good.size() - 60) + good.substr(60);
  EXPECT_EQ(SniffTLSClientHelloSNI(split), "");
}

TEST(SniffTLSClientHelloSNI, MinimumLengths) {
  // The smallest hello the checks let through: version, random and four empty
  // length-prefixed fields, 40 bytes of body in a 44-byte record.
  Hello empty;
  empty.session_id = "";
  empty.cipher_suites = "";
  empty.compression_methods = "";
  empty.extensions = "";
  std::string bytes = empty.Bytes();
  ASSERT_EQ(bytes.size(), 5u + 44u);
  EXPECT_EQ(SniffTLSClientHelloSNI(bytes), "");  // checks pass, no name

  // A handshake length below 35 leaves no room for the session ID length, whatever
  // bytes follow.
  Hello named;
  std::string short_handshake = named.Bytes();
  short_handshake.replace(kHandshakeLength, 3, U24(34));
  EXPECT_EQ(SniffTLSClientHelloSNI(short_handshake), "");
}

// Each length field set to point one byte past the end of what holds it.
TEST(SniffTLSClientHelloSNI, LengthPastTheEnd) {
  const Hello hello;
  const std::string good = hello.Bytes();
  const size_t body_size = hello.Body().size();
  const size_t suites_at = kSessionIDLength + 1 + hello.session_id.size();
  const size_t methods_at = suites_at + 2 + hello.cipher_suites.size();
  const size_t extensions_at = methods_at + 1 + hello.compression_methods.size();
  const size_t body_end = kBody + body_size;

  struct Case {
    const char* name;
    size_t at;
    size_t width;
    size_t value;
  };
  const Case cases[] = {
      {"record length", kRecordLength, 2, good.size() - 5 + 1},
      {"handshake length", kHandshakeLength, 3, body_size + 1},
      // Room needed after each: session ID + 2, suites + 1, methods + 2, extensions.
      {"session ID length", kSessionIDLength, 1, body_end - (kSessionIDLength + 1) - 2 + 1},
      {"cipher suites length", suites_at, 2, body_end - (suites_at + 2) - 1 + 1},
      {"compression methods length", methods_at, 1, body_end - (methods_at + 1) - 2 + 1},
      {"extensions length", extensions_at, 2, body_end - (extensions_at + 2) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.value, size_t{1} << (8 * c.width));
    std::string bytes = good;
    bytes.replace(c.at, c.width, c.width == 1 ? U8(c.value) : c.width == 2 ? U16(c.value) : U24(c.value));
    EXPECT_EQ(SniffTLSClientHelloSNI(bytes), "");
  }

  // A handshake length that ends inside the extensions: the extensions length then
  // points past the body even though the bytes are there.
  std::string inner = good;
  inner.replace(kHandshakeLength, 3, U24(body_size - 1));
  EXPECT_EQ(SniffTLSClientHelloSNI(inner), "");
}

TEST(ParseServerNameExtension, Entries) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"host_name lower-cased, dot kept", U16(14) + ServerNameEntry(0, "MiXeD.Name."), "mixed.name."},
      {"later host_name after another type",
       U16(6 + 6) + ServerNameEntry(1, "abc") + ServerNameEntry(0, "def"), "def"},
      {"only other types", U16(12) + ServerNameEntry(1, "abc") + ServerNameEntry(2, "def"), ""},
      {"empty host_name", U16(3) + ServerNameEntry(0, ""), ""},
      {"bytes after the list are ignored", U16(6) + ServerNameEntry(0, "abc") + "junk", "abc"},
      {"fewer than 2 bytes", "\x00", ""},
      {"empty", "", ""},
      {"list length past the data", U16(7) + ServerNameEntry(0, "abc"), ""},
      {"name length past the list", U16(5) + ServerNameEntry(0, "abc"), ""},
      {"two bytes of list left start no entry", U16(2) + std::string("\x00\x00", 2), ""},
      {"entry cut after its type", U16(1) + U8(0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseServerNameExtension(c.data), c.want);
  }
}

}  // namespace
}  // namespace trelm::sniff
