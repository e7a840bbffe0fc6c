/*
 * Builds a set of simulated devices from a JSON description and serves them to the platform as its
 * backend. Kinds of device and extra top-level sections are registered by name first; a load then
 * looks up each entry's kind, has its factory make the device and swaps the finished set into the
 * one Bench of the process. Parsing reports its failures as exceptions inside and as a text
 * outside. The directory for relative file names is set before a parse, so that it is in force
 * while devices and sections are being read.
 */
#include "platform/bench/bench.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/bench/sti_device.h"
#include "platform/files.h"
#include "platform/instrument/instrument.h"
#include "platform/lasting.h"
#include "platform/locks.h"

namespace scn::bench {

namespace {

struct Kind {
  KindRules rules;
  DeviceFactory factory;
};

// A static inside the function is built on first use, so a registration made during static
// initialisation finds the map whatever the order of the translation units. The map has no lock:
// registrations must be finished before another thread loads a bench.
std::map<std::string, Kind> &Kinds() {
  static auto *kinds = platform::Lasting(new std::map<std::string, Kind>);
  return *kinds;
}

std::map<std::string, SectionReader> &Sections() {
  static auto *sections = platform::Lasting(new std::map<std::string, SectionReader>);
  return *sections;
}

// The keys every device entry may have, whatever its kind.
const std::set<std::string> kCommonKeys = {"kind", "name", "plugged", "faults", "comesBack"};
// The fault operations every device has: its open and its scanner model's.
const std::vector<std::string> kCommonOps = {"open",       "command",   "sense",      "jam",
                                             "doubleFeed", "coverOpen", "coverClosed"};

// Runs every registered reader on each load and each clear. A section that is absent reaches its
// reader as null JSON, so the reader is told of the absence too. Readers run in key order, and the
// first to throw stops the rest.
void ReadSections(const nlohmann::json *description) {
  for (const auto &[key, reader] : Sections()) {
    const nlohmann::json none;
    const bool present = description != nullptr && description->contains(key);
    try {
      reader(present ? (*description)[key] : none);
    } catch (const std::exception &e) {
      throw std::invalid_argument("\"" + key + "\": " + e.what());
    }
  }
}

std::string Listed(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Makes one device from its entry or throws with the reason; Load adds which entry it was. Keys
// are checked before the factory runs, so a misspelt key is reported before any device is built.
std::unique_ptr<BenchDevice> DeviceFrom(const nlohmann::json &entry) {
  if (!entry.is_object()) throw std::invalid_argument("a device is a JSON object");
  if (!entry.contains("kind") || !entry["kind"].is_string())
    throw std::invalid_argument("\"kind\" is missing");
  const std::string kind = entry["kind"].get<std::string>();
  const auto found = Kinds().find(kind);
  if (found == Kinds().end()) {
    std::vector<std::string> kinds;
    for (const auto &[name, k] : Kinds()) kinds.push_back(name);
    throw std::invalid_argument("unknown kind \"" + kind + "\" (kinds: " + Listed(kinds) + ")");
  }
  const KindRules &rules = found->second.rules;
  for (const auto &[key, value] : entry.items()) {
    // Only strict kinds have their keys checked; for the others an unknown key passes unnoticed
    // here.
    if (rules.strict && kCommonKeys.count(key) == 0 &&
        std::find(rules.keys.begin(), rules.keys.end(), key) == rules.keys.end())
      throw std::invalid_argument("unknown key \"" + key + "\"");
  }
  std::unique_ptr<BenchDevice> device = found->second.factory(entry);
  if (entry.contains("faults")) {
    // Stays empty for a kind that is not strict; a strict one gets the common operations followed
    // by its own.
    std::vector<std::string> ops;
    if (rules.strict) {
      ops = kCommonOps;
      ops.insert(ops.end(), rules.faultOps.begin(), rules.faultOps.end());
    }
    device->Faults().Load(entry["faults"], ops);
    // The feeder's rules need a feeder to strike.
    const bool feeder = entry.contains("scanner") && entry["scanner"].is_object() &&
                        entry["scanner"].contains("feeder");
    for (size_t i = 0; rules.strict && !feeder && i < entry["faults"].size(); ++i) {
      const std::string op = entry["faults"][i].value("op", "");
      if (op == "jam" || op == "doubleFeed" || op == "coverOpen" || op == "coverClosed")
        throw std::invalid_argument("fault " + std::to_string(i) + ": a \"" + op +
                                    "\" rule on a scanner without a feeder never strikes; give "
                                    "the scanner a \"feeder\"");
    }
  }
  if (entry.contains("comesBack")) device->SetComesBack(NumberField(entry, "comesBack"));
  // Handled last, so the device is complete, with its fault rules loaded, before it is unplugged.
  if (entry.contains("plugged")) {
    if (!entry["plugged"].is_boolean()) throw std::invalid_argument("\"plugged\": true or false");
    if (!entry["plugged"].get<bool>()) device->Unplug();
  }
  return device;
}

// What a device entry is called in a message: its position, and its name
// when it has one.
std::string Which(const nlohmann::json &entry, size_t index) {
  // Each field's type is tested first because the entry described may be the very one that is
  // malformed. Entry 2 with name "left" and kind "k" gives: device 2 "left" (k).
  std::string which = "device " + std::to_string(index);
  if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
    which += " \"" + entry["name"].get<std::string>() + "\"";
  if (entry.is_object() && entry.contains("kind") && entry["kind"].is_string())
    which += " (" + entry["kind"].get<std::string>() + ")";
  return which;
}

// Owns the devices and routes requests to them by path. Locks are taken in one order, the bench's
// mutex and then the device's; taking them the other way round could deadlock with Open.
class Bench final : public platform::Backend {
 public:
  const char *Name() const override { return "bench"; }

  std::unique_ptr<platform::DeviceHandle> Open(std::string_view path, DWORD &error) override {
    std::lock_guard lock(mutex_);
    for (auto &device : devices_) {
      // The first device that answers the path settles the request; later ones are not asked, even
      // when this one is unplugged or fails.
      if (!device->Answers(path)) continue;
      std::lock_guard deviceLock(device->Mutex());
      if (!device->Plugged()) {
        // The attempt is reported to the device, then fails as for a path that does not exist. An
        // unplugged device does not reach the fault rules below, so such an attempt uses up no
        // "open" rule.
        device->OpenedWhileAway();
        break;
      }
      if (const FaultRule *fault = device->Faults().Strike({.op = "open"})) {
        if (fault->unplug) device->Unplug();
        // A rule without an error of its own fails the open with ERROR_FILE_NOT_FOUND, whether or
        // not it also unplugs the device.
        error = fault->error.value_or(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      return device->OpenPath(path, error);
    }
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }

  bool StillImageDevices(std::vector<platform::StillImageListing> &list, DWORD &error) override {
    std::lock_guard lock(mutex_);
    return ListStillImageDevices(List(), list, error);
  }

  std::unique_ptr<platform::DeviceLock> MakeDeviceLock(std::u16string_view internalName,
                                                       DWORD &error) override {
    std::lock_guard lock(mutex_);
    return MakeStillImageLock(List(), internalName, error);
  }

  bool StillImageAvailable(DWORD &error) override { return CreateStillImage(error); }

  void Load(const nlohmann::json &description) {
    if (!description.is_object()) throw std::invalid_argument("a bench is a JSON object");
    for (const auto &[key, value] : description.items()) {
      if (key != "devices" && Sections().count(key) == 0)
        throw std::invalid_argument("unknown key \"" + key + "\" (a bench has \"devices\"" +
                                    SectionNames() + ")");
    }
    const auto list = description.value("devices", nlohmann::json::array());
    if (!list.is_array()) throw std::invalid_argument("\"devices\" must be an array");
    // The new devices are gathered in a local list without the lock, so an entry that throws
    // leaves the devices being served untouched.
    std::vector<std::unique_ptr<BenchDevice>> devices;
    std::map<std::string, int> perKind;
    for (size_t i = 0; i < list.size(); ++i) {
      const nlohmann::json &entry = list[i];
      std::unique_ptr<BenchDevice> device;
      try {
        device = DeviceFrom(entry);
        // Checked here so that a wrong type gets a plain message with the entry's position, before
        // value() below would throw the JSON library's own.
        if (entry.contains("name") && !entry["name"].is_string())
          throw std::invalid_argument("\"name\" is a text");
      } catch (const std::exception &e) {
        throw std::invalid_argument(Which(entry, i) + ": " + e.what());
      }
      const std::string kind(device->Kind());
      // The number counts all earlier devices of the kind, named ones included: with kind "k", an
      // unnamed, a named and another unnamed entry give "k0", the given name and "k2". Names are
      // not checked for duplicates.
      device->SetName(entry.value("name", kind + std::to_string(perKind[kind])));
      ++perKind[kind];
      devices.push_back(std::move(device));
    }
    std::lock_guard lock(mutex_);
    // Sections come before the swap, so a reader that throws leaves devices_ as it was. The swap
    // destroys the former devices, and pointers obtained from Devices() end with them.
    ReadSections(&description);
    devices_ = std::move(devices);
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    devices_.clear();
    ReadSections(nullptr);
  }

  std::vector<BenchDevice *> Devices() {
    std::lock_guard lock(mutex_);
    return List();
  }

 private:
  // The caller must hold mutex_. The pointers stay owned by devices_ and last until the next
  // successful load or clear.
  std::vector<BenchDevice *> List() const {
    std::vector<BenchDevice *> out;
    for (auto &d : devices_) out.push_back(d.get());
    return out;
  }

  static std::string SectionNames() {
    std::string names;
    for (const auto &[key, reader] : Sections()) names += ", \"" + key + "\"";
    return names;
  }

  // Recursive because device and section code runs while it is held: a call from there back into
  // the bench on the same thread does not block itself.
  scn::platform::RecursiveMutex mutex_;
  std::vector<std::unique_ptr<BenchDevice>> devices_;
};

// Loads change the contents of this one object and never replace it, so the reference handed to
// UseBackend stays valid.
Bench &TheBench() {
  static auto *bench = platform::Lasting(new Bench);
  return *bench;
}

// Reads a bench's JSON, noting every key given twice in one object (JSON
// takes the last silently) by where it is: "devices[2].scanner".
class KeysGivenTwice {
 public:
  // The JSON parser calls this for each event. Returning true keeps the value, so the parsed
  // document is the same as without the callback.
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // Element() must run before the push, while the top frame is still the parent. The index
        // starts at -1 because it is raised before use, which makes the first element 0.
        frames_.push_back({event == Event::object_start, Element(), -1, {}, {}});
        break;
      case Event::object_end:
      case Event::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Event::key: {
        Frame &top = frames_.back();
        top.key = parsed.get<std::string>();
        if (!top.keys.insert(top.key).second && first_.second.empty()) first_ = {top.path, top.key};
        break;
      }
      case Event::value:
        // Scalars in an array raise no start event, so they are counted here; otherwise the
        // objects after them would get too low an index.
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
        break;
    }
    return true;
  }
  // The first key given twice: where (the path of its object) and the key.
  const std::pair<std::string, std::string> &First() const { return first_; }

 private:
  struct Frame {
    bool object;
    std::string path;
    long index;       // an array's element under way
    std::string key;  // an object's key under way
    std::set<std::string> keys;
  };
  // The path of the value that begins now, counted as its array's element.
  std::string Element() {
    // Advances the index when the parent is an array, so it may be called just once for each
    // object or array that starts. For key "scanner" in the third device, "devices" becomes
    // "devices[2]" and then "devices[2].scanner".
    if (frames_.empty()) return "";
    Frame &top = frames_.back();
    if (top.object) return top.path.empty() ? top.key : top.path + "." + top.key;
    return top.path + "[" + std::to_string(++top.index) + "]";
  }

  std::vector<Frame> frames_;
  std::pair<std::string, std::string> first_;
};

bool Parse(std::string_view json, std::string &why) {
  try {
    KeysGivenTwice twice;
    // Passed by reference because the parser copies its callback, and a copy would take the
    // findings with it. The two flags turn on exceptions and let the JSON contain comments.
    nlohmann::json description = nlohmann::json::parse(json, std::ref(twice), true, true);
    if (const auto &[where, key] = twice.First(); !key.empty()) {
      // Named as the device's other faults are: its position, name and kind.
      std::string which = where;
      size_t index = 0;
      // The size test matters when "devices" itself is given twice: the path may point into the
      // first array while the description holds only the last, perhaps shorter, one.
      if (std::sscanf(where.c_str(), "devices[%zu]", &index) == 1 && description.is_object() &&
          description.contains("devices") && description["devices"].is_array() &&
          index < description["devices"].size()) {
        which = Which(description["devices"][index], index);
        const size_t dot = where.find(']');
        // For "devices[2].scanner" the bracket is at 9, so the text from 11 on, "scanner", is
        // added. For "devices[2]" nothing follows the bracket, and the device's name is enough.
        if (dot + 1 < where.size()) which += ": \"" + where.substr(dot + 2) + "\"";
      }
      throw std::invalid_argument((which.empty() ? std::string() : which + ": ") + "\"" + key +
                                  "\" is given twice; give each key once");
    }
    TheBench().Load(description);
    return true;
  } catch (const std::exception &e) {
    why = e.what();
    return false;
  }
}

scn::platform::Mutex &DirectoryMutex() {
  static auto *mutex = platform::Lasting(new scn::platform::Mutex);
  return *mutex;
}
std::string &Directory() {
  static auto *directory = platform::Lasting(new std::string("."));
  return *directory;
}

void SetBenchDirectory(const std::string &directory) {
  std::lock_guard lock(DirectoryMutex());
  Directory() = directory;
}

}  // namespace

std::string BenchPath(const std::string &name) {
  // An absolute name is kept; any other is joined to the directory of the latest load, so "a.bin"
  // under "." gives "./a.bin".
  if (!name.empty() && name[0] == '/') return name;
  std::lock_guard lock(DirectoryMutex());
  return Directory() + "/" + name;
}

KindRegistration::KindRegistration(const char *kind, KindRules rules, DeviceFactory factory) {
  // A second registration under the same name replaces the first.
  Kinds()[kind] = Kind{std::move(rules), std::move(factory)};
}

SectionRegistration::SectionRegistration(const char *key, SectionReader reader) {
  Sections()[key] = std::move(reader);
}

platform::Backend *LoadBenchText(std::string_view text, const std::string &directory,
                                 std::string &why) {
  // Set first, since factories and section readers that call BenchPath do so during the parse.
  // This function does not install the bench; the caller does that with the pointer returned, or
  // handles null.
  SetBenchDirectory(directory);
  if (!Parse(text, why)) return nullptr;
  return &TheBench();
}

bool LoadBench(std::string_view json, std::string *error) {
  SetBenchDirectory(".");
  std::string why;
  const bool ok = Parse(json, why);
  if (!ok) {
    // After a failure the emptied bench is still installed below, so requests find no device
    // instead of reaching an earlier bench or the machine's own devices.
    TheBench().Clear();
    if (error != nullptr) *error = why;
  }
  platform::UseBackend(TheBench());
  return ok;
}

bool LoadBenchFile(const std::string &path, std::string *error) {
  std::string why, text;
  DWORD code = ERROR_SUCCESS;
  // A failed read skips the parse, so why holds the reason of whichever step failed. The Win32
  // code is not passed on; callers get the text, with the path in front.
  const bool ok = platform::ReadBoundedFile(path, text, why, code) &&
                  LoadBenchText(text, platform::DirectoryOf(path), why) != nullptr;
  if (!ok) {
    TheBench().Clear();
    if (error != nullptr) *error = path + ": " + why;
  }
  platform::UseBackend(TheBench());
  return ok;
}

void ClearBench() {
  TheBench().Clear();
  platform::UseBackend(TheBench());
}

std::vector<BenchDevice *> Devices() {
  // Without this call, a caller asking before the first device request would see an empty list.
  platform::ActiveBackend();  // a bench named in the environment is read now
  return TheBench().Devices();
}

BenchDevice *FindDevice(std::string_view name) {
  // With duplicate names the first in the bench's order wins. The pointer is borrowed and ends
  // with the next load or clear.
  for (BenchDevice *d : Devices())
    if (d->Name() == name) return d;
  return nullptr;
}

}  // namespace scn::bench
