// Whatever a USB scanner sends into the framings: status blocks of any bytes
// and length, short and failed reads and writes, in both libraries' framings,
// for commands of every CDB length and data direction. The channel is a bench
// device of this target's own that answers from the fuzzed bytes.
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "platform/bench/bench.h"
#include "platform/bench/device.h"
#include "support.h"
#include "usbframing/framing.h"

namespace {

using namespace scn;

// Null between runs. The channel's reads and writes use it unchecked, so they may happen only
// while a run has it set.
fuzz::Input *input = nullptr;

// Every request: one byte says whether it fails; a read then moves as many
// of the fuzzed bytes as the next word says, never more than asked.
class FuzzedChannel final : public platform::DeviceHandle {
 public:
  // No control request is served, and refusing one consumes no input.
  bool Control(DWORD, void *, DWORD, void *, DWORD, DWORD &, DWORD &error) override {
    error = ERROR_INVALID_FUNCTION;
    return false;
  }
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    if (Fails(error)) return false;
    // The drawn word is cut to the request: 0xFFFF on an 8-byte read asks for 8 bytes, while 3
    // makes a short read that still succeeds.
    const std::vector<uint8_t> bytes = input->Bytes(std::min<DWORD>(length, input->Word()));
    std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t *>(buffer));
    transferred = static_cast<DWORD>(bytes.size());
    return true;
  }
  bool Write(const void *, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    if (Fails(error)) return false;
    // A drawn value below length makes a short write that still reports success.
    transferred = std::min<DWORD>(length, input->Dword());
    return true;
  }

 private:
  static bool Fails(DWORD &error) {
    // Multiples of 5 fail, so a zero byte means failure here.
    if (input->Byte() % 5 != 0) return false;
    error = ERROR_GEN_FAILURE;
    return true;
  }
};

// Opening cannot fail and draws nothing. Every open gives a new channel, but all of them read on
// from the same input.
class FuzzedDevice final : public bench::BenchDevice {
 public:
  std::string_view Kind() const override { return "fuzzchannel"; }
  bool Answers(std::string_view path) const override { return path == "\\\\.\\FUZZCHANNEL"; }
  std::unique_ptr<platform::DeviceHandle> Open(DWORD &) override {
    return std::make_unique<FuzzedChannel>();
  }
};

const bench::KindRegistration kChannel("fuzzchannel", [](const nlohmann::json &) {
  return std::make_unique<FuzzedDevice>();
});

// The types the framings are instantiated with: the instance is empty, and the entry carries
// nothing but the open handle.
struct Instance {};
struct Entry {
  HANDLE deviceHandle;
};

// Binds the framing templates to one library's framing data, passed by reference as a template
// argument. The timeout and reset hooks do nothing, since the channel has neither timeouts nor
// pipes to reset.
template <const usb::LibraryFraming &F>
struct Policy {
  using Instance = ::Instance;
  using Entry = ::Entry;
  static constexpr const usb::LibraryFraming &framing = F;
  static void SetCommandTimeouts(Instance *, Entry *) {}
  static void SetPhaseTimeouts(Instance *, Entry *, int32_t) {}
  static void ResetPipes(Instance *, Entry *) {}
  static void LogPhaseFailure(Instance *, Entry *, int, const char *text) {
    // The last error is read while it is still that of the failed request.
    fuzz::FormatLog(SCN_LOG_PHASE_ERROR, "%s (%d)", text, static_cast<int>(GetLastError()));
  }
};

// Chooses the framing at run time from templates fixed at compile time, so each policy is built
// with all three.
template <class P>
int32_t Run(uint8_t framing, Instance *instance, Entry *entry, Command_t *command) {
  switch (framing % 3) {
    case 0:
      return usb::HeaderFraming<P>(instance, entry, command);
    case 1:
      return usb::BlockFraming<P, false>(instance, entry, command);
    default:
      return usb::BlockFraming<P, true>(instance, entry, command);
  }
}

}  // namespace

// Sends one fuzzed command through one framing over a fresh channel and checks that the result is
// one that library's framing may give. The bench is loaded once and serves all later runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool loaded = bench::LoadBench(R"({"devices": [{"kind": "fuzzchannel"}]})");
  fuzz::Require(loaded, "the channel's bench");
  fuzz::Input in(data, size);
  input = &in;
  // One byte makes two choices: the top bit picks the library and the whole byte modulo 3 the
  // framing. 0x80 is 128, remainder 2, so it runs BlockFraming with true on kStiusbFraming.
  const uint8_t choice = in.Byte();
  const bool stiusb = (choice & 0x80) != 0;

  Command_t command{};
  // Gives 1 to 16: byte 15 means 16, byte 16 means 1. The whole cdb array is filled whatever the
  // length.
  command.cdbLength = 1 + in.Byte() % 16;
  for (uint8_t &b : command.cdb) b = in.Byte();
  // Exactly dataLength bytes long, 0 to 4095, so an access beyond the data also leaves the
  // vector's contents.
  std::vector<uint8_t> buffer(in.Word() % 4096);
  command.dataLength = static_cast<uint32_t>(buffer.size());
  // One value in eight passes a null pointer while dataLength keeps its value.
  command.data = (in.Byte() & 7) == 0 ? nullptr : buffer.data();
  command.dataOut = in.Byte() & 1;
  command.timeout = static_cast<int32_t>(in.Dword());

  Instance instance;
  Entry entry{CreateFileA("\\\\.\\FUZZCHANNEL", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)};
  fuzz::Require(entry.deviceHandle != INVALID_HANDLE_VALUE, "the channel opens");
  const int32_t result = stiusb
                             ? Run<Policy<usb::kStiusbFraming>>(choice, &instance, &entry, &command)
                             : Run<Policy<usb::kQzusbFraming>>(choice, &instance, &entry, &command);
  // Closed before the final check, which would otherwise meet a handle still open.
  CloseHandle(entry.deviceHandle);
  input = nullptr;

  // The sets differ in one result: a broken transfer may end as SCN_E_DEVICE_LOST in the first and
  // as SCN_E_TRANSFER in the second.
  static const std::set<int32_t> qzusb = {SCN_OK, SCN_E_CHECK_CONDITION, SCN_E_BUSY,
                                          SCN_E_DEVICE_LOST, SCN_E_NO_MEMORY};
  static const std::set<int32_t> sti = {SCN_OK, SCN_E_CHECK_CONDITION, SCN_E_BUSY, SCN_E_TRANSFER,
                                        SCN_E_NO_MEMORY};
  fuzz::Require((stiusb ? sti : qzusb).count(result) == 1, "a result the framing cannot give");
  fuzz::CheckNothingHeld();
  return 0;
}
