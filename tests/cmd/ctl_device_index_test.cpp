// labels: ctl
// deps: brimvale_ctl_index
// brimvale-ctl's index of paired devices under concurrent writers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <thread>

#include "cmd/ctl/device_index.h"

namespace brimvale::ctl {
namespace {

TEST(DeviceIndexTest, WritersAtTheSameTimeLoseNoEntryAndLeaveNoTemporaryFile) {
  std::string folder = (std::filesystem::temp_directory_path() / "brimvale-index-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  ::setenv("XDG_DATA_HOME", folder.c_str(), 1);

  // Each writer stands for one brimvale-ctl run: its own entries, put and removed
  // while the others do the same (flock locks are per open file, so threads
  // contend exactly like processes).
  constexpr int writers = 6;
  constexpr int perWriter = 15;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(writers);
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([w, &failures] {
      try {
        for (int i = 0; i < perWriter; ++i) {
          const std::string id = std::to_string(w) + "-" + std::to_string(i);
          DeviceIndex::put({id, "Desk " + id, "https://relay.example"});
          DeviceIndex::put({"gone-" + id, "x", "https://relay.example"});
          if (!DeviceIndex::remove("gone-" + id)) failures[w] = "an entry of this writer vanished: " + id;
          (void)DeviceIndex::load();
        }
      } catch (const std::exception& error) {
        failures[w] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  const auto entries = DeviceIndex::load();
  std::set<std::string> ids;
  for (const auto& entry : entries) ids.insert(entry.deviceID);
  EXPECT_EQ(entries.size(), std::size_t{writers * perWriter});
  EXPECT_EQ(ids.size(), std::size_t{writers * perWriter});
  for (const auto& file : std::filesystem::directory_iterator(DeviceIndex::location().parent_path())) {
    const auto name = file.path().filename().string();
    EXPECT_TRUE(name == "devices.json" || name == "devices.lock") << name;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brimvale::ctl
