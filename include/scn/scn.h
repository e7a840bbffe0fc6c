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
 * on Linux, scnplatform.dll beside the bench variants on Windows) may be called
 * from any thread.
 *
 * Unloading: a host must not unload a library (FreeLibrary, dlclose) while
 * another of its threads is inside a call of that library, or may still make
 * one: the library's code goes from under that thread and the process crashes
 * (a library unloaded 60 ms into a 1200 dpi scan that another thread is
 * reading faults in the unloaded code). Let the call return first (stop the
 * scan between two READs and join the thread), close the instances
 * (SCN_H_CloseDevices, SCN_H_CloseDriver), then unload. Nor may a host load or
 * unload a library from its own DllMain. A library left loaded until the
 * process ends needs nothing of this.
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
 * code units) and %I64x (a 64-bit integer in lowercase hexadecimal); on Windows
 * the C runtime's printf family reads both (vsnprintf into a buffer of the
 * host's). The library calls it during its own calls, on the calling thread;
 * the format and its arguments last only as long as the callback runs, and the
 * callback must not call the library. Levels 1 to 4 are failures, 5 progress,
 * 9 instances made and closed.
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
  uint32_t size; /* at least 245 into SCN_H_GetNextDevice, 245 from it; 0 from SCN_H_OpenDevice */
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

/*
 * What each entry point returns and writes (the C twins alike).
 *
 * SCN_H_OpenDriver(callback)
 *   The handle of a new driver instance, or null: no memory; SP_USB could not
 *   start the still-image framework (logged at level 1 through callback);
 *   or, for a bench variant, its platform library serves no device because
 *   the bench file or recording it was named cannot be read (the line at
 *   level 1 through callback names the file). callback may be null: nothing
 *   is logged then. Each call gives an instance of its own.
 *
 * SCN_H_CloseDriver(handle)
 *   SCN_OK, both slots' devices closed and the instance given back; the
 *   handle answers SCN_E_HANDLE from then on. SCN_E_HANDLE for a handle that
 *   is not a live instance of this library.
 *
 * SCN_H_ConfigureDriver / ConfigureDriver(handle, request, option, buffer,
 *   bufferSize): the version query. With request SCN_CONFIGURE_VERSION (0),
 *   option 0, and a buffer of at least 4 bytes: SCN_OK, and the first 4 bytes
 *   of buffer hold one unsigned 32-bit value, in the machine's byte order, of
 *   the product version a.b.c.d packed a << 24 | b << 16 | c << 8 | d (2.0.0.1
 *   is 0x02000001; 0 when the library's version resource cannot be read).
 *   Nothing else of buffer is written. A null buffer, bufferSize below 4, or
 *   another request or option: SCN_E_UNSUPPORTED, buffer untouched. A handle
 *   that is not live: SCN_E_HANDLE, except from SP_SCSI's ConfigureDriver,
 *   which answers any handle, null included.
 *
 * SCN_H_GetNextDevice(handle, rescan, descriptor)
 *   The record is the filter going in and the device coming out.
 *   1: the next device the filter passes; the record's 245 bytes are
 *      overwritten with the device's, size 245.
 *   0: no further device passes (the walk is at its end; the next call with
 *      rescan set starts it again), and also for a null record or a size
 *      below 245 (0 included): then nothing is written and no device is
 *      looked for.
 *   SCN_E_HANDLE for a handle that is not live.
 *   rescan not 0, and the first call of an instance, look for the devices
 *   anew and start at the first; rescan 0 goes on after the last device
 *   returned, whatever filter is given (the place in the walk is shared). A
 *   1 overwrites the filter: give the filter again before the next call (all
 *   zero with size 245 passes every device).
 *
 * SCN_H_OpenDevice(handle, descriptor)
 *   Opens the first device (in the walk's order) that the record passes as a
 *   filter, into slot 0 when it is free, otherwise into slot 1; slot 1 takes
 *   only a device on slot 0's SCSI port and bus (SP_SCSI) or of slot 0's USB
 *   vendor (SP_QZUSB, SP_USB). Finds the devices first when none are known.
 *   SCN_OK: the device's record is written over the caller's, with size 0.
 *   SCN_E_HANDLE: both slots in use, no device passes, the first that passes
 *   does not open, a null record, or a handle that is not live; the record is
 *   unchanged. The record must be 245 bytes; its size is not read. Opening
 *   twice with the same filter tries the same device for slot 1: tell the
 *   second device apart (unit, serial, deviceName).
 *
 * SCN_H_CloseDevices(handle)
 *   SCN_OK: both slots' devices closed and both slots free; the devices found
 *   stay known (the next SCN_H_OpenDevice fills slot 0 without looking for
 *   them again). SCN_E_HANDLE for a handle that is not live.
 *
 * SCN_H_CMD(handle, command)
 *   Sends one command to slot 1 when any of bits 5 to 7 of cdb[1] is set and
 *   slot 1 is in use (the device sees those bits cleared), otherwise to slot
 *   0. Returns SCN_OK, SCN_E_CHECK_CONDITION with the 14 bytes of sense data
 *   in sense, or another result code above; SCN_E_PARAM for a null command
 *   or a cdbLength of 0 or above 16; SCN_E_HANDLE for a handle that is not
 *   live. It writes into the record only sense (on SCN_E_CHECK_CONDITION) and,
 *   for a data-in phase, at most dataLength bytes of data; how many arrived
 *   is not returned (a READ tells by its sense, below). A command for a slot
 *   without an open device -- never opened, or closed by SCN_H_CloseDevices
 *   -- is taken as one for a device that was lost: the library may look for
 *   the same device again and send the command to it (the slot stays free),
 *   or answer SCN_E_DEVICE_LOST. Open a device before commanding it.
 *
 * The end of a scanned image: a READ (10) that reaches past the image's end
 *   answers SCN_E_CHECK_CONDITION with sense key 0, NO SENSE
 *   ((sense[2] & 0x0F) == 0), and EOM or ILI set ((sense[2] & 0x60) != 0).
 *   That is the end, not a failure: when sense[0] & 0x80 (the information
 *   field is valid), sense[3] to sense[6] hold the residue, big-endian, the
 *   bytes asked for that did not come, so dataLength less the residue did
 *   arrive at the start of data; without that bit none did. Any other sense
 *   key is a failure.
 */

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
