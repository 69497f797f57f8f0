/*
 * Normalizes slash-separated paths by their text alone, without consulting the file system.
 * CleanPath keeps a stack of elements that ".." pops, and ReplacePathPart joins its pieces loosely
 * and leaves the tidying to CleanPath.
 */
#include "process/paths.h"

namespace bm::process {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t dotdot = 0;  // leading ".." elements that cannot be resolved
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Kept ".." elements sit at the bottom of the stack and must not be popped. "a/../.." pushes
      // "a", pops it, then keeps the second "..", giving "..".
      if (out.size() > dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdot;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string ReplacePathPart(std::string_view path, std::string_view marker, std::string_view replacement) {
  if (marker.empty()) return std::string(path);
  const std::size_t at = path.find(marker);
  if (at == std::string_view::npos) return std::string(path);
  std::string joined;
  for (std::string_view elem : {path.substr(0, at), replacement, path.substr(at + marker.size())}) {
    if (elem.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += elem;
  }
  // CleanPath would turn an empty string into ".", so an empty join is returned as it is.
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths, std::string_view marker,
                                              std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(ReplacePathPart(p, marker, replacement));
  return out;
}

}  // namespace bm::process
