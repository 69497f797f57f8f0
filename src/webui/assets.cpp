/*
 * Looks assets up by exact URL path in a hash table filled once from the embedded array, with
 * content types chosen by path suffix.
 */
#include "webui/assets.h"

#include <string>
#include <unordered_map>

#include "webui/embedded.h"

namespace bm::webui {
namespace {

std::string_view ContentType(std::string_view path) {
  const auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

using Table = std::unordered_map<std::string_view, Asset>;

Table MakeTable() {
  Table table;
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    const EmbeddedFile& f = kEmbeddedFiles[i];
    const std::string_view path(f.path);
    table.emplace(path,
                  Asset{ContentType(path), std::string_view(reinterpret_cast<const char*>(f.data), f.size)});
  }
  // The copied Asset holds only views, so both paths share one body; at() throws if "/index.html"
  // was not embedded.
  table.emplace("/", table.at("/index.html"));
  return table;
}

}  // namespace

const Asset* FindAsset(std::string_view path) {
  // Built on the first call and never changed afterwards, so returned pointers stay valid.
  static const Table table = MakeTable();
  const auto it = table.find(path);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace bm::webui
