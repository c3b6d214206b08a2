/*
 * Compresses and inflates whole strings in memory through zlib. The raw and gzip calls share one
 * compressor and one inflater and differ in the window bits they pass. The inflater works chunk by
 * chunk and checks the caller's limit before each append, so the output string stays within it.
 * For gzip it also reports how many input bytes a member took, which lets the caller step to the
 * next one.
 */
#include "base/compress.h"

#include <zlib.h>

#include <fmt/format.h>

namespace trelm::base {
namespace {

// Window bits selecting the framing: negative for raw DEFLATE, +16 for gzip.
constexpr int kRawWindow = -MAX_WBITS;
constexpr int kGzipWindow = MAX_WBITS + 16;
constexpr size_t kChunk = 64 * 1024;

Status CheckLevel(int level) {
  if (level < kHuffmanOnly || level > kBestCompression) {
    return Fail(Error(fmt::format("flate: invalid compression level {}: want value in range [-2, 9]", level)));
  }
  return Ok();
}

Result<std::string> Compress(std::string_view data, int level, int window_bits) {
  if (auto st = CheckLevel(level); !st) return Fail(st.error());
  z_stream stream{};
  // Huffman-only is a zlib strategy, not a level: -2 becomes the default level with that strategy,
  // while 9 stays 9 with the default strategy.
  int strategy = level == kHuffmanOnly ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  int zlevel = level == kHuffmanOnly ? Z_DEFAULT_COMPRESSION : level;
  if (deflateInit2(&stream, zlevel, Z_DEFLATED, window_bits, 8, strategy) != Z_OK) {
    return Fail(Error("flate: cannot start the compressor"));
  }
  // deflateBound gives a size that one deflate call with Z_FINISH fits into, so no loop is needed;
  // the string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  size_t written = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return Fail(Error("flate: compression did not finish"));
  out.resize(written);
  return out;
}

struct InflateOutcome {
  size_t consumed = 0;  // input bytes of the stream, trailer included
};

// Inflates one stream from `data` and appends its output to `out`, refusing to let
// `out` grow beyond `max_output`.
Result<InflateOutcome> InflateOne(std::string_view data, int window_bits, size_t max_output,
                                  std::string& out) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return Fail(Error("flate: cannot start the decompressor"));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string chunk(kChunk, '\0');
  Result<InflateOutcome> result = InflateOutcome{};
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&stream, Z_NO_FLUSH);
    size_t produced = chunk.size() - stream.avail_out;
    // out may already hold earlier members, so the limit covers their total. With a limit of
    // 262144, four full chunks of 65536 pass and one more byte fails. As this comes before the
    // look at rc, too much output is reported ahead of corrupt input.
    if (out.size() + produced > max_output) {
      result = Fail(Error(ErrOutputTooLarge));
      break;
    }
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      result->consumed = stream.total_in;
      break;
    }
    if (rc == Z_DATA_ERROR) {
      bool gzip = window_bits == kGzipWindow;
      std::string_view why = stream.msg ? stream.msg : "";
      // zlib gives these messages for the CRC and the length in the gzip trailer, after the
      // compressed data itself has decoded.
      if (gzip && (why == "incorrect data check" || why == "incorrect length check")) {
        result = Fail(Error("gzip: invalid checksum"));
      } else {
        result = Fail(Error(fmt::format("flate: corrupt input before offset {}", stream.total_in)));
      }
      break;
    }
    // zlib made no progress and has no input left, so the stream was cut short. Empty input ends
    // here too.
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) {
      result = Fail(Error("unexpected EOF"));
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      result = Fail(Error(fmt::format("flate: decompression failed ({})", rc)));
      break;
    }
  }
  inflateEnd(&stream);
  return result;
}

// Wants the two magic bytes and method 8, DEFLATE. The casts matter where char is signed: 0x8b
// would compare as negative and not match.
bool StartsWithGzipHeader(std::string_view data) {
  return data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8;
}

}  // namespace

Result<std::string> DeflateRaw(std::string_view data, int level) { return Compress(data, level, kRawWindow); }

Result<std::string> InflateRaw(std::string_view data, size_t max_output) {
  std::string out;
  auto outcome = InflateOne(data, kRawWindow, max_output, out);
  if (!outcome) return Fail(outcome.error());
  return out;
}

Result<std::string> GzipCompress(std::string_view data, int level) { return Compress(data, level, kGzipWindow); }

Result<std::string> GzipDecompress(std::string_view data, size_t max_output) {
  if (!StartsWithGzipHeader(data)) {
    if (data.empty()) return Fail(Error("EOF"));
    return Fail(ErrNotGzip);
  }
  std::string out;
  // Members follow one another until the input ends.
  while (!data.empty()) {
    // Checked for each member, so stray bytes after a complete one are an error here, unlike in
    // InflateRaw.
    if (!StartsWithGzipHeader(data)) return Fail(ErrNotGzip);
    auto outcome = InflateOne(data, kGzipWindow, max_output, out);
    if (!outcome) return Fail(outcome.error());
    data.remove_prefix(outcome->consumed);
  }
  return out;
}

}  // namespace trelm::base
