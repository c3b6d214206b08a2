/*
 * Asks a yes/no question and takes anything but a clear yes as no. confirmOnTTY binds
 * confirmPrompt to the standard streams, and confirmPrompt works on any streams, so it can run
 * without a terminal.
 */
#include "cli/shared/confirm_tty.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "base/strings.h"
#include "cli/shared/output.h"

namespace trelm::cli {
namespace {

// An answer is a word; a longer line is read no further, so a paste of megabytes costs
// nothing and still answers no.
constexpr std::size_t kMaxAnswerBytes = 256;

struct answerLine {
  std::string text;
  bool read_anything = false;
};

answerLine readAnswer(std::istream& in) {
  answerLine line;
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    // Set before the line break is tested, so a bare Enter counts as an answer and only an input
    // already at its end leaves this false.
    line.read_anything = true;
    if (c == '\n') break;
    // Bytes past the limit are taken from the stream but not stored, so the next reader starts on
    // a new line.
    if (line.text.size() < kMaxAnswerBytes) line.text.push_back(static_cast<char>(c));
  }
  return line;
}

}  // namespace

bool confirmationAccepted(std::string_view answer) {
  const std::string word = base::ToLower(base::TrimSpace(answer));
  return word == "y" || word == "yes";
}

base::Result<bool> confirmPrompt(std::istream& in, bool interactive, std::ostream& out,
                                 std::string_view question) {
  if (!interactive) {
    out << question << "\n" << std::flush;
    return base::Fail(errCannotAsk);
  }
  out << question << " [y/N] " << std::flush;
  const answerLine line = readAnswer(in);
  if (!line.read_anything) {
    out << "\n" << std::flush;
    return false;
  }
  return confirmationAccepted(line.text);
}

base::Result<bool> confirmOnTTY(std::string_view question) {
  return confirmPrompt(std::cin, fdIsTerminal(stdin), std::cout, question);
}

}  // namespace trelm::cli
