/*
 * Shrinks a diagnostic in place: first the note, then the number of rows, then the destinations in
 * each row, and last whole rows from the end until the encoded form fits. Dropped rows and
 * destinations are counted; a shortened note is not.
 */
#include "fleet/cap.h"

#include "base/utf8.h"

namespace trelm::fleet {
namespace {

// The first `limit` code points of a UTF-8 text; a byte that starts no valid sequence
// counts as one.
std::string FirstRunes(const std::string& text, std::size_t limit) {
  // A code point takes at least one byte, so a text this short cannot exceed the limit.
  if (text.size() <= limit) return text;
  std::size_t pos = 0;
  for (std::size_t runes = 0; runes < limit && pos < text.size(); ++runes) {
    const auto rune = base::DecodeRune(std::string_view(text).substr(pos));
    pos += rune ? rune->width : 1;
  }
  return text.substr(0, pos);
}

bool FitsReportBlob(const Diagnostic& diagnostic) {
  auto json = EncodeDiagnostic(diagnostic);
  // A failed encoding counts as fitting, which keeps the caller's loop from dropping rows over it.
  return !json || json->size() <= MaxReportBlob;
}

}  // namespace

void CapDiagnostic(Diagnostic& d) {
  d.note = FirstRunes(d.note, MaxNoteRunes);
  if (d.record.size() > MaxRecordRows) {
    d.truncated += static_cast<std::int64_t>(d.record.size() - MaxRecordRows);
    d.record.resize(MaxRecordRows);
  }
  for (auto& row : d.record) {
    if (row.dests.size() <= MaxDestsPerApp) continue;
    row.dests_more += static_cast<std::int64_t>(row.dests.size() - MaxDestsPerApp);
    row.dests.resize(MaxDestsPerApp);
  }
  while (!d.record.empty() && !FitsReportBlob(d)) {
    d.record.pop_back();
    d.truncated += 1;
  }
}

}  // namespace trelm::fleet
