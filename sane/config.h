// The backend's configuration, scn.conf in SANE's configuration folder: one
// scanner library a line (a bare name such as SP_USB, or a path), "bench FILE"
// naming a bench file or a recording, "#" starting a comment. Without a
// library line the backend uses all three.
#pragma once

#include <string>
#include <vector>

namespace scn::sane {

struct Config {
  std::vector<std::string> libraries;
  std::string bench;                  // empty: none named
  int benchLine = 0;                  // the line that named it
  std::vector<std::string> problems;  // lines that were not understood, with their numbers
};

// Reads the text of scn.conf; a relative bench path is taken from folder.
Config ParseConfig(const std::string &text, const std::string &folder);

// The folders SANE's configuration is looked for in: SANE_CONFIG_DIR's
// folders (a trailing ':' adds the defaults), or the defaults: ".", the
// sane.d folder of the prefix the backend is installed under, /etc/sane.d.
std::vector<std::string> ConfigFolders(const char *saneConfigDir, const std::string &prefixFolder);

// The name a library goes by in device names: SP_SCSI for SP_SCSI,
// /opt/x/libSP_SCSI.so.2 or ./libSP_SCSI.so.
std::string LibraryName(const std::string &entry);

}  // namespace scn::sane
