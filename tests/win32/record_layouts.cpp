// The records and request codes the libraries build, held against the
// toolchain's own published declarations at the build's width (32-bit or
// 64-bit Windows): every field at the same offset, every record of the same
// size, every code the same. Checked when the Windows build compiles.
#include "platform/win32.h"

namespace ours {
// The request codes, read before the toolchain's headers make their names
// macros.
constexpr DWORD kCodes[] = {
    scn::IOCTL_SCSI_PASS_THROUGH_DIRECT,
    scn::IOCTL_SCSI_GET_CAPABILITIES,
    scn::IOCTL_GET_DEVICE_DESCRIPTOR,
    scn::IOCTL_RESET_PIPE,
    scn::IOCTL_SET_TIMEOUT,
};
}  // namespace ours

// The toolchain's headers need their prerequisites first.
// clang-format off
#include <winioctl.h>
#include <ntddscsi.h>
#include <usbscan.h>
#include <objbase.h>
// The platform layer declares the framework's entry point with its own
// records; the toolchain's declaration goes under another name here.
#define StiCreateInstanceW ToolchainStiCreateInstanceW
#include <sti.h>
#undef StiCreateInstanceW
// clang-format on

#include <cstddef>

namespace {

// The USB scanner class codes have the top bit set: the toolchain's CTL_CODE
// gives them as negative ints.
constexpr DWORD kTheirCodes[] = {
    static_cast<DWORD>(IOCTL_SCSI_PASS_THROUGH_DIRECT),
    static_cast<DWORD>(IOCTL_SCSI_GET_CAPABILITIES),
    static_cast<DWORD>(IOCTL_GET_DEVICE_DESCRIPTOR),
    static_cast<DWORD>(IOCTL_RESET_PIPE),
    static_cast<DWORD>(IOCTL_SET_TIMEOUT),
};
static_assert(sizeof ours::kCodes == sizeof kTheirCodes);
constexpr bool SameCodes() {
  for (size_t i = 0; i < sizeof kTheirCodes / sizeof kTheirCodes[0]; ++i)
    if (ours::kCodes[i] != kTheirCodes[i]) return false;
  return true;
}
static_assert(SameCodes(), "a request code differs from the toolchain's");

#define SCN_SAME_FIELD(record, field) \
  static_assert(offsetof(scn::record, field) == offsetof(::record, field), #record "::" #field)

static_assert(sizeof(scn::SCSI_PASS_THROUGH_DIRECT) == sizeof(::SCSI_PASS_THROUGH_DIRECT));
SCN_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, ScsiStatus);
SCN_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, CdbLength);
SCN_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength);
SCN_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, DataIn);
SCN_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, DataTransferLength);
SCN_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, TimeOutValue);
SCN_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, DataBuffer);
SCN_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset);
SCN_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, Cdb);

static_assert(sizeof(scn::IO_SCSI_CAPABILITIES) == sizeof(::IO_SCSI_CAPABILITIES));
SCN_SAME_FIELD(IO_SCSI_CAPABILITIES, MaximumTransferLength);
SCN_SAME_FIELD(IO_SCSI_CAPABILITIES, MaximumPhysicalPages);
SCN_SAME_FIELD(IO_SCSI_CAPABILITIES, AlignmentMask);
SCN_SAME_FIELD(IO_SCSI_CAPABILITIES, AdapterUsesPio);

static_assert(sizeof(scn::DEVICE_DESCRIPTOR) == sizeof(::DEVICE_DESCRIPTOR));
SCN_SAME_FIELD(DEVICE_DESCRIPTOR, usProductId);
SCN_SAME_FIELD(DEVICE_DESCRIPTOR, usLanguageId);
static_assert(sizeof(scn::USBSCAN_TIMEOUT) == sizeof(::USBSCAN_TIMEOUT));
SCN_SAME_FIELD(USBSCAN_TIMEOUT, TimeoutEvent);

static_assert(sizeof(scn::STI_DEVICE_INFORMATIONW) == sizeof(::STI_DEVICE_INFORMATIONW));
SCN_SAME_FIELD(STI_DEVICE_INFORMATIONW, szDeviceInternalName);
SCN_SAME_FIELD(STI_DEVICE_INFORMATIONW, DeviceCapabilities);
SCN_SAME_FIELD(STI_DEVICE_INFORMATIONW, pszVendorDescription);
SCN_SAME_FIELD(STI_DEVICE_INFORMATIONW, pszPortName);
SCN_SAME_FIELD(STI_DEVICE_INFORMATIONW, pszLocalName);

}  // namespace
