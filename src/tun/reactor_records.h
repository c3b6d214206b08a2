// Package-internal: the loop's reactor keeps a record for every descriptor it watches, and
// once the descriptor closes it keeps the record for the next one, as long as the loop
// lives. Made one at a time as connections open, each record sits between the short-lived
// objects of its connection's setup, and after a burst of connections ends the memory they
// freed lies in pieces smaller than a page, which the allocator cannot hand back. Made
// ahead in runs, the records lie side by side and the space between two runs frees whole
// pages. Loop thread only.
#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace trelm::tun {

// Records made at once: at most this many minus one stay unused.
inline constexpr std::size_t kReactorRecordRun = 64;

// Makes runs of records until `io`'s reactor holds one for each of `descriptors` watched
// at once; a run cut short (no descriptor left to make it with) is completed on a later call.
void CoverReactorRecords(boost::asio::io_context& io, std::size_t descriptors);

}  // namespace trelm::tun
