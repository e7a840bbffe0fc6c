// SANE's entry points of the scn backend: the scanners that SP_SCSI, SP_QZUSB
// and SP_USB reach, each library loaded as a host loads it, named
// LIBRARY:DEVICE (SANE's dll backend puts scn: before the name).
#include <dlfcn.h>
#include <sane/sane.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "debug.h"
#include "scanner.h"
#include "scanner/driver.h"
#include "scanner/feeder.h"

#define SCN_SANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace scn::sane {
namespace {

constexpr SANE_Int kBuild = 0;
// How long a listing waits before it asks a library again for a device it
// lacks.
constexpr std::chrono::milliseconds kListAgainPause{100};

struct Library {
  std::string name;  // SP_SCSI, as device names give it
  tools::Driver driver;
  // The instance that lists the devices and opens the first of them, as one
  // host does with one instance; a second open scanner gets one of its own.
  void *shared = nullptr;
  bool sharedInUse = false;
};

void *Instance(Library &library) {
  if (library.shared == nullptr) library.shared = library.driver.OpenDriver(&LibraryLog);
  if (library.shared == nullptr) Debug(1, "%s: no driver instance", library.name.c_str());
  return library.shared;
}

struct Listed {
  std::string name;  // LIBRARY:DEVICE
  std::string vendor, model;
  Library *library = nullptr;
  Dev_Desc_t record{};
  tools::FeederKind feeder = tools::FeederKind::Unknown;
};

// A device by its name and identity.
std::string Identity(const Listed &entry) {
  return entry.name + '\n' + entry.vendor + '\n' + entry.model + '\n' +
         std::string(reinterpret_cast<const char *>(entry.record.serial),
                     sizeof entry.record.serial);
}

struct Backend {
  std::vector<std::unique_ptr<Library>> libraries;
  std::vector<Listed> listed;
  // The devices the last listing found, and those found since to be opened.
  std::set<std::string> known;
  // What each device was found to have, by its name and identity: a device
  // is asked once, not at every listing.
  std::map<std::string, tools::FeederKind> feeders;
  std::vector<SANE_Device> devices;
  std::vector<const SANE_Device *> deviceList;
};

Backend *backend = nullptr;

// The open scanners, looked up without a lock or an allocation, so that
// sane_cancel can find its scanner from a signal handler.
constexpr size_t kMostOpen = 64;
std::array<std::atomic<Scanner *>, kMostOpen> openScanners{};

Scanner *Find(SANE_Handle handle) {
  if (handle == nullptr) return nullptr;
  for (auto &slot : openScanners)
    if (slot.load(std::memory_order_acquire) == handle) return static_cast<Scanner *>(handle);
  return nullptr;
}

// The folder this backend's file lies in.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr)
    return {};
  // Through a link (a system's sane folder linking to an install elsewhere),
  // the folder of the file itself, where its libraries lie.
  char *real = realpath(info.dli_fname, nullptr);
  const std::string path = real != nullptr ? real : info.dli_fname;
  std::free(real);
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool IsFile(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A path as given; a bare name (SP_SCSI: libSP_SCSI.so.2) beside the backend,
// one folder up (PREFIX/lib beside PREFIX/lib/sane, the build tree), else by
// the dynamic loader's search.
std::string LibraryFile(const std::string &entry) {
  if (entry.find('/') != std::string::npos) return entry;
  const std::string file = "lib" + entry + ".so.2";
  const std::string here = OwnFolder();
  for (const std::string &folder : {here, here + "/.."})
    if (!here.empty() && IsFile(folder + "/" + file)) return folder + "/" + file;
  return file;
}

// SANE's configuration folder that holds scn.conf; its text.
bool ReadConfigFile(std::string &text, std::string &folder) {
  const std::string own = OwnFolder();
  // PREFIX/LIBDIR/sane/libsane-scn.so.1: PREFIX/etc/sane.d.
  const std::string prefixConfig = own.empty() ? "" : own + "/" SCN_SANE_PREFIX_CONFIG;
  for (const std::string &candidate : ConfigFolders(std::getenv("SANE_CONFIG_DIR"), prefixConfig)) {
    std::ifstream file(candidate + "/scn.conf");
    if (!file) continue;
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    folder = candidate;
    Debug(3, "configuration %s/scn.conf", candidate.c_str());
    return true;
  }
  return false;
}

void LoadLibraries(Backend &b) {
  std::string text, folder;
  if (!ReadConfigFile(text, folder)) Debug(3, "no scn.conf: the three libraries");
  const Config config = ParseConfig(text, folder);
  for (const std::string &problem : config.problems) Debug(1, "scn.conf: %s", problem.c_str());
  // SCN_BENCH set by the user wins over the configuration's bench line; a
  // bench taken from the line is named by it when it cannot be used.
  const char *bench = std::getenv("SCN_BENCH");
  if (!config.bench.empty() && (bench == nullptr || bench[0] == '\0')) {
    setenv("SCN_BENCH", config.bench.c_str(), 1);
    const std::string from = folder + "/scn.conf line " + std::to_string(config.benchLine);
    setenv("SCN_BENCH_FROM", from.c_str(), 1);
  }
  for (const std::string &entry : config.libraries) {
    auto library = std::make_unique<Library>();
    library->name = LibraryName(entry);
    std::string error;
    if (!tools::LoadDriver(LibraryFile(entry), library->driver, error)) {
      Debug(1, "library %s: %s", entry.c_str(), error.c_str());
      continue;
    }
    Debug(3, "library %s loaded", library->name.c_str());
    b.libraries.push_back(std::move(library));
  }
}

const char *Text(const char (&field)[32], std::string &out) {
  out.assign(field, strnlen(field, sizeof field));
  return out.c_str();
}

// One library's devices, afresh; with probe, whether each has a feeder too
// (the type a frontend shows): its window read (GET WINDOW alone: another
// host may be scanning with it), on the device opened for a moment, once for
// each device.
void Enumerate(Backend &b, Library &library, bool probe, std::vector<Listed> &out) {
  const tools::Driver &d = library.driver;
  // The shared instance, unless an open scanner holds it.
  void *instance = library.sharedInUse ? d.OpenDriver(&LibraryLog) : Instance(library);
  if (instance == nullptr) return;
  const size_t first = out.size();
  Dev_Desc_t record{};
  record.size = sizeof record;
  for (int rescan = 1; d.GetNextDevice(instance, rescan, &record) == 1; rescan = 0) {
    Listed entry;
    std::string device;
    entry.name = library.name + ":" + Text(record.deviceName, device);
    Text(record.vendor, entry.vendor);
    Text(record.product, entry.model);
    entry.library = &library;
    entry.record = record;
    out.push_back(std::move(entry));
    record = Dev_Desc_t{};
    record.size = sizeof record;
  }
  for (size_t i = first; probe && i < out.size(); ++i) {
    Listed &entry = out[i];
    const std::string key = Identity(entry);
    const auto known = b.feeders.find(key);
    if (known != b.feeders.end()) {
      entry.feeder = known->second;
      continue;
    }
    Dev_Desc_t filter = tools::ExactFilter(entry.record);
    if (d.OpenDevice(instance, &filter) != SCN_OK) continue;
    entry.feeder = tools::ProbeFeeder(d, instance, false);
    d.CloseDevices(instance);
    if (entry.feeder != tools::FeederKind::Unknown) b.feeders[key] = entry.feeder;
  }
  if (instance != library.shared) d.CloseDriver(instance);
}

// Every library's devices, afresh, as sane_get_devices gives them. A device
// found before that a library's listing lacks now is asked for once more
// (a library leaves out a device whose probe failed, and a probe may fail
// once: a device busy for a moment): only a device missing twice is gone.
void ListDevices(Backend &b) {
  b.listed.clear();
  for (auto &library : b.libraries) {
    const size_t first = b.listed.size();
    Enumerate(b, *library, true, b.listed);
    std::set<std::string> found;
    for (size_t i = first; i < b.listed.size(); ++i) found.insert(Identity(b.listed[i]));
    const std::string prefix = library->name + ":";
    const bool missing = std::any_of(b.known.begin(), b.known.end(), [&](const std::string &key) {
      return key.rfind(prefix, 0) == 0 && found.count(key) == 0;
    });
    if (!missing) continue;
    Debug(3, "%s: a device found before is missing; asking once more", library->name.c_str());
    std::this_thread::sleep_for(kListAgainPause);
    std::vector<Listed> again;
    Enumerate(b, *library, true, again);
    for (Listed &entry : again) {
      const std::string key = Identity(entry);
      if (found.count(key) == 0 && b.known.count(key) != 0) b.listed.push_back(std::move(entry));
    }
  }
  b.known.clear();
  for (const Listed &entry : b.listed) b.known.insert(Identity(entry));
  b.devices.clear();
  b.deviceList.clear();
  for (const Listed &entry : b.listed)
    b.devices.push_back(
        {entry.name.c_str(), entry.vendor.c_str(), entry.model.c_str(),
         entry.feeder != tools::FeederKind::Unknown && entry.feeder != tools::FeederKind::None
             ? "sheetfed scanner"
             : "flatbed scanner"});
  for (const SANE_Device &device : b.devices) b.deviceList.push_back(&device);
  b.deviceList.push_back(nullptr);
}

// The device sane_open names (LIBRARY:DEVICE; "" the first), among those
// listed last, else looked for afresh in its library alone, without touching
// the list a frontend may still hold from sane_get_devices.
bool FindDevice(Backend &b, const char *name, Listed &found) {
  const auto pick = [name, &found](const std::vector<Listed> &list) {
    for (const Listed &entry : list)
      if (name[0] == '\0' || entry.name == name) {
        found = entry;
        return true;
      }
    return false;
  };
  if (pick(b.listed)) return true;
  const char *colon = std::strchr(name, ':');
  std::vector<Listed> fresh;
  for (auto &library : b.libraries)
    if (name[0] == '\0' ||
        (colon != nullptr && library->name == std::string_view(name, colon - name)))
      Enumerate(b, *library, false, fresh);
  for (const Listed &entry : fresh) b.known.insert(Identity(entry));
  return pick(fresh);
}

void CloseAll() {
  for (auto &slot : openScanners) delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace
}  // namespace scn::sane

using namespace scn::sane;

SCN_SANE_EXPORT SANE_Status sane_scn_init(SANE_Int *version_code, SANE_Auth_Callback) {
  if (version_code != nullptr) *version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, 0, kBuild);
  if (backend != nullptr) return SANE_STATUS_GOOD;
  backend = new (std::nothrow) Backend;
  if (backend == nullptr) return SANE_STATUS_NO_MEM;
  LoadLibraries(*backend);
  return SANE_STATUS_GOOD;
}

SCN_SANE_EXPORT void sane_scn_exit(void) {
  if (backend == nullptr) return;
  CloseAll();
  for (auto &library : backend->libraries) {
    if (library->shared != nullptr) library->driver.CloseDriver(library->shared);
    scn::tools::UnloadDriver(library->driver);
  }
  delete backend;
  backend = nullptr;
}

SCN_SANE_EXPORT SANE_Status sane_scn_get_devices(const SANE_Device ***device_list, SANE_Bool) {
  if (device_list == nullptr) return SANE_STATUS_INVAL;
  if (backend == nullptr) return SANE_STATUS_INVAL;
  ListDevices(*backend);
  *device_list = backend->deviceList.data();
  return SANE_STATUS_GOOD;
}

SCN_SANE_EXPORT SANE_Status sane_scn_open(SANE_String_Const name, SANE_Handle *handle) {
  if (handle == nullptr) return SANE_STATUS_INVAL;
  *handle = nullptr;
  if (backend == nullptr || name == nullptr) return SANE_STATUS_INVAL;
  Listed found;
  if (!FindDevice(*backend, name, found)) {
    Debug(1, "open %s: no such device; scanimage -L lists them", name);
    return SANE_STATUS_INVAL;
  }
  const Listed *entry = &found;
  Library &library = *entry->library;
  void *instance = library.sharedInUse ? library.driver.OpenDriver(&LibraryLog) : Instance(library);
  if (instance == nullptr) return SANE_STATUS_IO_ERROR;
  const bool shared = instance == library.shared;
  library.sharedInUse |= shared;
  const auto release = [&library, shared](void *instance) {
    if (shared)
      library.sharedInUse = false;
    else
      library.driver.CloseDriver(instance);
  };
  auto scanner = std::unique_ptr<Scanner>(
      new (std::nothrow) Scanner(library.driver, library.name, entry->record, entry->feeder));
  if (scanner == nullptr) {
    release(instance);
    return SANE_STATUS_NO_MEM;
  }
  if (const SANE_Status status = scanner->Open(instance, release); status != SANE_STATUS_GOOD)
    return status;
  for (auto &slot : openScanners) {
    Scanner *empty = nullptr;
    if (slot.compare_exchange_strong(empty, scanner.get(), std::memory_order_acq_rel)) {
      *handle = scanner.release();
      return SANE_STATUS_GOOD;
    }
  }
  Debug(1, "open %s: %zu scanners are open already", name, kMostOpen);
  return SANE_STATUS_NO_MEM;
}

SCN_SANE_EXPORT void sane_scn_close(SANE_Handle handle) {
  for (auto &slot : openScanners) {
    Scanner *expected = static_cast<Scanner *>(handle);
    if (handle != nullptr &&
        slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
      delete expected;
      return;
    }
  }
}

SCN_SANE_EXPORT const SANE_Option_Descriptor *sane_scn_get_option_descriptor(SANE_Handle handle,
                                                                             SANE_Int option) {
  Scanner *s = Find(handle);
  return s == nullptr ? nullptr : s->Settings().Descriptor(option);
}

SCN_SANE_EXPORT SANE_Status sane_scn_control_option(SANE_Handle handle, SANE_Int option,
                                                    SANE_Action action, void *value,
                                                    SANE_Int *info) {
  if (info != nullptr) *info = 0;
  Scanner *s = Find(handle);
  if (s == nullptr) return SANE_STATUS_INVAL;
  s->EndCancelled();
  if (action == SANE_ACTION_SET_VALUE && s->Scanning()) return SANE_STATUS_DEVICE_BUSY;
  return s->Settings().Control(option, action, value, info);
}

SCN_SANE_EXPORT SANE_Status sane_scn_get_parameters(SANE_Handle handle, SANE_Parameters *params) {
  Scanner *s = Find(handle);
  if (s == nullptr || params == nullptr) return SANE_STATUS_INVAL;
  return s->GetParameters(*params);
}

SCN_SANE_EXPORT SANE_Status sane_scn_start(SANE_Handle handle) {
  Scanner *s = Find(handle);
  return s == nullptr ? SANE_STATUS_INVAL : s->Start();
}

SCN_SANE_EXPORT SANE_Status sane_scn_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                                          SANE_Int *length) {
  if (length != nullptr) *length = 0;
  Scanner *s = Find(handle);
  if (s == nullptr || data == nullptr || length == nullptr || max_length < 0)
    return SANE_STATUS_INVAL;
  return s->Read(data, max_length, *length);
}

SCN_SANE_EXPORT void sane_scn_cancel(SANE_Handle handle) {
  if (Scanner *s = Find(handle); s != nullptr) s->Cancel();
}

// Reading blocks: each sane_read sends its READ and waits for it. A frontend
// that asks for non-blocking reads or a descriptor to select on is told so.
SCN_SANE_EXPORT SANE_Status sane_scn_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
  Scanner *s = Find(handle);
  if (s == nullptr || !s->Scanning()) return SANE_STATUS_INVAL;
  return non_blocking == SANE_FALSE ? SANE_STATUS_GOOD : SANE_STATUS_UNSUPPORTED;
}

SCN_SANE_EXPORT SANE_Status sane_scn_get_select_fd(SANE_Handle handle, SANE_Int *fd) {
  Scanner *s = Find(handle);
  if (s == nullptr || fd == nullptr || !s->Scanning()) return SANE_STATUS_INVAL;
  return SANE_STATUS_UNSUPPORTED;
}
