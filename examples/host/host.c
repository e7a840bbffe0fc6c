/*
 * A minimal host: opens a driver, lists the scanners, opens the first one,
 * sends it INQUIRY and closes. Linked against one scanner library; any of the
 * three serves, since they share one interface.
 *
 *   cc host.c $(pkg-config --cflags --libs SP_SCSI scn-logformat) -o host
 *   SCN_BENCH=/usr/local/share/scn/examples/bench.json ./host
 */
#include <scn/logformat.h>
#include <scn/scn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static void SCN_CALL print_log(int level, const char *format, ...) {
  /* The libraries' own directives (%S, %I64x) are not all printf's: the
     formatter that comes with them knows them. */
  char line[512];
  va_list ap;
  va_start(ap, format);
  scn_FormatLogLine(line, sizeof line, format, ap);
  va_end(ap);
  fprintf(stderr, "log [%d] %s\n", level, line);
}

int main(void) {
  void *driver = cSCN_H_OpenDriver(print_log);
  if (driver == NULL) {
    fprintf(stderr, "host: no driver instance\n");
    return 1;
  }
  unsigned int version = 0;
  cSCN_H_ConfigureDriver(driver, SCN_CONFIGURE_VERSION, 0, &version, sizeof version);
  printf("version %u.%u.%u.%u\n", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
         version & 0xFF);

  Dev_Desc_t device;
  int count = 0;
  memset(&device, 0, sizeof device);
  device.size = sizeof device;
  for (int rescan = 1; cSCN_H_GetNextDevice(driver, rescan, &device) == 1; rescan = 0) {
    printf("found %s: %s %s\n", device.deviceName, device.vendor, device.product);
    memset(&device, 0, sizeof device);
    device.size = sizeof device;
    ++count;
  }
  if (count == 0) {
    printf("no scanner\n");
    cSCN_H_CloseDriver(driver);
    return 0;
  }

  memset(&device, 0, sizeof device); /* any device */
  int result = cSCN_H_OpenDevice(driver, &device);
  if (result != SCN_OK) {
    fprintf(stderr, "host: open failed: %d\n", result);
    cSCN_H_CloseDriver(driver);
    return 1;
  }
  unsigned char inquiry[36];
  Command_t command;
  memset(&command, 0, sizeof command);
  command.cdbLength = 6;
  command.cdb[0] = 0x12; /* INQUIRY */
  command.cdb[4] = sizeof inquiry;
  command.data = inquiry;
  command.dataLength = sizeof inquiry;
  command.timeout = 10;
  result = cSCN_H_CMD(driver, &command);
  if (result == SCN_OK)
    printf("inquiry: %.8s %.16s %.4s\n", inquiry + 8, inquiry + 16, inquiry + 32);
  else
    printf("inquiry failed: %d\n", result);
  cSCN_H_CloseDevices(driver);
  cSCN_H_CloseDriver(driver);
  return result == SCN_OK ? 0 : 1;
}
