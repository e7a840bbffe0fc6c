#include "platform/bench/bench.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/instrument/instrument.h"
#include "platform/linux/machine.h"

namespace scn::bench {

namespace {

std::map<std::string, DeviceFactory> &Kinds() {
  static auto *kinds = new std::map<std::string, DeviceFactory>;
  return *kinds;
}

std::map<std::string, SectionReader> &Sections() {
  static auto *sections = new std::map<std::string, SectionReader>;
  return *sections;
}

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

class Bench final : public platform::Backend {
 public:
  std::unique_ptr<platform::DeviceHandle> Open(std::string_view path, DWORD &error) override {
    for (auto &device : devices_) {
      if (!device->Answers(path)) continue;
      if (!device->Plugged()) {
        device->OpenedWhileAway();
        break;
      }
      if (const FaultRule *fault = device->Faults().Strike({.op = "open"})) {
        if (fault->unplug) device->Unplug();
        error = fault->error.value_or(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      return device->Open(error);
    }
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }

  void Load(const nlohmann::json &description) {
    std::vector<std::unique_ptr<BenchDevice>> devices;
    if (!description.is_object()) throw std::invalid_argument("a bench is a JSON object");
    const auto list = description.value("devices", nlohmann::json::array());
    if (!list.is_array()) throw std::invalid_argument("\"devices\" must be an array");
    std::map<std::string, int> perKind;
    for (const auto &entry : list) {
      const std::string kind = entry.at("kind").get<std::string>();
      const auto found = Kinds().find(kind);
      if (found == Kinds().end())
        throw std::invalid_argument("unknown device kind \"" + kind + "\"");
      std::unique_ptr<BenchDevice> device;
      try {
        device = found->second(entry);
        if (entry.contains("faults")) device->Faults().Load(entry["faults"]);
      } catch (const std::exception &e) {
        throw std::invalid_argument("device " + std::to_string(devices.size()) + " (" + kind +
                                    "): " + e.what());
      }
      device->SetName(entry.value("name", kind + std::to_string(perKind[kind])));
      ++perKind[kind];
      if (entry.contains("comesBack")) device->SetComesBack(NumberFrom(entry["comesBack"]));
      if (!entry.value("plugged", true)) device->Unplug();
      devices.push_back(std::move(device));
    }
    ReadSections(&description);
    devices_ = std::move(devices);
  }

  void Clear() {
    devices_.clear();
    ReadSections(nullptr);
  }

  std::vector<BenchDevice *> List() {
    std::vector<BenchDevice *> out;
    for (auto &d : devices_) out.push_back(d.get());
    return out;
  }

 private:
  std::vector<std::unique_ptr<BenchDevice>> devices_;
};

struct Selection {
  std::mutex mutex;
  Bench bench;
  bool benchActive = false;
  bool environmentRead = false;
};

Selection &Selected() {
  static auto *selection = new Selection;
  return *selection;
}

bool LoadInto(Selection &s, std::string_view json, std::string *error) {
  s.benchActive = true;
  s.environmentRead = true;
  try {
    s.bench.Load(nlohmann::json::parse(json, nullptr, true, true));
    return true;
  } catch (const std::exception &e) {
    s.bench.Clear();
    if (error != nullptr) *error = e.what();
    return false;
  }
}

bool ReadFile(const std::string &path, std::string &text, std::string *error) {
  std::ifstream file(path);
  if (!file) {
    if (error != nullptr) *error = "cannot read " + path;
    return false;
  }
  std::stringstream content;
  content << file.rdbuf();
  text = content.str();
  return true;
}

}  // namespace

KindRegistration::KindRegistration(const char *kind, DeviceFactory factory) {
  Kinds()[kind] = std::move(factory);
}

SectionRegistration::SectionRegistration(const char *key, SectionReader reader) {
  Sections()[key] = std::move(reader);
}

bool LoadBench(std::string_view json, std::string *error) {
  Selection &s = Selected();
  std::lock_guard lock(s.mutex);
  return LoadInto(s, json, error);
}

bool LoadBenchFile(const std::string &path, std::string *error) {
  std::string text;
  if (!ReadFile(path, text, error)) {
    Selection &s = Selected();
    std::lock_guard lock(s.mutex);
    s.benchActive = true;
    s.environmentRead = true;
    s.bench.Clear();
    return false;
  }
  std::string why;
  if (LoadBench(text, &why)) return true;
  if (error != nullptr) *error = path + ": " + why;
  return false;
}

void ClearBench() {
  Selection &s = Selected();
  std::lock_guard lock(s.mutex);
  s.benchActive = true;
  s.environmentRead = true;
  s.bench.Clear();
}

std::vector<BenchDevice *> Devices() {
  platform::ActiveBackend();
  Selection &s = Selected();
  std::lock_guard lock(s.mutex);
  return s.bench.List();
}

BenchDevice *FindDevice(std::string_view name) {
  for (BenchDevice *d : Devices())
    if (d->Name() == name) return d;
  return nullptr;
}

}  // namespace scn::bench

namespace scn::platform {

Backend &ActiveBackend() {
  bench::Selection &s = bench::Selected();
  bool readEnvironment = false;
  {
    std::lock_guard lock(s.mutex);
    readEnvironment = !s.environmentRead;
    s.environmentRead = true;
  }
  if (readEnvironment) {
    const char *file = std::getenv("SCN_BENCH");
    if (file != nullptr && file[0] != '\0') {
      std::string error;
      if (!bench::LoadBenchFile(file, &error))
        std::fprintf(stderr, "scnplatform: bench file not used: %s\n", error.c_str());
    }
  }
  std::lock_guard lock(s.mutex);
  if (s.benchActive) return s.bench;
  return platform::MachineBackend();
}

}  // namespace scn::platform
