// The page's files as the build embeds them (assets_data.cpp is generated
// by embed_assets.cmake); read through FindAsset only.
#pragma once

#include <cstddef>

namespace bm::webui {

struct EmbeddedFile {
  const char* path;  // URL path, e.g. "/assets/app.js"
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace bm::webui
