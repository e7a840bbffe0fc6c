// The frame: the entry points, the device walk, the slot rules and the routing
// of commands, written once and compiled into each library against that
// library's transport.
//
// A transport T supplies:
//   using Entry = ...;            its DeviceEntry, with the common fields
//                                 inUse, deviceHandle, commandRoutine, descriptor
//   using State = ...;            instance state of its own (NoInstanceState if none)
//   static constexpr LibraryTexts texts;
//   static bool     TransportInit(Instance *);   after logCallback is stored;
//                                                false gives the instance back
//   static void     TransportFini(Instance *);   after both slots are closed and
//                                                the catalogue is given back
//   static uint32_t ScanDevices(Instance *);     sets cursor and entryCount to 0,
//                                                (re)builds the catalogue, probes
//                                                every candidate, leaves no entry
//                                                open, logs "no Scanner found" when
//                                                it finds none; returns entryCount
//   static bool     OpenEntry(Instance *, Entry *);  true: open, routine bound, hint
//                                                fields hold the device's values;
//                                                false: nothing left open
//   static int32_t  ExecuteCommand(Instance *, Entry *, Command_t *);  one result
//                                                code, returned to the host as is
//   static void     CloseEntry(Instance *, Entry *);  releases what the entry
//                                                holds; harmless when it holds none
//   static void     ClearHint(Entry *slot);      slot 0: any device
//   static void     CopyHint(Entry *slot1, const Entry *slot0);
//   static bool     HintMatches(const Entry *slot, const Entry *entry);
//   static void     CopyEntryToSlot(Entry *slot, const Entry *entry);
#pragma once

#include <cstring>

#include "frame/log.h"
#include "frame/records.h"
#include "frame/version.h"

namespace scn {

// Compares the filter bytes (vendor through unit) of a filter record with an
// entry's: 0x00 passes anything, 0xFF passes 0x00 or 0x01, other bytes must be
// equal.
bool FilterMatches(const Dev_Desc_t &filter, const Dev_Desc_t &entry);

template <class T>
struct Frame {
  using Entry = typename T::Entry;
  using Instance = DriverInstance<Entry, typename T::State>;
  static constexpr const LibraryTexts &texts = T::texts;

  // The instance behind a handle when the handle is one of this library's
  // live instances, else none. Only the live instances are read: the handle's
  // value is compared with their addresses, so a closed instance, another
  // library's or a pointer that never was one is never dereferenced. A closed
  // handle whose block a later SCN_H_OpenDriver was given again names that new
  // instance; nothing can tell the two apart.
  static Instance *LiveInstance(const void *handle) {
    if (handle == nullptr) return nullptr;
    for (Instance *instance = liveInstances; instance != nullptr; instance = instance->nextLive)
      if (static_cast<const void *>(instance) == handle) return instance;
    return nullptr;
  }

  static void *OpenDriver(LogCallback callback) {
    auto *instance =
        static_cast<Instance *>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(Instance)));
    if (instance == nullptr) {
      // A platform that serves no device (its bench file or recording cannot
      // be read) refuses the instance's memory: the host's callback hears
      // why, since no instance will tell it later. Memory running out is not
      // logged.
      if (callback != nullptr && GetLastError() != ERROR_NOT_ENOUGH_MEMORY)
        LogNoInstance(callback, texts.noInstance);
      return nullptr;
    }
    instance->logCallback = callback != nullptr ? callback : IgnoreLog;
    if (!T::TransportInit(instance)) {
      GlobalFree(instance);
      return nullptr;
    }
    instance->nextLive = liveInstances;
    liveInstances = instance;
    instance->logCallback(SCN_LOG_INSTANCE, texts.instanceCreated);
    return instance;
  }

  static int CloseDriver(void *handle) {
    Instance *instance = LiveInstance(handle);
    if (instance == nullptr) return SCN_E_HANDLE;
    // Out of the live set first: from here on the handle answers SCN_E_HANDLE.
    for (Instance **link = &liveInstances; *link != nullptr; link = &(*link)->nextLive) {
      if (*link == instance) {
        *link = instance->nextLive;
        break;
      }
    }
    instance->logCallback(SCN_LOG_INSTANCE, texts.instanceClosed);
    T::CloseEntry(instance, &instance->slot[1]);
    T::CloseEntry(instance, &instance->slot[0]);
    if (instance->catalogue != nullptr) {
      GlobalFree(instance->catalogue);
      instance->catalogue = nullptr;
    }
    T::TransportFini(instance);
    GlobalFree(instance);
    return SCN_OK;
  }

  static int Configure(void *handle, bool testHandle, SCN_ULONG request, int option, void *buffer,
                       SCN_ULONG bufferSize) {
    if (testHandle && LiveInstance(handle) == nullptr) return SCN_E_HANDLE;
    if (buffer == nullptr) return SCN_E_UNSUPPORTED;
    if (bufferSize < 4) return SCN_E_UNSUPPORTED;
    if (option != 0) return SCN_E_UNSUPPORTED;
    if (request != SCN_CONFIGURE_VERSION) return SCN_E_UNSUPPORTED;
    const uint32_t version = ReadProductVersion();
    std::memcpy(buffer, &version, sizeof version);
    return SCN_OK;
  }

  static int GetNextDevice(void *handle, int rescan, Dev_Desc_t *descriptor) {
    Instance *instance = LiveInstance(handle);
    if (instance == nullptr) return SCN_E_HANDLE;
    if (descriptor == nullptr || descriptor->size < SCN_DEV_DESC_SIZE) return 0;
    if (rescan != 0 || instance->catalogue == nullptr) T::ScanDevices(instance);
    if (instance->catalogue == nullptr) return 0;
    while (instance->cursor < instance->entryCount) {
      const Entry &entry = instance->catalogue[instance->cursor++];
      if (!FilterMatches(*descriptor, entry.descriptor)) continue;
      std::memcpy(descriptor, &entry.descriptor, SCN_DEV_DESC_SIZE);
      descriptor->size = SCN_DEV_DESC_SIZE;
      if (texts.foundFormat != nullptr)
        instance->logCallback(SCN_LOG_PROGRESS, texts.foundFormat, descriptor->vendor,
                              descriptor->product);
      return 1;
    }
    return 0;
  }

  static int OpenDevice(void *handle, Dev_Desc_t *descriptor) {
    Instance *instance = LiveInstance(handle);
    if (instance == nullptr) return SCN_E_HANDLE;
    // Without a record there is nothing to match against: no device opens.
    if (descriptor == nullptr) return SCN_E_HANDLE;
    Entry *target = &instance->slot[0];
    if (instance->slot[0].inUse != 0) {
      if (instance->slot[1].inUse != 0) return SCN_E_HANDLE;
      target = &instance->slot[1];
      T::CopyHint(target, &instance->slot[0]);
    } else {
      T::ClearHint(target);
    }
    std::memcpy(&target->descriptor, descriptor, SCN_DEV_DESC_SIZE);
    const bool opened = MatchAndOpen(instance, target);
    target->inUse = opened ? 1 : 0;
    if (!opened) return SCN_E_HANDLE;
    std::memcpy(descriptor, &target->descriptor, SCN_DEV_DESC_SIZE);
    return SCN_OK;
  }

  static int CloseDevices(void *handle) {
    Instance *instance = LiveInstance(handle);
    if (instance == nullptr) return SCN_E_HANDLE;
    T::CloseEntry(instance, &instance->slot[0]);
    T::CloseEntry(instance, &instance->slot[1]);
    instance->slot[0].inUse = 0;
    instance->slot[1].inUse = 0;
    return SCN_OK;
  }

  static int Cmd(void *handle, Command_t *command) {
    Instance *instance = LiveInstance(handle);
    if (instance == nullptr) return SCN_E_HANDLE;
    if (command == nullptr) return SCN_E_PARAM;
    const auto length = static_cast<uint32_t>(command->cdbLength);
    if (length == 0 || length > 16) return SCN_E_PARAM;
    const bool toSlot1 = (command->cdb[1] & 0xE0) != 0 && instance->slot[1].inUse != 0;
    return T::ExecuteCommand(instance, &instance->slot[toSlot1 ? 1 : 0], command);
  }

  // Opens into the slot the first catalogue entry that passes the slot's
  // descriptor as filter and its hint; scans first when the catalogue is empty.
  static bool MatchAndOpen(Instance *instance, Entry *slot) {
    if (instance->entryCount == 0) T::ScanDevices(instance);
    if (instance->entryCount == 0 || instance->catalogue == nullptr) return false;
    for (uint32_t i = 0; i < instance->entryCount; ++i) {
      const Entry &entry = instance->catalogue[i];
      if (!FilterMatches(slot->descriptor, entry.descriptor) || !T::HintMatches(slot, &entry))
        continue;
      // What the slot still holds from an earlier open would be lost otherwise.
      T::CloseEntry(instance, slot);
      T::CopyEntryToSlot(slot, &entry);
      const bool opened = T::OpenEntry(instance, slot);
      if (opened) {
        if (texts.copyDescriptorAfterOpen)
          std::memcpy(&slot->descriptor, &entry.descriptor, SCN_DEV_DESC_SIZE);
        LogOpenLine(instance, slot->descriptor);
      }
      return opened;
    }
    return false;
  }

  // The catalogue array for capacity entries, taken zero-filled once and zeroed
  // again at every later scan; none when memory cannot be had.
  static Entry *KeepCatalogue(Instance *instance, uint32_t capacity) {
    if (instance->catalogue == nullptr) {
      instance->catalogue =
          static_cast<Entry *>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(Entry) * capacity));
    } else {
      std::memset(static_cast<void *>(instance->catalogue), 0, sizeof(Entry) * capacity);
    }
    return instance->catalogue;
  }

 private:
  // The library's live instances, newest first, linked through the instances.
  // No lock: a host calls one library from one thread at a time.
  static inline Instance *liveInstances = nullptr;

  static void LogOpenLine(Instance *instance, const Dev_Desc_t &d) {
    switch (texts.openArguments) {
      case OpenLineArguments::NameModel:
        instance->logCallback(SCN_LOG_PROGRESS, texts.openFormat, d.deviceName, d.model);
        break;
      case OpenLineArguments::VendorProductName:
        instance->logCallback(SCN_LOG_PROGRESS, texts.openFormat, d.vendor, d.product,
                              d.deviceName);
        break;
      case OpenLineArguments::NameModelUnit:
        instance->logCallback(SCN_LOG_PROGRESS, texts.openFormat, d.deviceName, d.model,
                              static_cast<int>(d.unit));
        break;
    }
  }
};

}  // namespace scn
