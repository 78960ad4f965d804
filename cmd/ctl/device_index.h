#pragma once

// The non-secret index of the devices this controller has paired with (device
// identifier, name, relay), kept in $XDG_DATA_HOME/Brimvale/controller/devices.json
// for `devices`, `forget` and choosing the device when only one is paired. The
// Secret Service offers no listing of our items, so every keychain item the
// controller writes is entered here first.
//
// Several brimvale-ctl processes may use the index at once: readers take a shared
// lock and writers an exclusive one on "devices.lock" beside it, and a writer reads,
// changes and replaces the index under that one lock, through a temporary file of
// its own, so no entry is lost and the index is never half written.

#include <filesystem>
#include <string>
#include <vector>

namespace brimvale::ctl {

struct DeviceEntry {
  std::string deviceID;
  std::string name;
  std::string relay;
};

namespace DeviceIndex {
std::filesystem::path location();
// A missing file is an empty index; an unreadable one throws.
std::vector<DeviceEntry> load();
// Adds the entry or replaces the one with the same identifier; written atomically.
void put(const DeviceEntry& entry);
// True when an entry was removed.
bool remove(const std::string& deviceID);
}  // namespace DeviceIndex

}  // namespace brimvale::ctl
