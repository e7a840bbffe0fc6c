// scnd's page as the server finds it: each file of scnd/web embedded byte for
// byte under its Content-Type, and no path outside those files found.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "web/assets.h"

namespace {

// A file that cannot be opened comes back as an empty string, not as an error, so the caller has
// to test for that. Binary mode keeps line endings as stored.
std::string SourceFile(const std::string &name) {
  std::ifstream in(std::string(SCN_SOURCE_DIR) + "/scnd/web/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebAssets, EveryFileIsEmbeddedAsItIsInTheSourceTree) {
  const struct {
    const char *name, *type;
  } files[] = {{"index.html", "text/html; charset=utf-8"},
               {"app.js", "text/javascript; charset=utf-8"},
               {"style.css", "text/css; charset=utf-8"}};
  // The loop looks up only the names listed here; the count is what catches an additional embedded
  // file.
  EXPECT_EQ(WebAssets().size(), std::size(files));
  for (const auto &file : files) {
    const WebAsset *asset = FindWebAsset(std::string("/web/") + file.name);
    ASSERT_NE(asset, nullptr) << file.name;
    // Compares pointers: the bare name must lead to the very same entry as the /web/ path.
    EXPECT_EQ(FindWebAsset(file.name), asset) << file.name;
    EXPECT_EQ(asset->path, file.name);
    EXPECT_EQ(asset->type, file.type);
    const std::string source = SourceFile(file.name);
    // Without this, an unreadable source would equal an empty embedded body and pass.
    ASSERT_FALSE(source.empty()) << file.name;
    EXPECT_TRUE(asset->body == source) << file.name << " differs from the embedded copy";
  }
}

TEST(WebAssets, TheRootIsThePageAndNothingElseIsFound) {
  for (const char *path : {"/", "/index.html", "/web/index.html", "index.html"}) {
    const WebAsset *asset = FindWebAsset(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->path, "index.html") << path;
  }
  // "/app.js" misses although "/index.html" is found: only the page answers directly under the
  // root.
  for (const char *path :
       {"", "/web/", "/web", "/app.js", "web/app.js", "/web/app.js?v=1", "/web/../CMakeLists.txt",
        "/web/./app.js", "/web//app.js", "/web/assets.h", "/web/embed.cmake", "/web/APP.JS",
        "/web/app.js/", "/eSCL/ScannerStatus"})
    EXPECT_EQ(FindWebAsset(path), nullptr) << path;
}

}  // namespace
