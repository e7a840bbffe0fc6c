// Every file scn writes (a scan's image, a page of a batch, a command's data
// in) goes through an OutputFile, which writes it by what the name is:
// - a regular file, or a name not in use: a temporary file beside it
//   (.NAME.part-...), renamed over it once complete, so that a failed or
//   interrupted write leaves an earlier file of that name as it was; the new
//   file keeps the earlier one's permission bits (and, where scn may, its
//   owner and group);
// - a symbolic link: the same for the file it points to, in that file's own
//   folder; the link stays a link;
// - a character or block device, a named pipe or a socket: written in place
//   (opened without truncating, a socket connected to), never removed or
//   replaced;
// - "-": standard output.
// A folder is refused. A temporary file is removed however scn ends: by a
// failure, by Discard, or by one of the signals InstallSignalHandling handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace scn::tools {

class BlockStream;

class OutputFile {
 public:
  OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();

  // Opens the file named (or standard output for "-"), as above; false with
  // the reason in error, which names the file.
  bool Open(const std::string &target, std::string &error);
  // --no-clobber: a file of that name (or a link's file) is never written
  // over, by Open (refused, Exists() then true) nor by Commit (the rename
  // takes no name in use). Kept for every later Open.
  void KeepExisting(bool keep) { keepExisting_ = keep; }
  bool Exists() const { return exists_; }
  // The stream to write to. A thread of its own writes it in blocks of 1 MiB
  // while the caller goes on (a 1 MiB buffer where the system has no such
  // streams): never a system call for each line.
  FILE *Stream() const { return stream_; }
  bool IsStandardOutput() const { return standardOutput_; }
  // Whether the stream gives room for bytes that the caller puts there in
  // place, after what the stream holds (a scan READs its image into it).
  // Room lowers bytes to what it has (at least one byte) and gives none once
  // a write has failed (errno says why); Wrote then says how many were put.
  bool GivesRoom() const;
  uint8_t *Room(size_t &bytes);
  void Wrote(size_t bytes);
  // Written where it is (a device, a pipe, a socket, standard output): there
  // is no earlier file to keep, and a failed write may have reached it.
  bool InPlace() const { return standardOutput_ || inPlace_; }
  // The temporary file's descriptor, for a writer that goes back in the file
  // (TIFF) and writes it with pwrite and pread instead of the stream; -1
  // where the file is written in place. Commit closes it.
  int SeekableDescriptor() const { return slot_ >= 0 && stream_ != nullptr ? seekable_ : -1; }
  // Flushes and closes the stream and, for a temporary file, renames it over
  // the file named; false with the reason in error (and the temporary file
  // removed).
  bool Commit(std::string &error);
  // Closes the stream and removes a temporary file; the file named is not
  // touched.
  void Discard();

 private:
  bool OpenTemporary(const std::string &path, bool replacing, unsigned mode, unsigned owner,
                     unsigned group, std::string &error);
  bool OpenInPlace(const std::string &path, bool socket, bool pipe, std::string &error);
  bool AttachStream(int fd, std::string &error);

  std::string target_;  // the name as given, for messages
  std::string final_;   // the file the temporary file is renamed to
  int slot_ = -1;       // the temporary file's entry in the table of files to remove
  int seekable_ = -1;   // the temporary file's descriptor (the stream's)
  FILE *stream_ = nullptr;
  std::unique_ptr<BlockStream> blocks_;
  std::unique_ptr<char[]> buffer_;
  bool standardOutput_ = false;
  bool inPlace_ = false;
  bool keepExisting_ = false;
  bool exists_ = false;
};

// Installs scn's handling of SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE
// (SIGINT, SIGTERM and SIGBREAK on Windows), leaving alone any of them that
// scn was started with ignored (nohup). Call it first, before any file is
// opened. Each of these signals removes every temporary file an OutputFile
// holds and then ends scn by that same signal, so that its exit status says
// which (128 + the signal's number in a shell) -- except while a StopOnSignal
// lives (below).
void InstallSignalHandling();

// While one lives, the first SIGINT, SIGTERM or SIGHUP does not end scn: it
// is noted, for the work under way to stop at its next step (a scan after the
// READ under way, a wait for a pipe's reader or for room in it) and end as it
// should. The same signal again within kSameSignal is taken as that one (a
// signal sent to the process and then to its group by timeout(1) or a
// shell's job control arrives twice); any other further signal ends scn at
// once, as above.
inline constexpr std::chrono::milliseconds kSameSignal{200};
class StopOnSignal {
 public:
  StopOnSignal();
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal &) = delete;
  StopOnSignal &operator=(const StopOnSignal &) = delete;
};

// The signal that asked the work under way to stop, 0 for none.
int StopSignal();
// The signal's name for messages: "SIGTERM".
const char *SignalName(int signal);

// For tests of the awkward moments: with SCN_TEST_SIGNAL=MOMENT:NUMBER in the
// environment, scn sends itself signal NUMBER at that moment of the first
// file it writes: "created" just after the temporary file is created,
// "commit" just before it is renamed over the file named.

}  // namespace scn::tools
