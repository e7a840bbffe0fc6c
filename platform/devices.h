// Request codes and records of the device classes that the scanner libraries
// talk to: the SCSI scanner class and SCSI port requests, the USB scanner class
// requests, the maker's USB kernel driver and the still-image framework. The
// records are the platform's published layouts at the build's pointer width;
// they live in namespace scn so that they never meet the toolchain's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scn {

// SCSI scanner class and SCSI port requests ("\\.\SCANNER%d").
inline constexpr DWORD IOCTL_SCSISCAN_CMD = 0x00190012;
inline constexpr DWORD IOCTL_SCSISCAN_SET_TIMEOUT = 0x0019001C;
inline constexpr DWORD IOCTL_SCSISCAN_GET_INFO = 0x00190022;
inline constexpr DWORD IOCTL_SCSI_GET_CAPABILITIES = 0x00041010;
inline constexpr DWORD IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x0004D014;

// These three go in the pass-through record's DataIn field, seen from the host: IN is scanner to
// memory. They do not mix with the SRB_FLAGS_ values, which state the same direction as bits in
// SCSISCAN_CMD's SrbFlags.
inline constexpr uint8_t SCSI_IOCTL_DATA_OUT = 0;
inline constexpr uint8_t SCSI_IOCTL_DATA_IN = 1;
inline constexpr uint8_t SCSI_IOCTL_DATA_UNSPECIFIED = 2;

inline constexpr DWORD SRB_FLAGS_DATA_IN = 0x40;
inline constexpr DWORD SRB_FLAGS_DATA_OUT = 0x80;

// A status byte is one of the codes below 0x40 with the two high bits possibly added, so they must
// be masked off before comparing. For example 0xC4 is 0x80 + 0x40 + 0x04: an error with valid
// sense data and a frozen queue.
inline constexpr uint8_t SRB_STATUS_SUCCESS = 0x01;
inline constexpr uint8_t SRB_STATUS_ERROR = 0x04;
inline constexpr uint8_t SRB_STATUS_BUSY = 0x05;
inline constexpr uint8_t SRB_STATUS_NO_DEVICE = 0x08;
// Since a short transfer gets this status as well, the code alone does not prove that too much
// data came.
inline constexpr uint8_t SRB_STATUS_DATA_OVERRUN = 0x12;  // an underrun too
inline constexpr uint8_t SRB_STATUS_QUEUE_FROZEN = 0x40;
inline constexpr uint8_t SRB_STATUS_AUTOSENSE_VALID = 0x80;

// The fields up to DataIn fill nine bytes, so three bytes of padding precede DataTransferLength at
// 12. Sense data is located by SenseInfoOffset, counted from the start of the record, whereas
// DataBuffer is a real pointer. TimeOutValue is in seconds.
struct SCSI_PASS_THROUGH_DIRECT {
  uint16_t Length;
  uint8_t ScsiStatus;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t CdbLength;
  uint8_t SenseInfoLength;
  uint8_t DataIn;
  DWORD DataTransferLength;
  DWORD TimeOutValue;
  void *DataBuffer;
  DWORD SenseInfoOffset;
  uint8_t Cdb[16];
};

// Unlike the pass-through record, this one returns the SRB status and the sense bytes through two
// pointers, so both targets must stay valid until the request ends. CdbLength tells how many of
// the 16 Cdb bytes count.
struct SCSISCAN_CMD {
  DWORD Reserved1;
  DWORD Size;
  DWORD SrbFlags;
  uint8_t CdbLength;
  uint8_t SenseLength;
  uint8_t Reserved2;
  uint8_t Reserved3;
  DWORD TransferLength;
  uint8_t Cdb[16];
  uint8_t *pSrbStatus;
  uint8_t *pSenseBuffer;
};

struct SCSISCAN_INFO {
  DWORD Size;
  DWORD Flags;
  uint8_t PortNumber;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t AdapterName[128];
  DWORD Reserved;
};

// AlignmentMask holds the address bits that must be zero in a transfer buffer: a mask of 3 asks
// for a multiple of 4.
struct IO_SCSI_CAPABILITIES {
  DWORD Length;
  DWORD MaximumTransferLength;
  DWORD MaximumPhysicalPages;
  DWORD SupportedAsynchronousEvents;
  DWORD AlignmentMask;
  uint8_t TaggedQueuing;
  uint8_t AdapterScansDown;
  uint8_t AdapterUsesPio;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 20);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 28);
static_assert(sizeof(SCSISCAN_CMD) == 44);
static_assert(offsetof(SCSISCAN_CMD, pSrbStatus) == 36);
#else
// Pointers align to 8 here: DataBuffer moves from 20 to 24, and the Cdb, ending at 52, is padded
// to a record of 56 bytes.
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 32);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36);
static_assert(sizeof(SCSISCAN_CMD) == 56);
static_assert(offsetof(SCSISCAN_CMD, pSrbStatus) == 40);
static_assert(offsetof(SCSISCAN_CMD, pSenseBuffer) == 48);
#endif
// These two records hold no pointers, so one set of checks serves both widths.
static_assert(offsetof(SCSISCAN_INFO, PortNumber) == 8);
static_assert(sizeof(SCSISCAN_INFO) == 144);
static_assert(offsetof(IO_SCSI_CAPABILITIES, MaximumPhysicalPages) == 8);
static_assert(sizeof(IO_SCSI_CAPABILITIES) == 24);

// The maker's USB kernel driver ("\\.\QZUSBSC%d").
inline constexpr DWORD IOCTL_QZ_USB_INQUIRY = 0x00222000;
inline constexpr DWORD IOCTL_QZ_USB_RESETPIPES = 0x00222004;
inline constexpr DWORD QZ_USB_INQUIRY_SIZE = 256;

// USB scanner class driver (still-image port names).
inline constexpr DWORD IOCTL_GET_DEVICE_DESCRIPTOR = 0x80002018;
inline constexpr DWORD IOCTL_RESET_PIPE = 0x8000201C;
inline constexpr DWORD IOCTL_SET_TIMEOUT = 0x8000202C;

struct DEVICE_DESCRIPTOR {
  uint16_t usVendorId;
  uint16_t usProductId;
  uint16_t usBcdDevice;
  uint16_t usLanguageId;
};
static_assert(sizeof(DEVICE_DESCRIPTOR) == 8);

// The order is read, write, event, while the pipe numbers run event, read, write, so a pipe number
// cannot index these fields. One request carries all three values, so changing one means supplying
// the other two as well.
struct USBSCAN_TIMEOUT {
  DWORD TimeoutRead;
  DWORD TimeoutWrite;
  DWORD TimeoutEvent;
};
static_assert(sizeof(USBSCAN_TIMEOUT) == 12);

// These are plain numbers, not bits to combine: 3 takes in the event pipe too, not just 1 and 2.
inline constexpr DWORD EVENT_PIPE = 0;
inline constexpr DWORD READ_DATA_PIPE = 1;
inline constexpr DWORD WRITE_DATA_PIPE = 2;
inline constexpr DWORD ALL_PIPE = 3;

// Still-image framework.
inline constexpr DWORD STI_VERSION = 0x01000002;
inline constexpr DWORD STI_DEVICE_CREATE_DATA = 2;
inline constexpr DWORD StiDeviceTypeDefault = 0;
inline constexpr DWORD STIEDFL_ALLDEVICES = 0;

struct STI_DEVICE_INFORMATIONW {
  DWORD dwSize;
  DWORD DeviceType;
  SCN_WCHAR szDeviceInternalName[128];
  DWORD DeviceCapabilities;
  DWORD dwHardwareConfiguration;
  SCN_WCHAR *pszVendorDescription;
  SCN_WCHAR *pszDeviceDescription;
  SCN_WCHAR *pszPortName;
  SCN_WCHAR *pszPropProvider;
  SCN_WCHAR *pszLocalName;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
// The sizes also prove that SCN_WCHAR is two bytes: 8 + 256 + 8 puts the first pointer at 272.
// With four-byte characters it would be at 528, and every string pointer would be misread.
static_assert(sizeof(STI_DEVICE_INFORMATIONW) == 292);
static_assert(offsetof(STI_DEVICE_INFORMATIONW, pszPortName) == 280);
static_assert(offsetof(STI_DEVICE_INFORMATIONW, pszLocalName) == 288);
#else
static_assert(sizeof(STI_DEVICE_INFORMATIONW) == 312);
static_assert(offsetof(STI_DEVICE_INFORMATIONW, pszPortName) == 288);
static_assert(offsetof(STI_DEVICE_INFORMATIONW, pszLocalName) == 304);
#endif

// Declared ahead because the method tables name these types before their definitions.
struct IStiDevice;
struct IStillImageW;

// COM objects: a pointer to a table of methods in the published order, each
// taking the object first. Methods the libraries never call are kept as slots.
using StiSlot = void *;

// Position is the contract: CreateDevice is entry 6, at byte 24 with 4-byte pointers and byte 48
// with 8-byte ones.
struct IStillImageWVtbl {
  HRESULT(SCN_STDMETHOD *QueryInterface)(IStillImageW *self, const void *iid, void **object);
  DWORD(SCN_STDMETHOD *AddRef)(IStillImageW *self);
  DWORD(SCN_STDMETHOD *Release)(IStillImageW *self);
  HRESULT(SCN_STDMETHOD *Initialize)(IStillImageW *self, HINSTANCE instance, DWORD version);
  HRESULT(SCN_STDMETHOD *GetDeviceList)(IStillImageW *self, DWORD type, DWORD flags,
                                        DWORD *itemsReturned, void **buffer);
  HRESULT(SCN_STDMETHOD *GetDeviceInfo)(IStillImageW *self, SCN_WCHAR *deviceName,
                                        void **buffer);
  HRESULT(SCN_STDMETHOD *CreateDevice)(IStillImageW *self, SCN_WCHAR *deviceName, DWORD mode,
                                       IStiDevice **device, void *outer);
  StiSlot GetDeviceValue, SetDeviceValue, GetSTILaunchInformation, RegisterLaunchApplication,
      UnregisterLaunchApplication, EnableHwNotifications, GetHwNotificationState,
      RefreshDeviceBus, LaunchApplicationForDevice, SetupDeviceParameters, WriteToErrorLog;
};

struct IStillImageW {
  const IStillImageWVtbl *lpVtbl;
};

struct IStiDeviceVtbl {
  HRESULT(SCN_STDMETHOD *QueryInterface)(IStiDevice *self, const void *iid, void **object);
  DWORD(SCN_STDMETHOD *AddRef)(IStiDevice *self);
  DWORD(SCN_STDMETHOD *Release)(IStiDevice *self);
  HRESULT(SCN_STDMETHOD *Initialize)(IStiDevice *self, HINSTANCE instance,
                                     const SCN_WCHAR *deviceName, DWORD version, DWORD mode);
  // These six keep LockDevice at entry 10. With one of them dropped, a call to LockDevice would
  // land on GetLastError.
  StiSlot GetCapabilities, GetStatus, DeviceReset, Diagnostic, Escape, GetLastError;
  // The wait is in milliseconds, unlike the seconds of USBSCAN_TIMEOUT.
  HRESULT(SCN_STDMETHOD *LockDevice)(IStiDevice *self, DWORD timeoutMilliseconds);
  HRESULT(SCN_STDMETHOD *UnLockDevice)(IStiDevice *self);
  StiSlot RawReadData, RawWriteData, RawReadCommand, RawWriteCommand, Subscribe,
      GetLastNotificationData, UnSubscribe, GetLastErrorInfo;
};

// Only the table pointer is public; an implementation may keep its own data behind it, so objects
// are used by pointer and not copied or sized by this type.
struct IStiDevice {
  const IStiDeviceVtbl *lpVtbl;
};

}  // namespace scn

// Declared outside the namespace with C linkage so that it links by its plain exported name. The
// interface it hands back is given up through Release.
extern "C" HRESULT SCN_STDMETHOD StiCreateInstanceW(HINSTANCE instance, DWORD version,
                                                    scn::IStillImageW **stillImage,
                                                    void *outer);
