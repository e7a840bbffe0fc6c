// Where a scan's image goes: a temporary file beside the file named, renamed
// over it once the image is complete, so that a failed or interrupted scan
// leaves an earlier file of that name as it was; or standard output ("-").
#pragma once

#include <cstdio>
#include <string>

namespace scn::tools {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() { Discard(); }

  // Opens the temporary file beside target (or standard output for "-");
  // false with the reason in error.
  bool Open(const std::string &target, std::string &error);
  FILE *Stream() const { return stream_; }
  bool IsStandardOutput() const { return standardOutput_; }
  // Flushes and closes the file and renames it to the target; false with the
  // reason in error (and the temporary file removed).
  bool Commit(std::string &error);
  // Closes and removes the temporary file; the target is not touched.
  void Discard();

 private:
  std::string target_;
  std::string temporary_;
  FILE *stream_ = nullptr;
  bool standardOutput_ = false;
};

}  // namespace scn::tools
