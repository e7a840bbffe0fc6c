/*
 * Drives a scanner's document feeder and runs whole batches of pages through a PageTarget.
 * ScanBatch sets the window once, then for each sheet loads it, scans one or two sides with
 * ScanImage and hands every page to the target's begin, write and finish, or to discard when the
 * scan fails. Sense data from a failed command goes through ConditionOf, and the resulting
 * condition decides whether the batch is done, empty, stopped or failed. Once the window is
 * accepted, a feeder batch closes with an eject however it ended. ProbeFeeder finds out beforehand
 * what kind of feeder there is.
 */
#include "scanner/feeder.h"

#include <cctype>
#include <cstring>

#include "scanner/sense.h"

namespace scn::tools {

// Names here must be in lower case: SourceFromName folds only the caller's text, so an entry with
// a capital would never match.
const SourceName kSourceNames[] = {
    {"flatbed", kSourceFlatbed},        {"adf", kSourceFeeder},
    {"duplex", kSourceDuplex},          {"adf front", kSourceFeeder},
    {"adf duplex", kSourceDuplex},      {"automatic document feeder", kSourceFeeder},
    {"document feeder", kSourceFeeder},
};
const size_t kSourceNameCount = sizeof kSourceNames / sizeof kSourceNames[0];

bool SourceFromName(std::string_view name, uint8_t &source) {
  const auto same = [](std::string_view a, std::string_view b) {
    // Whole names must match: "adf" does not pass for "adf duplex", whatever the order of the
    // table.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
  };
  for (const SourceName &known : kSourceNames) {
    if (same(name, known.name)) {
      source = known.source;
      return true;
    }
  }
  return false;
}

const char *SourceText(uint8_t source) {
  // Any value other than the two feeder sources reads as "flatbed".
  return source == kSourceFeeder ? "adf" : source == kSourceDuplex ? "duplex" : "flatbed";
}

FeederCondition ConditionOf(const uint8_t *sense, size_t length) {
  const SenseFields f = DecodeSense(sense, length);
  if (!f.valid) return FeederCondition::None;
  // A jam is tested before the key is looked at, because it may come with any key. The tests below
  // need their key too: 80h/01h is a double feed with key 3, but no condition at all with key 2.
  if (f.asc == 0x3B && f.ascq == 0x05) return FeederCondition::PaperJam;
  if (f.key == 0x02 && f.asc == 0x04 && f.ascq == 0x01) return FeederCondition::BecomingReady;
  if (f.key == 0x02 && f.asc == 0x3A) return FeederCondition::NoDocument;
  if (f.key == 0x03 && f.asc == 0x80 && f.ascq == 0x01) return FeederCondition::DoubleFeed;
  if (f.key == 0x02 && f.asc == 0x80 && f.ascq == 0x02) return FeederCondition::CoverOpen;
  return FeederCondition::None;
}

const char *ConditionText(FeederCondition condition) {
  switch (condition) {
    case FeederCondition::BecomingReady:
      return "the scanner warming up";
    case FeederCondition::NoDocument:
      return "no sheet in the feeder";
    case FeederCondition::PaperJam:
      return "a paper jam";
    case FeederCondition::DoubleFeed:
      return "a double feed (two sheets pulled at once)";
    case FeederCondition::CoverOpen:
      return "the feeder's cover open";
    default:
      return "no feeder condition";
  }
}

bool StopsBatch(FeederCondition condition) {
  return condition == FeederCondition::PaperJam || condition == FeederCondition::DoubleFeed ||
         condition == FeederCondition::CoverOpen;
}

Command_t ObjectPositionCommand(bool load) {
  return MakeCdb({0x31, static_cast<uint8_t>(load ? 1 : 0), 0, 0, 0, 0, 0, 0, 0, 0});
}

int LoadSheet(const Driver &driver, void *handle, Command_t &c) {
  // The command is built in the caller's c, so that its sense data can be read after a failure.
  c = ObjectPositionCommand(true);
  return driver.Cmd(handle, &c);
}

int EjectSheet(const Driver &driver, void *handle, Command_t &c) {
  c = ObjectPositionCommand(false);
  return driver.Cmd(handle, &c);
}

FeederKind ProbeFeeder(const Driver &driver, void *handle, bool sides) {
  // Zeroed first, so an answer too short to reach byte 7 gives a descriptor length of 0 and counts
  // as no feeder.
  uint8_t answer[kWindowParameters] = {};
  Command_t get = MakeCdb({0x25, 0x01, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(sizeof answer), 0},
                          answer, sizeof answer);
  if (driver.Cmd(handle, &get) != SCN_OK) return FeederKind::Unknown;
  if (answer[7] < 48) return FeederKind::None;  // the window descriptor's length
  if (!sides) return FeederKind::Feeder;
  WindowSpec window;
  window.source = kSourceDuplex;
  ScanFailure failure;
  const bool duplex = SetScanWindow(driver, handle, window, failure);
  // The refusal is decoded before the glass is set again, since that second SET WINDOW reports
  // into the same failure and could overwrite the sense data.
  const SenseFields refused = DecodeSense(failure.sense, sizeof failure.sense);
  window.source = kSourceFlatbed;
  // Without this flag a flatbed window goes out as the 40-byte descriptor, which has no source
  // byte to take the duplex choice back.
  window.sourceByte = true;
  SetScanWindow(driver, handle, window, failure);
  if (duplex) return FeederKind::Duplex;
  // Only ILLEGAL REQUEST (key 5) proves that both sides are not offered. Another failure says
  // nothing about sides, so the answer stays the general Feeder.
  return refused.valid && refused.key == 0x05 ? FeederKind::Simplex : FeederKind::Feeder;
}

namespace {

FeederCondition FailureCondition(const ScanFailure &failure) {
  // Sense data belongs to a check condition; for other results it is not looked at.
  return failure.result == SCN_E_CHECK_CONDITION ? ConditionOf(failure.sense, sizeof failure.sense)
                                                 : FeederCondition::None;
}

// How a failed command ends the batch: stopped by a feeder condition, or failed.
void EndWith(BatchOutcome &outcome, const ScanFailure &failure) {
  outcome.failure = failure;
  outcome.condition = FailureCondition(failure);
  // The condition is kept even when it does not stop a batch: a scanner still warming up ends as
  // Failed with BecomingReady in condition.
  outcome.end = StopsBatch(outcome.condition) ? BatchEnd::Stopped : BatchEnd::Failed;
}

}  // namespace

BatchOutcome ScanBatch(
    const Driver &driver, void *handle, const WindowSpec &window, uint32_t maxTransfer,
    uint32_t maxPages, const PageTarget &target,
    const std::function<void(const BatchPage &, const ScanProgress &)> &progress) {
  BatchOutcome outcome;
  ScanFailure failure;
  if (!SetScanWindow(driver, handle, window, failure)) {
    // No sheet has been loaded yet, so this return goes without the closing eject.
    EndWith(outcome, failure);
    return outcome;
  }
  const bool feeder = window.source != kSourceFlatbed;
  const uint32_t sides = window.source == kSourceDuplex ? 2 : 1;
  // The glass never reports that it is empty, so with no limit the loop would scan the same
  // original again and again.
  if (!feeder && maxPages == 0) maxPages = 1;
  uint32_t sheet = 0;
  bool going = true;
  while (going && (maxPages == 0 || outcome.pages < maxPages)) {
    if (feeder) {
      Command_t c{};
      const int result = LoadSheet(driver, handle, c);
      // Set before the result is checked, so a jam while loading is reported for the sheet being
      // fed. sheet itself rises only after a good load, hence the + 1.
      outcome.at = {outcome.pages, sheet + 1, false};
      if (result != SCN_OK) {
        const FeederCondition condition = result == SCN_E_CHECK_CONDITION
                                              ? ConditionOf(c.sense, sizeof c.sense)
                                              : FeederCondition::None;
        if (condition == FeederCondition::NoDocument) {
          outcome.condition = condition;
          // An empty feeder is the normal end once a page is written, and Empty only if none was.
          outcome.end = outcome.pages == 0 ? BatchEnd::Empty : BatchEnd::Done;
        } else {
          failure = {};
          failure.step = "OBJECT POSITION";
          failure.result = result;
          std::memcpy(failure.sense, c.sense, sizeof failure.sense);
          failure.message =
              "OBJECT POSITION (load) failed: " + ResultName(result) +
              (result == SCN_E_CHECK_CONDITION ? " (" + DescribeSense(c.sense, sizeof c.sense) + ")"
                                               : "");
          EndWith(outcome, failure);
        }
        break;
      }
      ++sheet;
    }
    // The limit is tested for each side as well: with maxPages 3 in duplex, the second sheet gives
    // its front only and is then ejected.
    for (uint32_t side = 0; side < sides && (maxPages == 0 || outcome.pages < maxPages); ++side) {
      const BatchPage page{outcome.pages, sheet, side == 1};
      outcome.at = page;
      outcome.progress = {};
      if (!target.begin(page)) {
        outcome.end = BatchEnd::TargetFailed;
        going = false;
        break;
      }
      // ScanImage returns false for a device failure and for a target's refusal alike. This flag,
      // cleared by write or by a null room, tells them apart below.
      bool written = true;
      const auto write = [&](const uint8_t *data, uint32_t n) {
        written = target.write(data, n);
        return written;
      };
      ImageRoom room = target.room ? target.room(page) : ImageRoom{};
      if (room)
        room = [&written, pageRoom = std::move(room)](uint32_t &n) {
          uint8_t *into = pageRoom(n);
          written = into != nullptr;
          return into;
        };
      const bool scanned = ScanImage(
          driver, handle, window, maxTransfer, write,
          [&](const ScanProgress &p) {
            if (progress) progress(page, p);
          },
          failure, &outcome.progress, room);
      if (!scanned) {
        // Only a page that was begun and not scanned whole is discarded; a false from begin or
        // finish does not lead here.
        target.discard(page);
        if (!written)
          outcome.end = BatchEnd::TargetFailed;
        else
          EndWith(outcome, failure);
        going = false;
        break;
      }
      if (!target.finish(page)) {
        outcome.end = BatchEnd::TargetFailed;
        going = false;
        break;
      }
      ++outcome.pages;
    }
  }
  if (feeder) {
    // The sheet at the scan head goes out, a jammed or double-fed one too.
    Command_t c{};
    // The result is only recorded in ejected; a failed eject does not change how the batch ended.
    outcome.ejected = EjectSheet(driver, handle, c) == SCN_OK;
  }
  return outcome;
}

}  // namespace scn::tools
