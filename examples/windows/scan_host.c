/* clang-format off */
/*
 * A scanning host for Windows, in C: it opens a driver instance, lists the
 * scanners the library finds, opens the first, asks its INQUIRY and scans a
 * window of 2 x 1 inches at 100 dpi in grey (SET WINDOW, SCAN, then READ to
 * the end of the image) into scan_host.pgm in the current folder. Any of the
 * three libraries serves: they share one interface. It calls only the
 * library and the Win32 API (no C runtime function), so that it builds alike
 * with any Windows toolchain.
 *
 * Built in the package's folder, against the import library of the package's
 * width (32-bit or 64-bit, as the host):
 *   MSVC, in a Developer Command Prompt of that width:
 *     cl /nologo /W3 /I include examples\host\scan_host.c lib\msvc\SP_SCSI.lib user32.lib
 *   mingw-w64 (i686-w64-mingw32-gcc for 32 bits, x86_64-w64-mingw32-gcc for 64):
 *     gcc -I include examples/host/scan_host.c lib/mingw/libSP_SCSI.dll.a -static-libgcc -o scan_host.exe
 * scan_host.exe then needs SP_SCSI.dll: beside it, or first on the DLL search
 * path. On the bench, with the bench variants beside it:
 *   copy bench\*.dll .
 *   set SCN_BENCH=examples\bench.json
 *   scan_host.exe
 */
/* clang-format on */
#include <stdarg.h>
#include <windows.h>

#include "scn/scn.h"

/* The window: 100 dpi, 2 x 1 inches from the top left corner, 8-bit grey.
   Positions and sizes are in 1/1200 inch. */
#define DPI 100
#define WIDTH_UNITS 2400
#define LENGTH_UNITS 1200
#define PIXELS (WIDTH_UNITS * DPI / 1200)
#define LINES (LENGTH_UNITS * DPI / 1200)

static HANDLE output;

static void Print(const char *format, ...) {
  char line[1100]; /* wvsprintf writes at most 1024 characters */
  va_list ap;
  DWORD written;
  int length;
  va_start(ap, format);
  length = wvsprintfA(line, format, ap);
  va_end(ap);
  if (length > 0) WriteFile(output, line, (DWORD)length, &written, NULL);
}

/* The libraries' log lines: printf-style formats, their arguments unformatted.
   wvsprintf knows their directives (%s, %d, %04x, %S for UTF-16 text). */
static void SCN_CALL Log(int level, const char *format, ...) {
  char line[1100];
  va_list ap;
  va_start(ap, format);
  wvsprintfA(line, format, ap);
  va_end(ap);
  Print("log [%d] %s\r\n", level, line);
}

static void Zero(void *memory, SIZE_T bytes) {
  volatile unsigned char *at = (volatile unsigned char *)memory;
  while (bytes-- > 0) *at++ = 0;
}

/* A command record: the CDB's bytes, and a data phase when data is given. */
static void MakeCommand(Command_t *command, const unsigned char *cdb, int length, void *data,
                        unsigned long dataLength, int dataOut) {
  int i;
  Zero(command, sizeof *command);
  command->cdbLength = length;
  for (i = 0; i < length; ++i) command->cdb[i] = cdb[i];
  command->data = data;
  command->dataLength = dataLength;
  command->dataOut = dataOut;
  command->timeout = 20;
}

static void Put32(unsigned char *at, unsigned long value) {
  at[0] = (unsigned char)(value >> 24);
  at[1] = (unsigned char)(value >> 16);
  at[2] = (unsigned char)(value >> 8);
  at[3] = (unsigned char)value;
}

static void PrintSense(const char *step, int result, const Command_t *command) {
  if (result == SCN_E_CHECK_CONDITION)
    Print("%s: CHECK CONDITION, sense key 0x%x, ASC 0x%02x, ASCQ 0x%02x\r\n", step,
          command->sense[2] & 0x0F, command->sense[12], command->sense[13]);
  else
    Print("%s failed: %d\r\n", step, result);
}

/* SET WINDOW, SCAN and READ (10) until the end of the image, written to file.
   Returns 0 when the whole image arrived. */
static int Scan(void *driver, unsigned long maxTransfer, HANDLE file) {
  static unsigned char buffer[16384];
  unsigned char window[48];
  unsigned char id = 0;
  unsigned long total = 0, reads = 0, chunk;
  const unsigned char setWindow[10] = {0x24, 0, 0, 0, 0, 0, 0, 0, sizeof window, 0};
  const unsigned char scan[6] = {0x1B, 0, 0, 0, 1, 0}; /* one window, id 0 */
  Command_t command;
  DWORD written;
  int result;

  /* The window parameter list: an 8-byte header, then one 40-byte window
     descriptor (its length in byte 7 of the header). */
  Zero(window, sizeof window);
  window[7] = 40;
  window[8 + 2] = window[8 + 4] = DPI >> 8; /* resolution across, then down */
  window[8 + 3] = window[8 + 5] = DPI & 0xFF;
  Put32(window + 8 + 6, 0);             /* left */
  Put32(window + 8 + 10, 0);            /* top */
  Put32(window + 8 + 14, WIDTH_UNITS);  /* width */
  Put32(window + 8 + 18, LENGTH_UNITS); /* length */
  window[8 + 25] = 2;                   /* grey */
  window[8 + 26] = 8;                   /* bits per pixel */
  MakeCommand(&command, setWindow, 10, window, sizeof window, 1);
  result = cSCN_H_CMD(driver, &command);
  if (result != SCN_OK) {
    PrintSense("SET WINDOW", result, &command);
    return 1;
  }
  MakeCommand(&command, scan, 6, &id, 1, 1);
  result = cSCN_H_CMD(driver, &command);
  if (result != SCN_OK) {
    PrintSense("SCAN", result, &command);
    return 1;
  }

  chunk = maxTransfer != 0 && maxTransfer < sizeof buffer ? maxTransfer : sizeof buffer;
  for (;;) {
    unsigned long got = chunk;
    int ended = 0;
    unsigned char read[10] = {0x28, 0, 0 /* image data */, 0, 0, 0, 0, 0, 0, 0};
    read[6] = (unsigned char)(chunk >> 16); /* the transfer length, bytes 6 to 8 */
    read[7] = (unsigned char)(chunk >> 8);
    read[8] = (unsigned char)chunk;
    MakeCommand(&command, read, 10, buffer, chunk, 0);
    result = cSCN_H_CMD(driver, &command);
    ++reads;
    if (result == SCN_E_CHECK_CONDITION && (command.sense[2] & 0x0F) == 0 &&
        (command.sense[2] & 0x60) != 0) {
      /* The end of the image: NO SENSE with EOM or ILI. With the valid bit,
         the information field (bytes 3 to 6) is the residue, the bytes asked
         for that did not come; what came is at the start of the buffer. */
      unsigned long residue = chunk;
      if (command.sense[0] & 0x80)
        residue = (unsigned long)command.sense[3] << 24 | (unsigned long)command.sense[4] << 16 |
                  (unsigned long)command.sense[5] << 8 | command.sense[6];
      got = residue <= chunk ? chunk - residue : 0;
      ended = 1;
    } else if (result != SCN_OK) {
      PrintSense("READ", result, &command);
      return 1;
    }
    if (got > 0 && !WriteFile(file, buffer, got, &written, NULL)) {
      Print("writing the image failed: error %lu\r\n", GetLastError());
      return 1;
    }
    total += got;
    if (ended) break;
  }
  Print("scanned %lu bytes in %lu READs (%d x %d pixels, %d expected)\r\n", total, reads, PIXELS,
        LINES, PIXELS * LINES);
  return total == PIXELS * LINES ? 0 : 1;
}

int main(void) {
  void *driver;
  SCN_ULONG version = 0;
  Dev_Desc_t device;
  int found = 0, tries, result, failed;
  unsigned char inquiry[36];
  const unsigned char inquiryCdb[6] = {0x12, 0, 0, 0, sizeof inquiry, 0};
  const unsigned char testUnitReady[6] = {0, 0, 0, 0, 0, 0};
  Command_t command;
  HANDLE file;
  DWORD written;
  char header[32];
  int headerLength;

  output = GetStdHandle(STD_OUTPUT_HANDLE);
  driver = cSCN_H_OpenDriver(Log);
  if (driver == NULL) {
    Print("no driver instance (a log line above says why)\r\n");
    return 1;
  }
  /* The product version, a.b.c.d packed into one 32-bit value. */
  if (cSCN_H_ConfigureDriver(driver, SCN_CONFIGURE_VERSION, 0, &version, sizeof version) == SCN_OK)
    Print("version %lu.%lu.%lu.%lu\r\n", (unsigned long)(version >> 24),
          (unsigned long)(version >> 16 & 0xFF), (unsigned long)(version >> 8 & 0xFF),
          (unsigned long)(version & 0xFF));

  /* The walk: 1 for each device the filter passes, 0 at the end. The record
     is overwritten with the device found, so the filter (all zero: every
     device) is given again for each call. */
  Zero(&device, sizeof device);
  device.size = sizeof device;
  for (result = cSCN_H_GetNextDevice(driver, 1, &device); result == 1;
       result = cSCN_H_GetNextDevice(driver, 0, &device)) {
    Print("found %s: %s %s (%s)\r\n", device.deviceName, device.vendor, device.product,
          device.model);
    ++found;
    Zero(&device, sizeof device);
    device.size = sizeof device;
  }
  if (found == 0) {
    Print("no scanner\r\n");
    cSCN_H_CloseDriver(driver);
    return 1;
  }

  /* The first device into slot 0; the record comes back as the device's. */
  Zero(&device, sizeof device);
  result = cSCN_H_OpenDevice(driver, &device);
  if (result != SCN_OK) {
    Print("open failed: %d\r\n", result);
    cSCN_H_CloseDriver(driver);
    return 1;
  }
  Print("opened %s (%s), at most %lu bytes a command\r\n", device.deviceName, device.model,
        (unsigned long)device.maxTransfer);

  MakeCommand(&command, inquiryCdb, 6, inquiry, sizeof inquiry, 0);
  result = cSCN_H_CMD(driver, &command);
  if (result != SCN_OK) {
    PrintSense("INQUIRY", result, &command);
    cSCN_H_CloseDevices(driver);
    cSCN_H_CloseDriver(driver);
    return 1;
  }
  /* Vendor (8 bytes), product (16) and revision (4), from byte 8. */
  Print("inquiry: %.8s %.16s %.4s\r\n", (char *)inquiry + 8, (char *)inquiry + 16,
        (char *)inquiry + 32);

  /* Ready: TEST UNIT READY until it answers SCN_OK (a lamp may warm up). */
  for (tries = 0; tries < 30; ++tries) {
    MakeCommand(&command, testUnitReady, 6, NULL, 0, 0);
    result = cSCN_H_CMD(driver, &command);
    if (result == SCN_OK) break;
    Sleep(500);
  }

  file = CreateFileW(L"scan_host.pgm", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     NULL);
  if (file == INVALID_HANDLE_VALUE) {
    Print("cannot create scan_host.pgm: error %lu\r\n", GetLastError());
    failed = 1;
  } else {
    headerLength = wsprintfA(header, "P5\n%d %d\n255\n", PIXELS, LINES);
    WriteFile(file, header, (DWORD)headerLength, &written, NULL);
    failed = result == SCN_OK ? Scan(driver, device.maxTransfer, file) : 1;
    if (result != SCN_OK) PrintSense("TEST UNIT READY", result, &command);
    CloseHandle(file);
    if (!failed) Print("written to scan_host.pgm\r\n");
  }
  cSCN_H_CloseDevices(driver);
  cSCN_H_CloseDriver(driver);
  return failed;
}

#if defined(SCAN_HOST_ENTRY)
/* Built without a C runtime (linked with /nodefaultlib /entry:ScanHostEntry,
   as the package's tests build it), the process starts here. */
void ScanHostEntry(void) { ExitProcess((UINT)main()); }
#endif
