/*
 * Performs one HTTP/1.1 GET, or only a TLS handshake, over a connection the caller has already
 * opened. HttpGet picks a Stream, plain or TLS, writes the request through it and lets a
 * ReplyReader pull the reply back, the header block first and then the body up to max_body.
 * OpenSSL never touches the connection itself: it works on two memory buffers, and TlsStream
 * carries bytes between those and the connection. Order matters, because the handshake must
 * succeed before a TLS stream is read or written, and the header must be taken before the body.
 * Both entry points bound their blocking calls by putting the context's deadline on the connection
 * and closing it when the context ends.
 */
#include "leakserve/https_get.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/ip_addr.h"
#include "base/quote.h"
#include "base/strings.h"

namespace trelm::leakserve::detail {
namespace {

// Limits both the header block and a chunk's size line. It is checked only after the search for
// the terminator has failed, and one fill adds at most 4096 bytes, so the buffer can reach 65536 +
// 4096 = 69632 bytes before the reply is refused.
constexpr std::size_t kMaxHeaderBytes = 64 << 10;

// Lets a unique_ptr release the context, so each early return in Handshake cleans up by itself.
struct SslContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
// Freeing the session also frees the two memory buffers handed to it, which is why TlsStream has
// no cleanup of its own for in_ and out_.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A byte stream: the connection itself, or TLS over it through memory buffers.
class Stream {
 public:
  // HttpGet destroys either kind of stream through a unique_ptr<Stream>, so the destructor has to
  // be virtual for the TLS session to be freed.
  virtual ~Stream() = default;
  // Zero bytes means the end of the stream, not "try again"; ReplyReader::Fill relies on that to
  // stop.
  virtual base::Result<std::size_t> Read(std::span<std::byte> buffer) = 0;
  // Reports only success or failure. No count comes back, so a caller cannot resume a partial
  // write.
  virtual base::Status Write(std::string_view data) = 0;
};

class PlainStream final : public Stream {
 public:
  // Keeps a reference, so the connection must outlive the stream.
  explicit PlainStream(hostnet::Conn& conn) : conn_(conn) {}
  base::Result<std::size_t> Read(std::span<std::byte> buffer) override { return conn_.Read(buffer); }
  base::Status Write(std::string_view data) override {
    auto wrote = conn_.Write(std::as_bytes(std::span(data.data(), data.size())));
    if (!wrote) return base::Fail(wrote.error());
    return base::Ok();
  }

 private:
  hostnet::Conn& conn_;
};

// Turns the oldest entry of OpenSSL's per-thread error queue into a message and empties the rest,
// so that a later failure does not report a leftover from this one. An empty queue gives the plain
// "failed" text.
base::Error TlsError(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Errorf("tls: {} failed", step);
  std::array<char, 256> text{};
  // This variant cuts the text to the buffer's size and ends it with a null, so 256 bytes are
  // enough for any code.
  ERR_error_string_n(code, text.data(), text.size());
  return base::Errorf("tls: {}: {}", step, text.data());
}

// TLS driven by hand: OpenSSL reads what Feed put into in_ and leaves its output in out_ for Flush
// to send. All network traffic therefore goes through conn_, including its deadline and its
// closing. Handshake comes first, since ssl_, in_ and out_ are null until then.
class TlsStream final : public Stream {
 public:
  explicit TlsStream(hostnet::Conn& conn) : conn_(conn) {}

  // Runs the client handshake in rounds: let OpenSSL advance, send what it produced, then read
  // more from the server if it asks for it. The host decides which name the certificate must
  // carry. Success means that the chain and the name were both accepted.
  base::Status Handshake(const std::string& host) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return base::Fail(TlsError("context"));
    SSL_CTX_set_default_verify_paths(ctx_.get());
    // A client context does not verify the server by default. With this mode a certificate that
    // does not verify ends the handshake instead of merely being recorded.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return base::Fail(TlsError("session"));
    // in_ holds encrypted bytes from the server, out_ those meant for it. An empty memory buffer
    // of this kind asks for a retry instead of reporting end of file, so running dry shows up
    // below as SSL_ERROR_WANT_READ.
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);  // the session owns both now
    SSL_set_connect_state(ssl_.get());
    // An address literal is matched against the certificate's IP entries and sends no server name,
    // because SNI carries host names only. A host name needs both calls: one tells the server
    // which certificate to present, the other makes OpenSSL check that the certificate covers the
    // name.
    if (base::ParseAddr(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
      SSL_set1_host(ssl_.get(), host.c_str());
    }
    for (;;) {
      const int rc = SSL_do_handshake(ssl_.get());
      // Flush before looking at rc. The first message to the server is still sitting in out_ when
      // OpenSSL asks for input, so reading first would wait for an answer to something never sent.
      // The closing message of a finished handshake, or an alert after a failed one, also leaves
      // this way.
      if (auto flushed = Flush(); !flushed) return flushed;
      if (rc == 1) return base::Ok();
      // Wanting input is the one result that continues the loop. Output cannot block here, because
      // a memory buffer grows as needed.
      if (SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ) {
        // Ask for the verification result first: it names the actual reason, such as an expired
        // certificate, where the error queue would only say that verification failed.
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
          ERR_clear_error();
          return base::Fail(base::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
        }
        return base::Fail(TlsError("handshake"));
      }
      // Zero bytes means the server closed in mid-handshake. Without this check the loop would
      // keep asking a finished connection for more.
      if (auto fed = Feed(); !fed) return base::Fail(fed.error());
      else if (*fed == 0) return base::Fail(base::Error("tls: handshake: EOF"));
    }
  }

  // Returns decrypted bytes as soon as there are some, so the result may be shorter than the
  // buffer. Zero stands for the end, whether the server announced it with close_notify or simply
  // closed the connection.
  base::Result<std::size_t> Read(std::span<std::byte> buffer) override {
    for (;;) {
      const int rc = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (rc > 0) return static_cast<std::size_t>(rc);
      const int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (err != SSL_ERROR_WANT_READ) return base::Fail(TlsError("read"));
      // Reading can itself produce output, for example the reply to a key update. It has to go out
      // before Feed blocks, or both sides could wait for each other.
      if (auto flushed = Flush(); !flushed) return base::Fail(flushed.error());
      auto fed = Feed();
      if (!fed) return base::Fail(fed.error());
      if (*fed == 0) return std::size_t{0};  // a server that closes without close_notify
    }
  }

  base::Status Write(std::string_view data) override {
    // This only encrypts into out_; nothing reaches the connection until Flush. The memory buffer
    // takes the whole request at once, so there is no retry loop.
    if (SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) <= 0) return base::Fail(TlsError("write"));
    return Flush();
  }

 private:
  // Drains out_ to the connection in pieces of up to 16 KiB: 40000 pending bytes leave as 16384,
  // 16384 and 7232. An empty buffer makes BIO_read return a negative number, which ends the loop
  // and counts as success.
  base::Status Flush() {
    std::array<char, 16 * 1024> chunk;
    for (int n; (n = BIO_read(out_, chunk.data(), static_cast<int>(chunk.size()))) > 0;) {
      auto wrote = conn_.Write(std::as_bytes(std::span(chunk.data(), static_cast<std::size_t>(n))));
      if (!wrote) return base::Fail(wrote.error());
    }
    return base::Ok();
  }
  // Moves one read's worth of encrypted bytes into in_ and returns its size. On zero nothing is
  // stored, and the caller decides what the end means: an error during the handshake, a normal end
  // while reading.
  base::Result<std::size_t> Feed() {
    std::array<std::byte, 16 * 1024> chunk;
    auto got = conn_.Read(chunk);
    if (!got) return got;
    if (*got > 0) BIO_write(in_, chunk.data(), static_cast<int>(*got));
    return got;
  }

  hostnet::Conn& conn_;
  std::unique_ptr<SSL_CTX, SslContextFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Borrowed pointers: both buffers belong to ssl_ after SSL_set_bio and must not be freed here.
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// Buffered reading of the reply: its header block, then body bytes.
class ReplyReader {
 public:
  explicit ReplyReader(Stream& stream) : stream_(stream) {}

  // Returns the header block without its closing blank line; what arrived behind it stays buffered
  // as the start of the body. From "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" it returns the first two
  // lines and leaves "hi".
  base::Result<std::string> Header() {
    for (;;) {
      if (const std::size_t end = buffered_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buffered_.substr(0, end);
        // The extra 4 drops the "\r\n\r\n" itself, so that the body starts at the front of the
        // buffer.
        buffered_.erase(0, end + 4);
        return head;
      }
      if (buffered_.size() > kMaxHeaderBytes) return base::Fail(base::Error("the reply's header is too long"));
      auto more = Fill();
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail(base::Error("unexpected EOF"));
    }
  }
  // Up to `n` bytes; fewer only at the end of the stream.
  base::Result<std::string> Take(std::size_t n) {
    // Reads only while the buffer is short, so bytes that came along with the header are used
    // first. A read error fails the call, while the end of the stream just yields what there is.
    while (buffered_.size() < n) {
      auto more = Fill();
      if (!more) return base::Fail(more.error());
      if (!*more) break;
    }
    // The buffer can hold more than was asked for, because a fill takes whatever has arrived; the
    // surplus stays for the next call.
    std::string out = buffered_.substr(0, std::min(n, buffered_.size()));
    buffered_.erase(0, out.size());
    return out;
  }
  // One line without its CRLF, used for chunk size lines. Unlike Take, it treats the end of the
  // stream as an error, because a line without its end is unusable.
  base::Result<std::string> Line() {
    for (;;) {
      if (const std::size_t end = buffered_.find("\r\n"); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 2);
        return line;
      }
      if (buffered_.size() > kMaxHeaderBytes) return base::Fail(base::Error("a chunk header is too long"));
      auto more = Fill();
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail(base::Error("unexpected EOF"));
    }
  }

 private:
  // Appends one read to the buffer. False means the end of the stream; an error is passed on
  // separately, so callers can tell a finished reply from a broken one.
  base::Result<bool> Fill() {
    std::array<std::byte, 4096> chunk;
    auto got = stream_.Read(chunk);
    if (!got) return base::Fail(got.error());
    buffered_.append(reinterpret_cast<const char*>(chunk.data()), *got);
    return *got > 0;
  }

  // A reference, so the stream must outlive the reader; HttpGet declares the stream first for that
  // reason.
  Stream& stream_;
  std::string buffered_;
};

// The status line's code: "HTTP/1.1 405 Method Not Allowed" gives 405.
base::Result<int> StatusCode(std::string_view head) {
  // When the head has no CRLF, find gives npos and substr takes the whole head, so a reply that is
  // only a status line works too.
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto fields = base::Fields(line);
  int code = 0;
  // The reason phrase is optional: "HTTP/1.1 200" has the two fields needed and passes. The length
  // test runs before from_chars reads exactly three characters.
  if (fields.size() < 2 || !fields[0].starts_with("HTTP/") || fields[1].size() != 3 ||
      std::from_chars(fields[1].data(), fields[1].data() + 3, code).ec != std::errc()) {
    return base::Fail(base::Errorf("malformed HTTP response {}", base::Quote(base::CutForMessage(line))));
  }
  return code;
}

std::string StatusText(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // Cuts after the first space, so the code stays part of the text. A line without a space gives
  // an empty string.
  const std::size_t space = line.find(' ');
  return std::string(space == std::string_view::npos ? "" : base::TrimSpace(line.substr(space + 1)));
}

bool Chunked(std::string_view head) {
  // The status line goes through the loop as well; without a colon it is skipped, and with one it
  // fails the name comparison.
  for (std::string_view line : base::Split(head, "\r\n")) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Header names compare without regard to case, and the value may list several codings: "gzip,
    // Chunked" counts as chunked.
    if (base::EqualFold(base::TrimSpace(line.substr(0, colon)), "Transfer-Encoding") &&
        base::ToLower(line.substr(colon + 1)).find("chunked") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A read failure keeps what was read.
std::string ChunkedBody(ReplyReader& reader, std::size_t max_body) {
  std::string body;
  // Stops as soon as the limit is reached, so a long reply is not read to its end. Each break
  // below also returns what has been collected so far.
  while (body.size() < max_body) {
    auto size_line = reader.Line();
    if (!size_line) break;
    std::size_t size = 0;
    const std::string_view digits = base::TrimSpace(size_line->substr(0, size_line->find(';')));
    if (std::from_chars(digits.data(), digits.data() + digits.size(), size, 16).ec != std::errc() || size == 0) break;
    // Asks for no more than the limit still allows. With max_body 10 and 4 bytes collected, a
    // chunk of 8 is read as min(8, 6) = 6 bytes.
    auto chunk = reader.Take(std::min(size, max_body - body.size()));
    if (!chunk) break;
    body += *chunk;
    // A piece shorter than its chunk means the limit or the end of the stream was reached, so
    // there is no next chunk to look for. After a full chunk the two bytes are its trailing CRLF,
    // which must go before the next size line can be read.
    if (chunk->size() < size || !reader.Take(2)) break;
  }
  return body;
}

}  // namespace

base::Status TlsHandshake(const base::Context& ctx, hostnet::Conn& conn, const std::string& host) {
  if (auto deadline = ctx.Deadline()) (void)conn.SetDeadline(*deadline);
  auto close_on_end = ctx.OnDone([&conn] { (void)conn.Close(); });
  // A local stream: returning frees the session without sending close_notify, while the connection
  // object stays with the caller.
  TlsStream tls(conn);
  return tls.Handshake(host);
}

// Fails if the request cannot be sent or no usable header comes back. Once the status is known,
// trouble with the body no longer fails the call, because the status alone is already an answer.
base::Result<HttpAnswer> HttpGet(const base::Context& ctx, hostnet::Conn& conn, const base::URL& url,
                                 std::size_t max_body) {
  if (auto deadline = ctx.Deadline()) (void)conn.SetDeadline(*deadline);
  // The probe's limit cuts a read or a handshake short wherever it blocks.
  auto close_on_end = ctx.OnDone([&conn] { (void)conn.Close(); });
  std::unique_ptr<Stream> stream;
  // Only the exact scheme "https" gets TLS; anything else is sent in plain text.
  if (url.scheme == "https") {
    // Kept under its own type until the handshake is done, since Handshake is not part of Stream.
    auto tls = std::make_unique<TlsStream>(conn);
    if (auto shaken = tls->Handshake(url.Hostname()); !shaken) return base::Fail(shaken.error());
    stream = std::move(tls);
  } else {
    stream = std::make_unique<PlainStream>(conn);
  }
  // Content-Length is not consulted further down, so an unchunked body ends at the limit or when
  // the server closes. "Connection: close" asks for that closing; a server that kept the
  // connection open would leave Take waiting until the deadline.
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: trelm-leakcheck\r\nAccept: */*\r\nConnection: close\r\n\r\n",
      url.RequestURI(), url.host);
  if (auto sent = stream->Write(request); !sent) return base::Fail(sent.error());
  ReplyReader reader(*stream);
  auto head = reader.Header();
  if (!head) return base::Fail(head.error());
  auto status = StatusCode(*head);
  if (!status) return base::Fail(status.error());
  HttpAnswer answer{.status = *status, .status_text = StatusText(*head), .body = {}};
  if (Chunked(*head)) {
    answer.body = ChunkedBody(reader, max_body);
  } else if (auto body = reader.Take(max_body)) {
    // Reached only when Take succeeded. If a read fails, an unchunked body stays empty, whereas
    // ChunkedBody keeps the part it has.
    answer.body = std::move(*body);
  }
  return answer;
}

}  // namespace trelm::leakserve::detail
