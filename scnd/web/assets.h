// The files of scnd's page (index.html, app.js, style.css), compiled into the
// server: it serves them at / and under /web/, reading no file at run time.
#pragma once

#include <span>
#include <string_view>

struct WebAsset {
  std::string_view path;  // the file's name in scnd/web: "index.html", "app.js"
  std::string_view type;  // its Content-Type: "text/html; charset=utf-8", ...
  std::string_view body;  // its bytes
};

// The asset a request path names: "/" and "/index.html" the page itself,
// "/web/NAME" (or NAME alone) the file NAME. nullptr for any other path (a
// folder, a name with "..", a query left on): only the embedded files are
// ever served.
const WebAsset *FindWebAsset(std::string_view path);

// Every embedded asset, in the order of their names.
std::span<const WebAsset> WebAssets();
