// The translations of the machine's device backend, as plain functions so
// that they are tested without devices: a SCSI command to an sg_io_hdr, the
// sg driver's answer (SCSI status, host and driver status, residue) to what
// the SCSI scanner class reports, and libusb's error codes to Win32 codes.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <string>

#include "platform/classes/scsi_scanner.h"

namespace scn::platform {

// Seconds as SG_IO's milliseconds, held below overflow.
unsigned SgTimeoutMilliseconds(uint32_t seconds);

// Whether a buffer starts and ends on a page boundary.
bool WholePages(const void *data, uint32_t length);

// The sg request for one command: the data straight between the device and
// the command's buffer (direct I/O for data going out, and for data coming in
// to a buffer of whole pages, which can be taken out of the process's reach if
// the command is abandoned), the sense into the command's sense area.
sg_io_hdr_t SgRequest(const ScsiCommand &command);

// What an answered SG_IO (on the device node, for messages) stands for: a host
// or driver status is a request that failed, with its Win32 code and the SRB
// status a class driver reports for it; otherwise the SCSI status, the sense
// bytes written and the bytes moved (the residue taken off).
ScsiOutcome SgOutcome(const sg_io_hdr_t &header, const std::string &node);

// What a command that ran out of time reports: the adapter's time-out, as the
// sg driver answers a command that the kernel timed out (DID_TIME_OUT).
ScsiOutcome SgTimedOut(const std::string &node);

// The Win32 code of a libusb error code (name is libusb's name for it); an
// unknown code is logged and reported as ERROR_GEN_FAILURE.
DWORD UsbError(int code, const std::string &what, const char *name);

}  // namespace scn::platform
