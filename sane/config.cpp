/*
 * Turns the text of scn.conf into the libraries and bench path that LoadLibraries acts on, and
 * works out the folders searched for that file and the prefix of device names. Nothing here reads
 * the disk or the environment; callers pass in the text, the folder and SANE_CONFIG_DIR's value. A
 * line that cannot be used goes into problems and parsing carries on.
 */
#include "config.h"

#include <cctype>
#include <sstream>

namespace scn::sane {

namespace {

std::string Trim(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

Config ParseConfig(const std::string &text, const std::string &folder) {
  Config config;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = Trim(line);
    if (line.empty()) continue;
    // The word must end after five characters, so an entry such as benchX still counts as a
    // library.
    if (line.rfind("bench", 0) == 0 &&
        (line.size() == 5 || std::isspace(static_cast<unsigned char>(line[5])))) {
      std::string file = Trim(line.substr(5));
      if (file.empty()) {
        config.problems.push_back("line " + std::to_string(number) + ": bench names no file");
        continue;
      }
      if (file[0] != '/' && !folder.empty()) file = folder + "/" + file;
      // A later bench line replaces an earlier one, path and number together.
      config.bench = file;
      config.benchLine = number;
      continue;
    }
    if (line.find_first_of(" \t") != std::string::npos) {
      config.problems.push_back("line " + std::to_string(number) + ": \"" + line +
                                "\" is neither a library nor bench FILE");
      continue;
    }
    config.libraries.push_back(line);
  }
  // Also reached when every library line was rejected.
  if (config.libraries.empty()) config.libraries = {"SP_SCSI", "SP_QZUSB", "SP_USB"};
  return config;
}

std::vector<std::string> ConfigFolders(const char *saneConfigDir, const std::string &prefixFolder) {
  std::vector<std::string> defaults = {"."};
  if (!prefixFolder.empty()) defaults.push_back(prefixFolder);
  if (prefixFolder != "/etc/sane.d") defaults.push_back("/etc/sane.d");
  if (saneConfigDir == nullptr || saneConfigDir[0] == '\0') return defaults;
  std::vector<std::string> folders;
  const std::string list = saneConfigDir;
  size_t start = 0;
  while (true) {
    const size_t colon = list.find(':', start);
    // Without a further colon the length is huge, and substr stops at the end of the list.
    const std::string folder = list.substr(start, colon - start);
    if (!folder.empty()) folders.push_back(folder);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // "/a:" gives /a and then the defaults, "/a" gives /a alone; empty entries are skipped.
  if (list.back() == ':') folders.insert(folders.end(), defaults.begin(), defaults.end());
  return folders;
}

std::string LibraryName(const std::string &entry) {
  // Without a slash, npos + 1 wraps to 0 and keeps the whole entry.
  std::string name = entry.substr(entry.find_last_of('/') + 1);
  if (name.find('/') == std::string::npos && entry.find('/') == std::string::npos &&
      name.find(".so") == std::string::npos)
    return name;
  if (name.rfind("lib", 0) == 0) name.erase(0, 3);
  const size_t so = name.find(".so");
  if (so != std::string::npos) name.erase(so);
  return name;
}

}  // namespace scn::sane
