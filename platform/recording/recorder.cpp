#include "platform/recording/recorder.h"

#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/instrument/instrument.h"
#include "platform/locks.h"
#include "platform/recording/format.h"
#include "platform/recording/requests.h"

namespace scn::recording {

namespace {

constexpr uint8_t kInquiry = 0x12;

// Declared ahead so that the handle and lock classes can hold references to it; their member
// functions are defined further down, once File is complete.
class File;

class RecordingHandle final : public platform::DeviceHandle {
 public:
  RecordingHandle(File &file, unsigned device, std::unique_ptr<platform::DeviceHandle> inner)
      : file_(file), device_(device), inner_(std::move(inner)) {}
  ~RecordingHandle() override;

  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override;
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override;
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override;

 private:
  File &file_;
  unsigned device_;
  // Owned here, and released explicitly in the destructor so that the device is closed before the
  // close line is written.
  std::unique_ptr<platform::DeviceHandle> inner_;
};

class RecordingLock final : public platform::DeviceLock {
 public:
  RecordingLock(File &file, unsigned device, std::unique_ptr<platform::DeviceLock> inner)
      : file_(file), device_(device), inner_(std::move(inner)) {}
  ~RecordingLock() override;
  HRESULT Lock(DWORD milliseconds) override;
  HRESULT Unlock() override;

 private:
  File &file_;
  unsigned device_;
  std::unique_ptr<platform::DeviceLock> inner_;
};

// Where the lines go: the file as it is, or gzip-compressed. Each request's
// lines are flushed at its end, so that a host that crashes leaves every
// complete request readable (a compressed stream up to its last flush). A
// file that cannot be written (a full disk) is said once, and the session
// goes on without its recording.
class Sink {
 public:
  explicit Sink(std::string file) : file_(std::move(file)) {}
  virtual ~Sink() = default;
  void Put(const std::string &text) {
    if (!failed_ && !Write(text)) Fail();
  }
  void Flush() {
    if (!failed_ && !Push()) Fail();
  }

 protected:
  virtual bool Write(const std::string &text) = 0;
  virtual bool Push() = 0;
  // Said when the file is closed and could not be written to its end.
  void Closed(bool ok) {
    // A buffered stream can first meet a write error while closing, so the result of the close
    // counts like that of a write.
    if (!failed_ && !ok) Fail();
  }

 private:
  void Fail() {
    failed_ = true;
    const std::string line = "SCN_RECORD=" + file_ + ": cannot write: " + std::strerror(errno) +
                             "; the recording ends at its last complete request";
    instrument::Say(line);
    if (instrument::Tracing()) instrument::Trace("record", line);
  }

  std::string file_;
  // Set on the first failure and never cleared: from then on Put, Flush and Closed do nothing,
  // which keeps the message to one and leaves no line after a gap.
  bool failed_ = false;
};

class PlainSink final : public Sink {
 public:
  PlainSink(std::string name, FILE *file) : Sink(std::move(name)), file_(file) {}
  ~PlainSink() override { Closed(std::fclose(file_) == 0); }

 private:
  bool Write(const std::string &text) override {
    return std::fwrite(text.data(), 1, text.size(), file_) == text.size();
  }
  // fflush hands the buffered bytes to the operating system, so they outlive a crash of this
  // process; it does not force them onto the disk.
  bool Push() override { return std::fflush(file_) == 0; }

  // The open stream, closed by the destructor. The base class has a private file_ of its own,
  // which is the name used in messages.
  FILE *file_;
};

class CompressedSink final : public Sink {
 public:
  CompressedSink(std::string name, gzFile file) : Sink(std::move(name)), file_(file) {}
  ~CompressedSink() override { Closed(gzclose(file_) == Z_OK); }

 private:
  bool Write(const std::string &text) override {
    // gzwrite returns the number of uncompressed bytes taken and 0 for an error, so empty text is
    // answered without calling it.
    return text.empty() || gzwrite(file_, text.data(), static_cast<unsigned>(text.size())) ==
                               static_cast<int>(text.size());
  }
  // Z_SYNC_FLUSH ends the pending output on a byte boundary, so a reader can unpack everything
  // written so far without the end of the stream. Flushing this often costs some compression.
  bool Push() override { return gzflush(file_, Z_SYNC_FLUSH) == Z_OK; }

  gzFile file_;
};

// The recording file and what it has said so far.
class File {
 public:
  explicit File(std::unique_ptr<Sink> sink)
      : sink_(std::move(sink)), start_(std::chrono::steady_clock::now()) {
    // The heading is flushed at once, so a session that ends before its first request still leaves
    // a file that begins as a recording.
    sink_->Put(std::string(kMagic) + " " + std::to_string(kVersion) +
               "\n# the device requests of one session, as libscnplatform carried them\n");
    sink_->Flush();
  }

  // Seconds since the recording began, on the steady clock, so that a change of the system time
  // cannot move events. It needs no lock because start_ is not changed after construction.
  double Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  // The number of a device path, said once.
  unsigned PathDevice(std::string_view path) {
    std::lock_guard lock(mutex_);
    const auto found = paths_.find(std::string(path));
    if (found != paths_.end()) return found->second;
    // Paths and still-image devices draw on the same counter, so a number names one device of
    // either sort: a path seen first gets 1, a still-image device seen next gets 2. This line is
    // not flushed here; the flush of the request that follows carries it.
    const unsigned n = ++devices_;
    paths_.emplace(std::string(path), n);
    Say("device " + std::to_string(n) + " path " + TextToken(path));
    return n;
  }

  // The number of a still-image device, said once.
  unsigned StillImageDevice(std::u16string_view internalName) {
    std::lock_guard lock(mutex_);
    const auto found = stillImage_.find(std::u16string(internalName));
    if (found != stillImage_.end()) return found->second;
    const unsigned n = ++devices_;
    stillImage_.emplace(std::u16string(internalName), n);
    Say("device " + std::to_string(n) + " sti " + TextToken(Utf8(internalName)));
    return n;
  }

  // A line the platform said about a device, before the request it came from.
  void Note(const std::string &line) {
    std::lock_guard lock(mutex_);
    Say("note " + TextToken(line));
  }

  // A request's line, flushed: the request is complete in the file.
  void Write(const Event &event) {
    // The text is built before the lock is taken, so that threads wait only for the output. Lines
    // stand in order of completion but carry the time the request began: one running from 1.0 to
    // 3.0 is written after another running from 1.5 to 2.0.
    std::string line = Line(event);
    std::lock_guard lock(mutex_);
    Say(std::move(line));
    sink_->Flush();
  }

  // What identifies a device, said once for each kind of fact.
  void Describe(unsigned device, const std::string &kind, const std::string &fact) {
    std::lock_guard lock(mutex_);
    // The key is the device and the kind without the fact, so the first answer stands and a later,
    // different one is dropped.
    if (!described_.insert({device, kind}).second) return;
    Say("describe " + std::to_string(device) + " " + kind + " " + fact);
    sink_->Flush();
  }

 private:
  // Must be called with mutex_ held, since the sinks do no locking. Flushing is left to the
  // caller.
  void Say(std::string line) {
    line += '\n';
    sink_->Put(line);
  }

  std::unique_ptr<Sink> sink_;
  std::chrono::steady_clock::time_point start_;
  platform::Mutex mutex_;
  // The last number given out. Counting begins at 1; 0 marks the requests made of the backend as a
  // whole, such as listing devices.
  unsigned devices_ = 0;
  std::map<std::string, unsigned> paths_;
  std::map<std::u16string, unsigned> stillImage_;
  std::set<std::pair<unsigned, std::string>> described_;
};

// Starts an event stamped with the current moment. Callers that time a request call it before the
// inner call, so the stamp excludes the time the device takes.
Event At(File &file, unsigned device, Verb verb) {
  Event e;
  e.time = file.Now();
  e.device = device;
  e.verb = verb;
  return e;
}

std::string Hex16(uint16_t a, uint16_t b, uint16_t c) {
  char text[24];
  std::snprintf(text, sizeof text, "%04x:%04x:%04x", a, b, c);
  return text;
}

// The facts that identify a device, from the answers that carry them.
void DescribeFrom(File &file, unsigned device, const Event &e) {
  if (!e.ok) return;
  if (e.code == IOCTL_SCSISCAN_GET_INFO && e.out.size() >= sizeof(SCSISCAN_INFO)) {
    SCSISCAN_INFO info;
    // Copied out because the answer is a plain run of bytes with no promise of alignment for the
    // structure.
    std::memcpy(&info, e.out.data(), sizeof info);
    // Ends the name within its array even if the answer filled it completely, since it is read as
    // a C string below.
    info.AdapterName[sizeof info.AdapterName - 1] = 0;
    char address[32];
    std::snprintf(address, sizeof address, "%u:%u:%u:%u", info.PortNumber, info.PathId,
                  info.TargetId, info.Lun);
    file.Describe(device, "scsi-address",
                  std::string(address) + " adapter " +
                      TextToken(reinterpret_cast<const char *>(info.AdapterName)));
  } else if (e.code == IOCTL_SCSI_GET_CAPABILITIES &&
             e.out.size() >= sizeof(IO_SCSI_CAPABILITIES)) {
    IO_SCSI_CAPABILITIES c;
    std::memcpy(&c, e.out.data(), sizeof c);
    file.Describe(device, "capabilities",
                  "max-transfer " + std::to_string(c.MaximumTransferLength) + " pages " +
                      std::to_string(c.MaximumPhysicalPages));
  } else if ((e.code == IOCTL_QZ_USB_INQUIRY && e.out.size() >= 6) ||
             (e.code == IOCTL_GET_DEVICE_DESCRIPTOR && e.out.size() >= 6)) {
    // Little-endian words, whatever the host's byte order: the bytes 34 12 78 56 00 01 give
    // 1234:5678:0100.
    const auto word = [&e](size_t at) {
      return static_cast<uint16_t>(e.out[at] | e.out[at + 1] << 8);
    };
    file.Describe(device, "usb", Hex16(word(0), word(2), word(4)));
  } else if ((e.code == IOCTL_SCSI_PASS_THROUGH_DIRECT || e.code == IOCTL_SCSISCAN_CMD) && e.in &&
             e.dataIn && e.dataIn->size() >= 8) {
    // The two records hold the command block at different offsets; its first byte is the opcode
    // tested below.
    const size_t cdb = e.code == IOCTL_SCSI_PASS_THROUGH_DIRECT
                           ? offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb)
                           : offsetof(SCSISCAN_CMD, Cdb);
    if (e.in->size() > cdb && (*e.in)[cdb] == kInquiry &&
        (e.srb.value_or(SRB_STATUS_SUCCESS) & 0x3F) == SRB_STATUS_SUCCESS)
      file.Describe(device, "inquiry", BytesToken(*e.dataIn));
  }
}

RecordingHandle::~RecordingHandle() {
  inner_.reset();
  file_.Write(At(file_, device_, Verb::Close));
}

bool RecordingHandle::Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                              DWORD &returned, DWORD &error) {
  Event e = At(file_, device_, Verb::Ioctl);
  // Must come before the inner call, because the caller may pass one buffer for both directions
  // and the answer would then overwrite the request.
  TakeRequest(code, in, inSize, outSize, e);
  const bool ok = inner_->Control(code, in, inSize, out, outSize, returned, error);
  e.ok = ok;
  e.error = ok ? ERROR_SUCCESS : error;
  // On failure the count is recorded as 0 and the caller's returned is not relied on; TakeAnswer
  // is given the same 0.
  e.count = ok ? returned : 0;
  // A request the device took sent its data (which a request does not change).
  if (ok) e.dataOut = DataOut(code, in, inSize, out, outSize);
  TakeAnswer(code, out, outSize, ok ? returned : 0, e);
  // Done after DataOut, which needs the caller's record as passed. DescribeFrom still looks for
  // the opcode in the converted bytes, so the conversion must leave the command block at its
  // offset.
  if (e.in) e.in = Comparable(code, *e.in, false);
  file_.Write(e);
  DescribeFrom(file_, device_, e);
  return ok;
}

bool RecordingHandle::Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) {
  Event e = At(file_, device_, Verb::Read);
  e.length = length;
  const bool ok = inner_->Read(buffer, length, transferred, error);
  e.ok = ok;
  e.error = ok ? ERROR_SUCCESS : error;
  // Capped so that the copy below cannot run past the buffer: 600 reported for a length of 512 is
  // recorded as 512. It is taken on failure too, so a partial read keeps its bytes.
  e.count = std::min(transferred, length);
  if (buffer != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    e.out.assign(bytes, bytes + e.count);
  } else {
    e.count = 0;
  }
  file_.Write(e);
  return ok;
}

bool RecordingHandle::Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) {
  Event e = At(file_, device_, Verb::Write);
  if (buffer != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // The whole data offered is kept, even if the device takes less; count says how much it took.
    e.written.assign(bytes, bytes + length);
  }
  const bool ok = inner_->Write(buffer, length, transferred, error);
  e.ok = ok;
  e.error = ok ? ERROR_SUCCESS : error;
  // With a null buffer nothing was copied, so the cap makes the count 0.
  e.count = std::min<DWORD>(transferred, static_cast<DWORD>(e.written.size()));
  file_.Write(e);
  return ok;
}

RecordingLock::~RecordingLock() {
  inner_.reset();
  file_.Write(At(file_, device_, Verb::LockRelease));
}

HRESULT RecordingLock::Lock(DWORD milliseconds) {
  Event e = At(file_, device_, Verb::Lock);
  e.length = milliseconds;
  // The line is written only after this returns, so no recording lock is held while waiting for
  // the device, and other threads can go on recording.
  e.result = inner_->Lock(milliseconds);
  file_.Write(e);
  return e.result;
}

HRESULT RecordingLock::Unlock() {
  Event e = At(file_, device_, Verb::Unlock);
  e.result = inner_->Unlock();
  file_.Write(e);
  return e.result;
}

class RecordingBackend final : public platform::Backend {
 public:
  RecordingBackend(File &file, platform::Backend &inner) : file_(file), inner_(inner) {}

  const char *Name() const override { return inner_.Name(); }

  std::unique_ptr<platform::DeviceHandle> Open(std::string_view path, DWORD &error) override {
    // Numbered before the attempt, so a path that fails to open also has its device line, ahead of
    // the failed request.
    const unsigned device = file_.PathDevice(path);
    Event e = At(file_, device, Verb::Open);
    auto handle = inner_.Open(path, error);
    e.ok = handle != nullptr;
    e.error = e.ok ? ERROR_SUCCESS : error;
    file_.Write(e);
    if (!handle) return nullptr;
    return std::make_unique<RecordingHandle>(file_, device, std::move(handle));
  }

  bool StillImageDevices(std::vector<platform::StillImageListing> &devices, DWORD &error) override {
    Event e = At(file_, 0, Verb::List);
    e.ok = inner_.StillImageDevices(devices, error);
    e.error = e.ok ? ERROR_SUCCESS : error;
    e.count = e.ok ? static_cast<DWORD>(devices.size()) : 0;
    // Gives every listed device its number before the list is written, so the device lines precede
    // it.
    for (const platform::StillImageListing &d : devices) file_.StillImageDevice(d.internalName);
    file_.Write(e);
    if (!e.ok) return false;
    for (const platform::StillImageListing &d : devices) {
      Event listed = At(file_, 0, Verb::Listed);
      // The entries share the time of the list they belong to, rather than the moment each is
      // written.
      listed.time = e.time;
      listed.listed = d;
      file_.Write(listed);
    }
    return true;
  }

  std::unique_ptr<platform::DeviceLock> MakeDeviceLock(std::u16string_view internalName,
                                                       DWORD &error) override {
    const unsigned device = file_.StillImageDevice(internalName);
    Event e = At(file_, device, Verb::LockMake);
    auto lock = inner_.MakeDeviceLock(internalName, error);
    e.ok = lock != nullptr;
    e.error = e.ok ? ERROR_SUCCESS : error;
    file_.Write(e);
    if (!lock) return nullptr;
    return std::make_unique<RecordingLock>(file_, device, std::move(lock));
  }

  bool StillImageAvailable(DWORD &error) override {
    Event e = At(file_, 0, Verb::Framework);
    e.ok = inner_.StillImageAvailable(error);
    e.error = e.ok ? ERROR_SUCCESS : error;
    file_.Write(e);
    return e.ok;
  }

 private:
  File &file_;
  platform::Backend &inner_;
};

class FileRecorder final : public Recorder {
 public:
  explicit FileRecorder(std::unique_ptr<Sink> sink) : file_(std::move(sink)) {
    // Notes raised during an inner call reach the file before that request's line. This works
    // because the wrappers do not hold the File's mutex across the call.
    instrument::SetNoteSink([this](const std::string &line) { file_.Note(line); });
  }
  // The callback holds this object's address, so it is removed before file_ is destroyed.
  ~FileRecorder() override { instrument::SetNoteSink(nullptr); }

  platform::Backend &Over(platform::Backend &inner) override {
    std::lock_guard lock(mutex_);
    // Keyed by the backend's address: asking again for the same backend returns the same wrapper.
    // The backend is not owned and must outlive its use through the wrapper.
    auto &wrapper = wrappers_[&inner];
    if (!wrapper) wrapper = std::make_unique<RecordingBackend>(file_, inner);
    return *wrapper;
  }

 private:
  File file_;
  platform::Mutex mutex_;
  // Declared after file_ and so destroyed before it, as the wrappers refer to it.
  std::map<platform::Backend *, std::unique_ptr<RecordingBackend>> wrappers_;
};

}  // namespace

std::unique_ptr<Recorder> StartRecording(const std::string &file, std::string &why) {
  const int fd = platform::OpenForWriting(file, why);
  if (fd < 0) return nullptr;
  // Needs at least one character before the suffix: "a.gz" is compressed, while a file named just
  // ".gz" is written plain.
  const bool compressed = file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0;
  std::unique_ptr<Sink> sink;
  if (compressed) {
    // zlib's fastest level: a recording keeps up with the session.
    gzFile gz = gzdopen(fd, "wb1");
    if (gz != nullptr) {
      // A buffer of 262144 bytes; zlib accepts the size only before the first write.
      gzbuffer(gz, 1u << 18);
      sink = std::make_unique<CompressedSink>(file, gz);
    }
  } else if (FILE *out = fdopen(fd, "wb")) {
    sink = std::make_unique<PlainSink>(file, out);
  }
  if (!sink) {
    // errno is read before the descriptor is closed, as closing may change it. The descriptor is
    // closed here only because no stream took it over; otherwise the sink closes it.
    why = std::strerror(errno);
    platform::CloseDescriptor(fd);
    return nullptr;
  }
  return std::make_unique<FileRecorder>(std::move(sink));
}

}  // namespace scn::recording
