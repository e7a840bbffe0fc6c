// The machine backend's translations, without devices: a command to SG_IO's
// request and the sg driver's answer back, and libusb's errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "platform/linux/translate.h"

namespace scn::platform {
namespace {

TEST(SgRequest, CarriesTheCommandStraightFromTheCallersBuffers) {
  uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint8_t> memory(3 * page);
  // The shift is between 1 and page bytes: a start 16 bytes into a page moves on by page - 16, an
  // aligned one by a whole page. At least two of the three pages are then left, enough for the
  // case that takes a page from pages + 16.
  uint8_t *pages = memory.data() + (page - reinterpret_cast<uintptr_t>(memory.data()) % page);
  uint8_t sense[18];
  struct Case {
    ScsiDirection direction;
    uint8_t *data;
    uint32_t length;
    int sgDirection;
    unsigned flags;
  };
  // Data comes in straight only to whole pages, which an abandoned command's
  // late data can be kept out of.
  const Case cases[] = {
      {ScsiDirection::In, pages, page, SG_DXFER_FROM_DEV, SG_FLAG_DIRECT_IO},
      {ScsiDirection::In, pages + 16, page, SG_DXFER_FROM_DEV, 0},
      {ScsiDirection::In, pages, 36, SG_DXFER_FROM_DEV, 0},
      {ScsiDirection::Out, pages + 16, 36, SG_DXFER_TO_DEV, SG_FLAG_DIRECT_IO},
      {ScsiDirection::Unspecified, pages, 36, -5, 0},  // SG_DXFER_UNKNOWN: the device decides
      {ScsiDirection::In, nullptr, 0, SG_DXFER_NONE, 0},
      {ScsiDirection::None, nullptr, 0, SG_DXFER_NONE, 0},
  };
  // The pointers must come back as the caller's own, not as copies, so the command block, sense
  // and data have to outlive the request. An In command with no buffer and length 0 becomes
  // SG_DXFER_NONE, while an Out one from pages + 16 still goes direct: whole pages matter for
  // incoming data alone.
  for (const Case &c : cases) {
    const ScsiCommand command{cdb, 6, c.direction, c.data, c.length, sense, sizeof sense, 30};
    const sg_io_hdr_t header = SgRequest(command);
    EXPECT_EQ(header.interface_id, 'S');
    EXPECT_EQ(header.cmdp, cdb);
    EXPECT_EQ(header.cmd_len, 6);
    EXPECT_EQ(header.dxfer_direction, c.sgDirection);
    EXPECT_EQ(header.flags, c.flags);
    EXPECT_EQ(header.dxferp, c.data);
    EXPECT_EQ(header.dxfer_len, c.length);
    EXPECT_EQ(header.sbp, sense);
    EXPECT_EQ(header.mx_sb_len, sizeof sense);
    EXPECT_EQ(header.timeout, 30000u);
  }
  // Seconds become milliseconds, 30 giving 30000. 0xFFFFFFFF times 1000 does not fit an unsigned
  // int, so the result stops at the largest value instead of wrapping to a shorter time-out.
  EXPECT_EQ(SgTimeoutMilliseconds(0xFFFFFFFFu), UINT_MAX);
}

TEST(SgOutcome, SortsTheAnswerIntoTheDevicesWordAndTheAdaptersFailure) {
  struct Case {
    const char *what;
    uint8_t status;
    uint16_t host, driver;
    int resid;
    DWORD error;
    uint8_t srb;
    uint32_t transferred;
  };
  // The bytes transferred are the request's 64 less the residue: 64 - 28 = 36, and a residue of
  // 100 gives 0 rather than a wrapped unsigned number. CHECK CONDITION counts as success even with
  // a driver status of 0x08, because the device did answer; status and sense carry what it said.
  const Case cases[] = {
      {"GOOD", 0x00, 0, 0, 0, ERROR_SUCCESS, SRB_STATUS_SUCCESS, 64},
      {"a short answer", 0x00, 0, 0, 28, ERROR_SUCCESS, SRB_STATUS_SUCCESS, 36},
      {"a residue past the length", 0x00, 0, 0, 100, ERROR_SUCCESS, SRB_STATUS_SUCCESS, 0},
      {"CHECK CONDITION, sense with it", 0x02, 0, 0x08, 0, ERROR_SUCCESS, SRB_STATUS_SUCCESS, 64},
      {"no connection", 0, 0x01, 0, 0, ERROR_DEVICE_NOT_CONNECTED, 0x0A, 0},
      {"the command timed out", 0, 0x03, 0, 0, ERROR_SEM_TIMEOUT, 0x09, 0},
      {"aborted", 0, 0x05, 0, 0, ERROR_OPERATION_ABORTED, 0x02, 0},
      {"the bus was reset", 0, 0x08, 0, 0, ERROR_BUS_RESET, 0x0E, 0},
      {"the transport went away", 0, 0x0E, 0, 0, ERROR_DEVICE_NOT_CONNECTED, SRB_STATUS_NO_DEVICE,
       0},
      {"the driver timed out", 0, 0, 0x06, 0, ERROR_SEM_TIMEOUT, 0x09, 0},
      {"an unknown host status", 0, 0x3F, 0, 0, ERROR_GEN_FAILURE, SRB_STATUS_ERROR, 0},
  };
  for (const Case &c : cases) {
    sg_io_hdr_t header{};
    header.status = c.status;
    header.host_status = c.host;
    header.driver_status = c.driver;
    header.resid = c.resid;
    header.dxfer_len = 64;
    header.sb_len_wr = c.status == 0x02 ? 18 : 0;
    const ScsiOutcome outcome = SgOutcome(header, "/dev/sg0");
    EXPECT_EQ(outcome.error, c.error) << c.what;
    EXPECT_EQ(outcome.srbStatus, c.srb) << c.what;
    // A failed outcome is held to its error and SRB status alone, so the zeros in the last column
    // of those rows are not compared.
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(outcome.status, c.status) << c.what;
      EXPECT_EQ(outcome.transferred, c.transferred) << c.what;
      EXPECT_EQ(outcome.senseLength, header.sb_len_wr) << c.what;
    }
  }
  // A command abandoned past its time-out fails as one the kernel timed out.
  const ScsiOutcome abandoned = SgTimedOut("/dev/sg0");
  EXPECT_EQ(abandoned.error, ERROR_SEM_TIMEOUT);
  EXPECT_EQ(abandoned.srbStatus, 0x09);
}

TEST(UsbError, MapsLibusbCodesToWin32Codes) {
  // A stall and an unknown code share ERROR_GEN_FAILURE, so the result alone does not tell them
  // apart.
  const std::pair<int, DWORD> cases[] = {
      {-4, ERROR_DEVICE_NOT_CONNECTED},  // no device
      {-7, ERROR_SEM_TIMEOUT},           // time-out
      {-9, ERROR_GEN_FAILURE},           // a stalled endpoint
      {-3, ERROR_ACCESS_DENIED},        {-6, ERROR_BUSY},
      {-99, ERROR_GEN_FAILURE},  // unknown: logged
  };
  for (auto [code, win32] : cases) EXPECT_EQ(UsbError(code, "bulk read", "test"), win32) << code;
}

}  // namespace
}  // namespace scn::platform
