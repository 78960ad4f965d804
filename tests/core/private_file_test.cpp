// labels: core
#include "core/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace brimvale {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PrivateFile : public ::testing::Test {
 protected:
  PrivateFile() {
    char pattern[] = "/tmp/private-file-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // The widest umask: nothing may depend on it.
    previous_ = ::umask(0);
  }
  ~PrivateFile() override {
    ::umask(previous_);
    fs::remove_all(root_);
  }
  fs::path root_;
  mode_t previous_ = 0;
};

TEST_F(PrivateFile, FoldersAreCreatedPrivateAndExistingOnesKeepTheirMode) {
  fs::create_directory(root_ / "open");
  fs::permissions(root_ / "open", fs::perms(0755));
  createPrivateDirectories(root_ / "open" / "a" / "b");
  EXPECT_EQ(modeOf(root_ / "open"), 0755u);
  EXPECT_EQ(modeOf(root_ / "open" / "a"), 0700u);
  EXPECT_EQ(modeOf(root_ / "open" / "a" / "b"), 0700u);
  std::ofstream(root_ / "file") << "x";
  EXPECT_THROW(createPrivateDirectories(root_ / "file" / "c"), std::system_error);
}

// Whatever stood at the name before (a readable file, a symbolic link to someone
// else's file), the result is a new regular file of mode 0600.
TEST_F(PrivateFile, ReplacesWhatStoodAtTheNameWithoutFollowingIt) {
  const auto target = root_ / "target";
  replacePrivateFile(target, "first");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(contentOf(target), "first");

  fs::permissions(target, fs::perms(0644));
  replacePrivateFile(target, "second");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(contentOf(target), "second");

  std::ofstream(root_ / "decoy") << "decoy";
  fs::remove(target);
  fs::create_symlink(root_ / "decoy", target);
  replacePrivateFile(target, "third");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(contentOf(target), "third");
  EXPECT_EQ(contentOf(root_ / "decoy"), "decoy");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
}

TEST_F(PrivateFile, AFailedWriteIsReportedAndLeavesNothingBehind) {
  EXPECT_THROW(replacePrivateFile(root_ / "missing" / "link", "x"), std::system_error);
  fs::create_directory(root_ / "folder");
  std::ofstream(root_ / "folder" / "inside") << "kept";
  // A directory cannot be replaced by a file.
  EXPECT_THROW(replacePrivateFile(root_ / "folder", "x"), std::system_error);
  EXPECT_EQ(contentOf(root_ / "folder" / "inside"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// The background writer: the latest content per path lands, in a private folder
// it creates; a failure is dropped without stopping later writes; what is still
// pending when it goes is written before its destructor returns.
TEST_F(PrivateFile, TheBackgroundWriterKeepsTheLatestContentAndFinishesOnDestruction) {
  const auto device = root_ / "data" / "device";
  {
    PrivateFileWriter writer;
    for (int round = 0; round < 50; ++round) writer.replace(device / "a.json", "a" + std::to_string(round));
    writer.replace(root_ / "b.json", "b");
    writer.flush();
    EXPECT_EQ(contentOf(device / "a.json"), "a49");
    EXPECT_EQ(modeOf(device / "a.json"), 0600u);
    EXPECT_EQ(modeOf(device), 0700u);
    EXPECT_EQ(contentOf(root_ / "b.json"), "b");

    std::ofstream(root_ / "plain") << "x";
    writer.replace(root_ / "plain" / "c.json", "under a file");
    writer.replace(device / "a.json", "last");
  }
  EXPECT_EQ(contentOf(device / "a.json"), "last");
  EXPECT_FALSE(fs::exists(root_ / "plain" / "c.json"));
  // No temporary file is left beside either.
  EXPECT_EQ(std::distance(fs::directory_iterator(device), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace brimvale
