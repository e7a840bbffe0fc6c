/*
 * Scanner driver interface: the entry points that SP_SCSI, SP_QZUSB and SP_USB
 * export, and the records that cross them.
 *
 * A host loads one of the three libraries by file name, opens a driver instance
 * with SCN_H_OpenDriver, walks the scanners with SCN_H_GetNextDevice, opens one
 * into slot 0 (and optionally a second one into slot 1) with SCN_H_OpenDevice and
 * sends SCSI commands with SCN_H_CMD. The logical unit bits of cdb[1] (bits 5 to
 * 7) pick slot 1 when it is in use; they are cleared in the CDB the device sees.
 *
 * Every entry point exists twice: under its C++ name (typed, as declared below)
 * and with C linkage under the same name with a leading lowercase 'c'
 * (cSCN_H_OpenDriver ...), except ConfigureDriver, which has only its C++ name.
 * This header compiles as C (declaring the C twins only) and as C++.
 *
 * Threads: a host calls each library from one thread at a time. One thread per
 * instance is not enough: the instances of a library share its devices and
 * values, so no two calls into the same library may run at once, whichever
 * instances they name. The three libraries may run in parallel, each called from
 * a thread of its own, and the platform library that they call (libscnplatform
 * on Linux) may be called from any thread.
 *
 * Handles: every entry point that takes a handle answers SCN_E_HANDLE when the
 * handle is not a live instance of that library: null, closed (a second
 * SCN_H_CloseDriver included), another library's instance or a pointer that
 * never was one. The library keeps the set of its live instances and compares
 * the handle with them, never reading through it. ConfigureDriver of SP_SCSI
 * alone tests no handle and serves any. A closed handle whose memory a later
 * SCN_H_OpenDriver was given again names that new instance.
 */
#ifndef SCN_SCN_H
#define SCN_SCN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define SCN_CALL __cdecl
#else
#define SCN_CALL
#endif

#ifndef SCN_API
#define SCN_API
#endif

/* An unsigned 32-bit integer, spelt as the 32-bit Windows interface spells it. */
#if defined(_WIN32)
typedef unsigned long SCN_ULONG;
#else
typedef uint32_t SCN_ULONG;
#endif

/* Result codes: 0 for success, negative for failure. */
#define SCN_OK 0
#define SCN_E_HANDLE (-510)          /* not a live instance, or no device could be opened */
#define SCN_E_PARAM (-768)           /* bad command record */
#define SCN_E_UNSUPPORTED (-1)       /* configuration request refused */
#define SCN_E_CHECK_CONDITION (-18194) /* the device reported CHECK CONDITION; sense holds data */
#define SCN_E_BUSY (-1284)           /* the device reported BUSY */
#define SCN_E_DEVICE_LOST (-1283)    /* the device is gone, or the command did not reach it */
#define SCN_E_TRANSFER (-1057)       /* transfer failure; both slots were closed (SP_USB) */
#define SCN_E_IO (-1031)             /* the SCSI request to the system failed (SP_SCSI) */
#define SCN_E_STATUS (-1030)         /* a SCSI or request status without its own code (SP_SCSI) */
#define SCN_E_NO_DEVICE (-5)         /* the class driver reported no device (SP_SCSI) */
#define SCN_E_NOT_BOUND (-288)       /* the slot has no framing bound (USB libraries) */
#define SCN_E_NO_MEMORY (-3840)      /* no memory for a data-out packet (USB libraries) */
#define SCN_E_INQUIRY (-289)         /* vendor inquiry failed while probing (SP_QZUSB, internal) */

/* Log levels used by the libraries. */
#define SCN_LOG_SYSTEM_ERROR 1
#define SCN_LOG_PHASE_ERROR 4
#define SCN_LOG_PROGRESS 5
#define SCN_LOG_INSTANCE 9

/* The configuration request that the libraries serve: the product version query. */
#define SCN_CONFIGURE_VERSION 0

/*
 * The host's log callback: a level and a printf-style format with its arguments,
 * passed unformatted. The formats use %s, %d, %04x, %S (a string of 16-bit UTF-16
 * code units) and %I64x (a 64-bit integer in lowercase hexadecimal).
 */
typedef void(SCN_CALL *LogCallback)(int level, const char *format, ...);

/*
 * One SCSI command. A data phase exists only when data is not null and
 * dataLength is not 0; dataOut then gives its direction (0: device to host).
 * timeout is in seconds, 0 meaning 20. The library writes only sense (14 bytes,
 * on SCN_E_CHECK_CONDITION) and, for a data-in phase, the data buffer.
 */
typedef struct Command_t {
  int32_t dataOut;
  int32_t cdbLength; /* 1 to 16 */
  uint8_t cdb[16];
  uint32_t dataLength;
  void *data;
  int32_t timeout;
  uint8_t sense[14];
} Command_t;

/*
 * One scanner, byte-packed, 245 bytes. As a filter, bytes 4 to 140 (vendor
 * through unit) count: a 0x00 byte matches anything, a 0xFF byte matches 0x00 or
 * 0x01, any other byte matches itself. Text fields end in a NUL inside their 32
 * bytes.
 */
#pragma pack(push, 1)
typedef struct Dev_Desc_t {
  uint32_t size; /* at least 245 on input to SCN_H_GetNextDevice, 245 on output */
  char vendor[32];
  char product[32];
  char revision[32];
  char model[32];
  uint8_t serial[8];
  uint8_t unit;
  char deviceName[32];
  uint32_t maxTransfer; /* largest data phase accepted in one command */
  uint8_t reserved[68];
} Dev_Desc_t;
#pragma pack(pop)

#define SCN_DEV_DESC_SIZE 245u

#ifdef __cplusplus
#define SCN_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define SCN_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

SCN_STATIC_ASSERT(sizeof(Dev_Desc_t) == 245, "Dev_Desc_t is 245 bytes");
SCN_STATIC_ASSERT(offsetof(Dev_Desc_t, vendor) == 4, "vendor at 4");
SCN_STATIC_ASSERT(offsetof(Dev_Desc_t, product) == 36, "product at 36");
SCN_STATIC_ASSERT(offsetof(Dev_Desc_t, revision) == 68, "revision at 68");
SCN_STATIC_ASSERT(offsetof(Dev_Desc_t, model) == 100, "model at 100");
SCN_STATIC_ASSERT(offsetof(Dev_Desc_t, serial) == 132, "serial at 132");
SCN_STATIC_ASSERT(offsetof(Dev_Desc_t, unit) == 140, "unit at 140");
SCN_STATIC_ASSERT(offsetof(Dev_Desc_t, deviceName) == 141, "deviceName at 141");
SCN_STATIC_ASSERT(offsetof(Dev_Desc_t, maxTransfer) == 173, "maxTransfer at 173");

SCN_STATIC_ASSERT(offsetof(Command_t, dataOut) == 0, "dataOut at 0");
SCN_STATIC_ASSERT(offsetof(Command_t, cdbLength) == 4, "cdbLength at 4");
SCN_STATIC_ASSERT(offsetof(Command_t, cdb) == 8, "cdb at 8");
SCN_STATIC_ASSERT(offsetof(Command_t, dataLength) == 24, "dataLength at 24");
#if UINTPTR_MAX == 0xFFFFFFFFu
SCN_STATIC_ASSERT(offsetof(Command_t, data) == 28, "data at 28");
SCN_STATIC_ASSERT(offsetof(Command_t, timeout) == 32, "timeout at 32");
SCN_STATIC_ASSERT(offsetof(Command_t, sense) == 36, "sense at 36");
SCN_STATIC_ASSERT(sizeof(Command_t) == 52, "Command_t is 52 bytes with 4-byte alignment");
#else
SCN_STATIC_ASSERT(offsetof(Command_t, data) == 32, "data at 32");
SCN_STATIC_ASSERT(offsetof(Command_t, timeout) == 40, "timeout at 40");
SCN_STATIC_ASSERT(offsetof(Command_t, sense) == 44, "sense at 44");
SCN_STATIC_ASSERT(sizeof(Command_t) == 64, "Command_t is 64 bytes in a 64-bit build");
#endif

#ifdef __cplusplus
/* The handle type of ConfigureDriver; never defined. */
struct HDRVHANDLE;

SCN_API void *SCN_CALL SCN_H_OpenDriver(LogCallback callback);
SCN_API int SCN_CALL SCN_H_CloseDriver(void *handle);
SCN_API int SCN_CALL SCN_H_ConfigureDriver(void *handle, SCN_ULONG request, int option,
                                           void *buffer, SCN_ULONG bufferSize);
SCN_API int SCN_CALL ConfigureDriver(HDRVHANDLE *handle, SCN_ULONG request, int option,
                                     void *buffer, SCN_ULONG bufferSize);
SCN_API int SCN_CALL SCN_H_GetNextDevice(void *handle, int rescan, Dev_Desc_t *descriptor);
SCN_API int SCN_CALL SCN_H_OpenDevice(void *handle, Dev_Desc_t *descriptor);
SCN_API int SCN_CALL SCN_H_CloseDevices(void *handle);
SCN_API int SCN_CALL SCN_H_CMD(void *handle, Command_t *command);

extern "C" {
#endif

SCN_API void *SCN_CALL cSCN_H_OpenDriver(LogCallback callback);
SCN_API int SCN_CALL cSCN_H_CloseDriver(void *handle);
SCN_API int SCN_CALL cSCN_H_ConfigureDriver(void *handle, SCN_ULONG request, int option,
                                            void *buffer, SCN_ULONG bufferSize);
SCN_API int SCN_CALL cSCN_H_GetNextDevice(void *handle, int rescan, Dev_Desc_t *descriptor);
SCN_API int SCN_CALL cSCN_H_OpenDevice(void *handle, Dev_Desc_t *descriptor);
SCN_API int SCN_CALL cSCN_H_CloseDevices(void *handle);
SCN_API int SCN_CALL cSCN_H_CMD(void *handle, Command_t *command);

#ifdef __cplusplus
}
#endif

#endif /* SCN_SCN_H */
