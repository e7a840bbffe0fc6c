// Recordings of any text: the reader takes them or refuses them with the line
// and what is wrong, never crashes; a recording it takes is then replayed with
// the requests it holds, in callers' buffers of the sizes those requests give,
// so that every recorded answer is given back within its buffers.
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/recording/format.h"
#include "platform/recording/player.h"
#include "platform/win32.h"
#include "support.h"

namespace {

using namespace scn;
using recording::Event;
using recording::Verb;

// The caller's side of one recorded request: its record, with its pointers
// at buffers of the record's own sizes, and its output buffer.
void Ask(platform::DeviceHandle &handle, const Event &e) {
  std::vector<uint8_t> in = e.in.value_or(std::vector<uint8_t>{});
  std::vector<uint8_t> out(e.outSize);
  std::vector<uint8_t> data, sense;
  uint8_t srb = 0;
  if (e.code == IOCTL_SCSI_PASS_THROUGH_DIRECT && in.size() >= sizeof(SCSI_PASS_THROUGH_DIRECT)) {
    SCSI_PASS_THROUGH_DIRECT r;
    std::memcpy(&r, in.data(), sizeof r);
    data.resize(r.DataTransferLength % (1 << 20));
    r.DataTransferLength = static_cast<DWORD>(data.size());
    r.DataBuffer = data.empty() ? nullptr : data.data();
    std::memcpy(in.data(), &r, sizeof r);
  } else if (e.code == IOCTL_SCSISCAN_CMD && in.size() >= sizeof(SCSISCAN_CMD)) {
    SCSISCAN_CMD r;
    std::memcpy(&r, in.data(), sizeof r);
    sense.resize(r.SenseLength);
    r.pSrbStatus = &srb;
    r.pSenseBuffer = sense.empty() ? nullptr : sense.data();
    std::memcpy(in.data(), &r, sizeof r);
  }
  DWORD returned = 0, error = 0;
  handle.Control(e.code, e.in ? in.data() : nullptr, static_cast<DWORD>(in.size()),
                 out.empty() ? nullptr : out.data(), static_cast<DWORD>(out.size()), returned,
                 error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(bytes), size);
  std::string why;
  recording::Recording parsed;
  const bool ok = recording::Parse(text, "fuzzed", parsed, why);
  fuzz::Require(ok || why.rfind("fuzzed:", 0) == 0, "a recording refused without its line");
  if (!ok) return 0;
  for (const Event &e : parsed.events)
    fuzz::Require(recording::Line(e).find('\n') == std::string::npos, "a line of two lines");
  std::unique_ptr<recording::Player> player =
      recording::LoadRecording(text, "fuzzed", recording::ReplayOptions{}, why);
  fuzz::Require(player != nullptr, "a parsed recording did not load");
  // The requests of the recording, in order, each on its device's handle.
  std::map<unsigned, std::unique_ptr<platform::DeviceHandle>> handles;
  std::map<unsigned, std::unique_ptr<platform::DeviceLock>> locks;
  for (const Event &e : parsed.events) {
    DWORD error = 0, moved = 0;
    switch (e.verb) {
      case Verb::Open:
        if (parsed.paths.count(e.device)) handles[e.device] = player->Open(parsed.paths[e.device], error);
        break;
      case Verb::Close:
        handles.erase(e.device);
        break;
      case Verb::Ioctl:
        if (handles[e.device]) Ask(*handles[e.device], e);
        break;
      case Verb::Read:
        if (handles[e.device]) {
          std::vector<uint8_t> buffer(e.length % (1 << 20));
          handles[e.device]->Read(buffer.data(), static_cast<DWORD>(buffer.size()), moved, error);
        }
        break;
      case Verb::Write:
        if (handles[e.device])
          handles[e.device]->Write(e.written.data(), static_cast<DWORD>(e.written.size()), moved,
                                   error);
        break;
      case Verb::Framework:
        player->StillImageAvailable(error);
        break;
      case Verb::List: {
        std::vector<platform::StillImageListing> devices;
        player->StillImageDevices(devices, error);
        break;
      }
      case Verb::LockMake:
        if (parsed.stillImage.count(e.device))
          locks[e.device] = player->MakeDeviceLock(parsed.stillImage[e.device], error);
        break;
      case Verb::Lock:
        if (locks[e.device]) locks[e.device]->Lock(e.length);
        break;
      case Verb::Unlock:
        if (locks[e.device]) locks[e.device]->Unlock();
        break;
      case Verb::LockRelease:
        locks.erase(e.device);
        break;
      case Verb::Listed:
        break;
    }
  }
  handles.clear();
  locks.clear();
  player->Finished(&why);
  return 0;
}
