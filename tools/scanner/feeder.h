// A scanner's document feeder as a host drives it with SCSI-2 scanner
// commands: the window's source byte selects the glass, the feeder's front
// sides or both sides (WindowSpec::source); OBJECT POSITION load feeds the
// next sheet and unload ejects it; each side is one SCAN and its READs. The
// conditions a feeder reports come as sense data:
//   becoming ready  NOT READY 04h/01h (the lamp warming up)
//   no document     NOT READY 3Ah/00h (medium not present: the feeder is empty)
//   paper jam       3Bh/05h, any sense key (MEDIUM ERROR as a rule)
//   double feed     80h/01h with MEDIUM ERROR (vendor-unique)
//   cover open      80h/02h with NOT READY (vendor-unique)
// A batch scans sheet after sheet, side after side, each page into a target
// of its own, until the feeder runs empty, a page count is reached or a
// condition stops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "scanner/driver.h"
#include "scanner/scanning.h"

namespace scn::tools {

// The document sources by the names hosts give them: scn's own (flatbed,
// adf, duplex) and those SANE backends commonly use and scanimage shows
// ("Flatbed", "ADF", "ADF Front", "ADF Duplex", "Automatic Document Feeder"),
// in any case. kSourceNames lists them, scn's own first.
struct SourceName {
  const char *name;
  uint8_t source;  // kSourceFlatbed, kSourceFeeder or kSourceDuplex
};
extern const SourceName kSourceNames[];
extern const size_t kSourceNameCount;
// The source a name gives, in any case; false for a name of none.
bool SourceFromName(std::string_view name, uint8_t &source);
// "flatbed", "adf" or "duplex".
const char *SourceText(uint8_t source);

enum class FeederCondition { None, BecomingReady, NoDocument, PaperJam, DoubleFeed, CoverOpen };

// The condition fixed or descriptor-format sense data reports, if any.
FeederCondition ConditionOf(const uint8_t *sense, size_t length);
// "a paper jam", "a double feed", "the feeder's cover open", ...
const char *ConditionText(FeederCondition condition);
// True for the conditions that stop a batch: jam, double feed, cover open.
bool StopsBatch(FeederCondition condition);

// OBJECT POSITION: load (feed the next sheet) or unload (end the scan and
// eject the sheet at the scan head; it also clears a jam or a double feed).
Command_t ObjectPositionCommand(bool load);
int LoadSheet(const Driver &driver, void *handle, Command_t &c);
int EjectSheet(const Driver &driver, void *handle, Command_t &c);

// Whether the device of slot 0 has a feeder: GET WINDOW answers a descriptor
// of 48 bytes or more on a scanner with one (Feeder), which asks nothing of
// the device's state. With sides, also whether it scans both sides: SET
// WINDOW with the duplex source, refused (ILLEGAL REQUEST) on a feeder that
// scans the front alone, then the glass again; only for a host that holds
// the device, as a window set changes a scan another host may have under way.
// Unknown when the device did not answer (not ready, gone).
enum class FeederKind { Unknown, None, Feeder, Simplex, Duplex };
FeederKind ProbeFeeder(const Driver &driver, void *handle, bool sides);

// One page of a batch: its place in the batch (0 first) and where it came from.
struct BatchPage {
  uint32_t index = 0;
  uint32_t sheet = 0;  // 1 the first sheet this batch fed; 0 on the glass
  bool back = false;
};

// Where a batch's pages go. begin opens the page (false: it cannot be
// written, which stops the batch); write takes its image as it arrives (false
// stops the batch: a write failed, or the host was interrupted); finish
// commits a complete page (false stops the batch); discard drops a page that
// did not arrive whole. room, when given, is asked once a page is begun where
// that page's READs put their data (an empty one: a buffer of the scan's own).
struct PageTarget {
  std::function<bool(const BatchPage &)> begin;
  ImageSink write;
  std::function<ImageRoom(const BatchPage &)> room;
  std::function<bool(const BatchPage &)> finish;
  std::function<void(const BatchPage &)> discard;
};

enum class BatchEnd {
  Done,         // every page asked for, or the feeder ran empty after the first
  Empty,        // the feeder was empty at the start: no page
  Stopped,      // a jam, a double feed or an open cover (condition, at)
  Failed,       // another failure of the device (failure)
  TargetFailed  // the page target refused a page (begin, write or finish)
};

struct BatchOutcome {
  BatchEnd end = BatchEnd::Done;
  uint32_t pages = 0;  // pages written whole
  FeederCondition condition = FeederCondition::None;
  BatchPage at;  // the page under way when the batch ended (not written)
  ScanFailure failure;
  ScanProgress progress;  // of that page
  bool ejected = false;   // the batch's closing unload ended GOOD
};

// Sets the window, then scans pages: from the glass, maxPages of them (0:
// one); from the feeder, each sheet's front (and in duplex its back) until
// the feeder is empty or maxPages pages are written (0: every sheet). A
// feeder batch ends with unload, so a sheet that jammed or double-fed is out
// and the next batch starts at the sheet after it. progress hears every READ.
BatchOutcome ScanBatch(
    const Driver &driver, void *handle, const WindowSpec &window, uint32_t maxTransfer,
    uint32_t maxPages, const PageTarget &target,
    const std::function<void(const BatchPage &, const ScanProgress &)> &progress);

}  // namespace scn::tools
