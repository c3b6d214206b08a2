// `trelm reports` and `trelm reports show <name>`: the problem reports the Guardian kept on
// this Mac, with their delivery state, and one of them as stored. Both only read the folder.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/shared/parser.h"
#include "report/store.h"

namespace trelm::cli {

base::Status listReports(std::ostream& out, const report::Store& store);
base::Status showReport(std::ostream& out, const report::Store& store, const std::vector<std::string>& args);

base::Status reportsListAction(Invocation& inv);
base::Status reportsShowAction(Invocation& inv);

}  // namespace trelm::cli
