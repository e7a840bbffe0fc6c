#include "assets.h"

#include <algorithm>

// The generated table (embed.cmake): every file of the page, sorted by name.
extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

std::span<const WebAsset> WebAssets() { return {kWebAssets, kWebAssetCount}; }

const WebAsset *FindWebAsset(std::string_view path) {
  constexpr std::string_view kFolder = "/web/";
  std::string_view name;
  if (path == "/" || path == "/index.html")
    name = "index.html";
  else if (path.starts_with(kFolder))
    name = path.substr(kFolder.size());
  else
    name = path;
  // The table holds plain file names only, so a name with a slash (and so
  // with "..") finds nothing.
  const auto assets = WebAssets();
  const auto found =
      std::lower_bound(assets.begin(), assets.end(), name,
                       [](const WebAsset &a, std::string_view n) { return a.path < n; });
  return found != assets.end() && found->path == name ? &*found : nullptr;
}
