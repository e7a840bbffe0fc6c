// Names as scn takes them: every name on its command line and in its
// messages is UTF-8. On Windows the command line arrives as the system's
// wide text and every file is opened by its wide name, so that a name outside
// the system's narrow code page (a folder "Scans Ünï 測試") arrives and opens
// whole; elsewhere names go to the system as they are.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace scn::tools {

#if defined(_WIN32)
// The arguments of wmain as UTF-8.
std::vector<std::string> Utf8Arguments(int argc, wchar_t **argv);
// The UTF-8 name as the system's wide text; empty for a name that is not
// UTF-8.
std::wstring WideName(const std::string &name);
#endif

// Messages are UTF-8. A Windows console shows them right: while scn runs,
// the console's output code page is UTF-8 (the one before is given back as
// scn ends). Output redirected to a file or a pipe is UTF-8 bytes, as on
// Linux.
void ShowUtf8OnConsole();

// Sets an environment variable that the platform library reads (on Windows
// by its wide value, so that a path in it keeps any name).
void SetEnvironment(const char *name, const std::string &value);
// An environment variable's value as UTF-8; empty when not set.
std::string GetEnvironment(const char *name);

// fopen, _wfopen on Windows.
FILE *OpenFile(const std::string &name, const char *mode);
// open, _wopen on Windows; -1 with errno.
int OpenFileDescriptor(const char *name, int flags, int mode);
// unlink, _wunlink on Windows. Allocates nothing: a signal's handler calls it.
int RemoveFile(const char *name);
// Renames from over to, replacing a file of that name; false with errno.
bool RenameOver(const char *from, const char *to);
// Renames from to to only where no file has that name (--no-clobber); false
// with errno, EEXIST for a name in use.
bool RenameBeside(const char *from, const char *to);
// Whether the name is that of a folder.
bool IsFolder(const std::string &name);
// Whether a file (or anything) has that name.
bool NameInUse(const std::string &name);

}  // namespace scn::tools
