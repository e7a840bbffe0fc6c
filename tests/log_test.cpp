// Logging of failed system requests: the message text fetched and cleaned, the
// fallback texts, and every form of the line.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/log.h"
#include "stiusb/system_error_log.h"
#include "platform/instrument/instrument.h"
#include "support/host.h"

namespace scn::test {
namespace {

const std::string kFiveQuestionMarks(5, '?');

class SystemErrorLine : public ::testing::Test {
 protected:
  void SetUp() override { ClearLog(); }
  // Takes back the text set for code 31; the device label test expects the system's own text for
  // it.
  void TearDown() override { instrument::OverrideMessageText(31, nullptr); }

  // The code travels through the thread's last error, so it is set after the log is cleared and
  // right before the call. Gives an empty string when nothing was logged.
  std::string LineFor(DWORD code, const char *fallback = "'???^") {
    ClearLog();
    SetLastError(code);
    LogSystemError(RecordLog, fallback, 1, "SP_SCSI: IO Error");
    return Log().empty() ? "" : Log().back().text;
  }
};

TEST_F(SystemErrorLine, EndsWithTheCleanedSystemText) {
  // The two spaces before the closing quote are the text's carriage return and line feed, each
  // blanked on its own.
  EXPECT_EQ(LineFor(50), "SP_SCSI: IO Error (50) 'The request is not supported.  '");
  EXPECT_EQ(Log().back().level, 1);
  EXPECT_EQ(Log().back().format, "%s (%d) '%s'");
  EXPECT_EQ(lastSystemError, 50);
}

TEST_F(SystemErrorLine, BlanksControlAndNationalCharacters) {
  instrument::OverrideMessageText(31, "Ger\xE4t\tdefekt\r\n");
  EXPECT_EQ(LineFor(31), "SP_SCSI: IO Error (31) 'Ger t defekt  '");
}

TEST_F(SystemErrorLine, ShowsInsertsAsTheyStand) {
  instrument::OverrideMessageText(31, "Device %1 failed.\r\n");
  EXPECT_EQ(LineFor(31), "SP_SCSI: IO Error (31) 'Device %1 failed.  '");
}

TEST_F(SystemErrorLine, UsesTheFallbackWhenTheSystemHasNoText) {
  // The fallback goes between the format's quotes unchanged; the default begins with a quote
  // itself, hence two in a row.
  EXPECT_EQ(LineFor(12345), "SP_SCSI: IO Error (12345) ''???^'");
  EXPECT_EQ(LineFor(12345, "?????"), "SP_SCSI: IO Error (12345) '" + kFiveQuestionMarks + "'");
  EXPECT_EQ(lastSystemError, 12345);
}

TEST_F(SystemErrorLine, NamesTheStillImageDeviceByModelNameOrLocalName) {
  Dev_Desc_t d{};
  const SCN_WCHAR local[] = u"Flatbed \u00e9 1";
  DeviceLabel label{&d, local};
  struct Case {
    const char *model;
    const char *name;
    const char *expected;
  };
  // The unit is appended to the model, ACME_Flat and 1 giving ACME_Flat_1, and goes when the model
  // is empty. The local name, turned from UTF-16 to UTF-8, appears once both other names are
  // empty.
  const Case cases[] = {
      {"ACME_Flat", "Usbscan0", "SP_USB Usbscan0 ACME_Flat_1 Write CDB Failed (31)'A device attached to the system is not functioning.  '"},
      {"", "Usbscan0", "SP_USB Usbscan0 Write CDB Failed (31)'A device attached to the system is not functioning.  '"},
      {"", "", "SP_USB Flatbed \xC3\xA9 1 Write CDB Failed (31)'A device attached to the system is not functioning.  '"},
  };
  // The label points at d, so changes made here and in the loop reach it.
  d.unit = 1;
  for (const Case &c : cases) {
    std::strcpy(d.model, c.model);
    std::strcpy(d.deviceName, c.name);
    ClearLog();
    SetLastError(31);
    LogSystemErrorForDevice(RecordLog, "?????", &label, 4, "Write CDB Failed");
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0].text, c.expected);
    EXPECT_EQ(Log()[0].level, 4);
  }
  // Without a label the device part drops out, and a space stands between the code and the text,
  // unlike in the lines above.
  ClearLog();
  SetLastError(12345);
  LogSystemErrorForDevice(RecordLog, "?????", nullptr, 1, "GetDeviceList failed or empty");
  EXPECT_EQ(Log()[0].text, "SP_USB GetDeviceList failed or empty (12345) '" + kFiveQuestionMarks + "'");
}

}  // namespace
}  // namespace scn::test
