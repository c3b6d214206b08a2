// Raw DEFLATE (RFC 1951, no zlib or gzip framing) and gzip (RFC 1952). Bytes are
// std::string. Decompression always takes an output limit, so a small input that
// would inflate without bound is refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::base {

// Compression levels: 0 stores, 1 fastest ... 9 best; -1 the default (6); -2
// Huffman coding only.
inline constexpr int kNoCompression = 0;
inline constexpr int kBestSpeed = 1;
inline constexpr int kBestCompression = 9;
inline constexpr int kDefaultCompression = -1;
inline constexpr int kHuffmanOnly = -2;

// Decompressed output longer than the caller's limit.
inline const Sentinel ErrOutputTooLarge{"decompressed data exceeds the size limit"};
// The input does not start with a gzip header.
inline const Sentinel ErrNotGzip{"gzip: invalid header"};

// Fails only for a level outside -2..9 ("flate: invalid compression level 10: want
// value in range [-2, 9]").
Result<std::string> DeflateRaw(std::string_view data, int level = kDefaultCompression);

// Inflates one raw DEFLATE stream; bytes after its final block are ignored. More
// than `max_output` bytes of output fail with ErrOutputTooLarge (exactly
// `max_output` passes); corrupt data with "flate: corrupt input before offset N";
// a stream cut short with "unexpected EOF".
Result<std::string> InflateRaw(std::string_view data, size_t max_output);

Result<std::string> GzipCompress(std::string_view data, int level = kDefaultCompression);

// Decompresses one or more concatenated gzip members. Input that does not begin
// with a gzip header fails with ErrNotGzip; a bad trailer with "gzip: invalid
// checksum"; the output limit as for InflateRaw.
Result<std::string> GzipDecompress(std::string_view data, size_t max_output);

}  // namespace trelm::base
