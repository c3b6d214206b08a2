/*
 * Brings path texts to one spelling and compares them as text. The base, folder, join and
 * containment functions all run their input through cleanPath first, so doubled or trailing
 * slashes make no difference to them. Since no link is resolved, ".." cancels the name before it,
 * even where that name is a symbolic link.
 */
#include "install/install_paths.h"

#include <vector>

namespace trelm::install {

std::string cleanPath(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." never cancels an earlier "..", so "a/../../b" becomes "../b"; at the root it is
      // dropped, so "/../b" becomes "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // Nothing is left for "" or "a/..", and both become ".".
  return out.empty() ? "." : out;
}

std::string pathBase(std::string_view path) {
  const std::string clean = cleanPath(path);
  if (clean == "/") return clean;
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string pathDir(std::string_view path) {
  const std::string clean = cleanPath(path);
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string pathJoin(std::string_view dir, std::string_view name) {
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

bool pathContains(std::string_view parent, std::string_view child) {
  const std::string p = cleanPath(parent);
  const std::string c = cleanPath(child);
  if (p.starts_with('/') != c.starts_with('/')) return false;
  if (p == c) return true;
  if (p == "/") return true;
  // Children of "." carry no "./" prefix once clean, so the prefix test below would miss them.
  if (p == ".") return c != ".." && !c.starts_with("../");
  // The added slash keeps "/a" from containing "/ab".
  return c.starts_with(p + "/");
}

bool pathsOverlap(std::string_view a, std::string_view b) { return pathContains(a, b) || pathContains(b, a); }

}  // namespace trelm::install
