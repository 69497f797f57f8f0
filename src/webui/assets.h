// The collector's web page: its HTML, script, style sheet and the charting
// library, built into the program (no file is read at run time).
//
// FindAsset answers "/" and "/index.html" with the page and "/assets/<file>"
// with the page's files; any other path (queries included: pass the path
// alone) gets nullptr. The bodies are static and live for the whole program.
//
// The page fetches only the collector's /api endpoints, with relative URLs,
// and runs under kContentSecurityPolicy, which the server sends with every
// asset it answers: the page has no inline script or style and the charting
// library needs no eval.
#pragma once

#include <string_view>

namespace bm::webui {

struct Asset {
  std::string_view content_type;
  std::string_view body;
};

const Asset* FindAsset(std::string_view path);

inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace bm::webui
