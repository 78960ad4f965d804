// deps: brimvale_core
// A reservation against a journal of 255 live entries, next to the least any
// durable replacement of the same bytes costs: write a new file, fsync it, rename
// it into place and fsync the directory. Both run interleaved in one process on one
// directory, and the ratios of their medians and 99th percentiles are printed.
//
//   journal_bench [--samples=N] [--dir=PATH]
// Any --benchmark_* option (as passed by the smoke test) selects a short run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/replay_journal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kCapacity = 256;

// Message identifiers are lower-case UUIDs; entries of that size keep the file realistic.
std::string identifier(std::int64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(n * 2654435761LL));
  return text;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

// The reference: one durable replacement, with the directory already open.
void durableWrite(int directory, std::string_view bytes) {
  const int fd = ::openat(directory, "reference.json.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  check(fd >= 0, "open");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(count > 0, "write");
    done += static_cast<std::size_t>(count);
  }
  check(::fsync(fd) == 0, "fsync");
  check(::close(fd) == 0, "close");
  check(::renameat(directory, "reference.json.tmp", directory, "reference.json") == 0, "rename");
  check(::fsync(directory) == 0, "fsync directory");
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t samples = 1000;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with("--samples=")) samples = std::strtoull(argv[i] + 10, nullptr, 10);
    if (argument.starts_with("--dir=")) base = std::string(argument.substr(6));
    if (argument.starts_with("--benchmark_")) samples = 10;
  }
  samples = std::max<std::size_t>(samples, 2);

  std::string pattern = (base / "brimvale-journal-bench-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  const fs::path directory(pattern);
  const brimvale::ReplayJournal journal(directory, kCapacity);

  // Entry k expires at k. Call c runs at now = c + 4745, which prunes entry c - 256,
  // so every timed reservation finds 255 live entries and writes 256.
  std::int64_t next = 0;
  std::vector<brimvale::journal::Entry> initial;
  for (; next < kCapacity; ++next) initial.push_back({identifier(next), next});
  journal.reserve("first", 0, 0);  // creates the directory's files
  const int directoryFD = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(directoryFD >= 0, "open directory");
  ::unlinkat(directoryFD, "commands.json", 0);
  durableWrite(directoryFD, brimvale::journal::encode(initial));
  check(::renameat(directoryFD, "reference.json", directoryFD, "commands.json") == 0, "rename");
  const auto reserveNext = [&] {
    journal.reserve(identifier(next), next, next - kCapacity + 5001);
    ++next;
  };
  const auto currentBytes = [&] {
    const int fd = ::openat(directoryFD, "commands.json", O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open journal");
    std::string bytes;
    char buffer[16384];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return bytes;
  };

  std::vector<double> reservation;
  std::vector<double> reference;
  const auto time = [](auto&& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  const std::size_t warmup = std::min<std::size_t>(samples / 10 + 1, 20);
  for (std::size_t i = 0; i < warmup + samples; ++i) {
    const std::string bytes = currentBytes();
    double r = 0;
    double w = 0;
    // Alternate the order so neither side always follows the other's flush.
    if (i % 2 == 0) {
      r = time(reserveNext);
      w = time([&] { durableWrite(directoryFD, bytes); });
    } else {
      w = time([&] { durableWrite(directoryFD, bytes); });
      r = time(reserveNext);
    }
    if (i >= warmup) {
      reservation.push_back(r);
      reference.push_back(w);
    }
  }
  const auto fileSize = fs::file_size(directory / "commands.json");
  ::close(directoryFD);
  fs::remove_all(directory);

  const double reserveMedian = percentile(reservation, 0.5);
  const double referenceMedian = percentile(reference, 0.5);
  const double reserveP99 = percentile(reservation, 0.99);
  const double referenceP99 = percentile(reference, 0.99);
  std::printf("journal bench: %zu samples, %ju-byte journal, directory %s\n", samples,
              static_cast<std::uintmax_t>(fileSize), base.c_str());
  std::printf("%-34s %12s %12s\n", "", "median us", "p99 us");
  std::printf("%-34s %12.1f %12.1f\n", "reserve (255 live entries)", reserveMedian, reserveP99);
  std::printf("%-34s %12.1f %12.1f\n", "write+fsync+rename+fsync dir", referenceMedian, referenceP99);
  std::printf("%-34s %12.2f %12.2f\n", "ratio", reserveMedian / referenceMedian, reserveP99 / referenceP99);
  return 0;
}
