// Slash-separated path helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bm::process {

// The shortest equivalent path: repeated slashes collapsed, "." elements
// removed, ".." elements resolved against the element before them (at the
// root they vanish), no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view path);

// Replaces the first occurrence of marker in path: the text before it, the
// replacement and the text after it are joined as path elements (empty ones
// skipped) and the result cleaned. A path without the marker, or an empty
// marker, is returned unchanged (not cleaned).
//   ReplacePathPart("{RUNDIR}/a/sock", "{RUNDIR}", "/var/run/x")  "/var/run/x/a/sock"
std::string ReplacePathPart(std::string_view path, std::string_view marker, std::string_view replacement);

// ReplacePathPart on every element, in order.
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths, std::string_view marker,
                                              std::string_view replacement);

}  // namespace bm::process
