// The practice ZIP archive read back by Info-ZIP's own tools: every entry's name, Unix mode,
// date, method and contents byte for byte.
#include "practice/zip_archive.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace ov {
namespace {

using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;

// Bytes of every value, a run of zeros, and a name's worth of accented text.
std::string sampleBytes(size_t size, unsigned seed) {
  std::string b(size, '\0');
  unsigned x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = i % 7 == 0 ? '\0' : static_cast<char>(x >> 16);
  }
  return b;
}

// One line of `zipinfo -l -T` per entry: permissions, version, system, size, text/binary,
// compressed size, method, date and time, name.
struct Listed {
  std::string mode, system, method, when, name;
  long long size = 0;
};

std::vector<Listed> listArchive(const std::filesystem::path& zip) {
  auto r = runProcess({"zipinfo", "-l", "-T", zip.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<Listed> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || (line[0] != '-' && line[0] != 'd' && line[0] != 'l')) continue;
    std::istringstream f(line);
    Listed e;
    std::string version, kind, compressed;
    f >> e.mode >> version >> e.system >> e.size >> kind >> compressed >> e.method >> e.when;
    std::getline(f >> std::ws, e.name);
    out.push_back(e);
  }
  return out;
}

TEST(BuildZip, InfoZipReadsModesDateAndContents) {
  ASSERT_TRUE(test::haveCommand("zipinfo"));
  ASSERT_TRUE(test::haveCommand("unzip"));
  const std::vector<ZipEntry> entries = {
      {"FOTO MARIO ROSSI.jpg", sampleBytes(35'000, 1)},
      {"FIRMA NICOLÒ D'ANGELO.jpg", sampleBytes(20'000, 2)},
      {"vuoto.jpg", ""},
  };
  auto zip = buildZip(entries);
  ASSERT_TRUE(zip) << zip.error().message();
  TempDir t;
  writeFile(t / "p.zip", *zip);

  auto test = runProcess({"unzip", "-t", (t / "p.zip").string()});
  EXPECT_EQ(test.exitCode, 0) << test.out << test.err;

  auto listed = listArchive(t / "p.zip");
  ASSERT_EQ(listed.size(), entries.size()) << runProcess({"zipinfo", "-l", (t / "p.zip").string()}).out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = listed[i];
    EXPECT_EQ(e.name, entries[i].name);
    EXPECT_EQ(e.mode, "-rw-r--r--") << e.name;  // 0644, a regular file
    EXPECT_EQ(e.system, "unx") << e.name;
    EXPECT_EQ(e.when, "19800101.000000") << e.name;  // the earliest DOS date, midnight
    EXPECT_EQ(e.size, static_cast<long long>(entries[i].bytes.size())) << e.name;
    EXPECT_TRUE(e.method.starts_with("def")) << e.method << " " << e.name;  // Deflate
  }

  // Extracted, each file holds its bytes and the mode of the archive.
  auto x = runProcess({"unzip", "-q", (t / "p.zip").string(), "-d", (t / "out").string()});
  ASSERT_EQ(x.exitCode, 0) << x.out << x.err;
  for (const auto& e : entries) {
    auto path = t / "out" / e.name;
    EXPECT_EQ(readFile(path), e.bytes) << e.name;
    auto perms = std::filesystem::status(path).permissions() & std::filesystem::perms::all;
    // unzip applies the process's umask on top of the stored mode; 0644 is never widened.
    EXPECT_EQ(perms & ~static_cast<std::filesystem::perms>(0644), std::filesystem::perms::none) << e.name;
  }
}

}  // namespace
}  // namespace ov
