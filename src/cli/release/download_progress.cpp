/*
 * Counts the bytes of a transfer and turns the count into lines for the caller's callback. Read
 * and Finish decide when a line is due; both go through send, which resets the marks the next
 * decision is measured from.
 */
#include "cli/release/download_progress.h"

#include <iostream>

#include <fmt/format.h>

#include "stats/status_text.h"

namespace trelm::cli {

std::string formatDownloadProgress(std::int64_t done, std::int64_t total) {
  if (total <= 0) return fmt::format("⏳ downloaded {}", stats::HumanBytes(done));
  return fmt::format("⏳ downloaded {} of {} ({:.0f}%)", stats::HumanBytes(done), stats::HumanBytes(total),
                     static_cast<double>(done) * 100 / static_cast<double>(total));
}

void printDownloadProgress(std::string_view line) { std::cerr << line << "\n" << std::flush; }

progressReader::progressReader(std::int64_t total, progressEmit emit, const base::Clock& clock)
    : total_(total), emit_(std::move(emit)), clock_(clock), last_(clock.SteadyNow()) {}

void progressReader::Read(std::int64_t n) {
  done_ += n;
  // Both distances run from the last line, so a line at 1.5 MiB puts the next byte mark at 2.5
  // MiB. Time is looked at only when bytes arrive.
  if (done_ - last_sent_ >= kProgressBytes || clock_.SteadyNow() - last_ >= kProgressInterval) send();
}

void progressReader::Finish() {
  if (finished_) return;
  // An empty transfer still gets its line: sent_any_ tells "nothing sent yet" from a line that
  // showed 0 bytes.
  finished_ = true;
  // A line for the last chunk already shows the final total; the same line again says nothing.
  if (sent_any_ && last_sent_ == done_) return;
  send();
}

void progressReader::send() {
  sent_any_ = true;
  last_sent_ = done_;
  last_ = clock_.SteadyNow();
  if (emit_) emit_(formatDownloadProgress(done_, total_));
}

}  // namespace trelm::cli
