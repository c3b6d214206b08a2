/*
 * Maps a Tristate to text in one switch, whose default also catches values cast from outside the
 * enum; the JSON form just quotes that text.
 */
#include "tristate/tristate.h"

namespace trelm::tristate {

Tristate FromBool(bool value) { return value ? Tristate::True : Tristate::False; }

std::string_view String(Tristate value) {
  switch (value) {
    case Tristate::True:
      return "true";
    case Tristate::False:
      return "false";
    default:
      return "unknown";
  }
}

std::string MarshalJSON(Tristate value) { return "\"" + std::string(String(value)) + "\""; }

}  // namespace trelm::tristate
