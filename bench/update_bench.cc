// Checking and downloading a 40 MB update package, each beside the system's own tool on
// the same file in the same run: the package check (SHA-256 and the Ed25519 signature of
// the manifest) against `sha256sum`, and the verified download from a loopback feed
// (streamed to disk and hashed as it arrives, with every check after it) against `curl`.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "common/text.h"
#include "practice/atomic.h"
#include "tests/update/feed_server.h"
#include "tests/update/update_support.h"
#include "update/feed.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kSize = 40'000'000;

struct Fixture {
  Fixture() : key(ov::release::SigningKey::generate()) {
    dir = fs::temp_directory_path() / ("orvanta-update-bench-" + ov::randomToken(6));
    fs::create_directories(dir);
    data = ov::test::fakePackage(kSize);
    for (size_t i = 8; i < data.size(); i += 4096) data[i] = static_cast<char>(i * 31);
    package = dir / "package";
    (void)ov::atomicWrite(package, data);
    manifest = ov::test::signedFor(key, data, "1.0.0", server.url("/pkg"));
    office = ov::test::signedFor(key, data, "1.0.0");
    server.reply("/pkg", 200, data);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ov::release::SigningKey key;
  ov::test::FeedServer server;
  fs::path dir, package;
  std::string data;
  ov::OnlineUpdate manifest;  // served by the loopback feed
  ov::OnlineUpdate office;    // as the office folder holds it (HTTPS address)
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void runCommand(const std::string& cmd, benchmark::State& state) {
  if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

void BM_PackageCheck(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // As the program does it: the whole file read within its bound, then the checks.
    auto bytes = ov::readBoundedLocal(f.package, ov::kPackageLimit);
    auto s = ov::validateLocalPackage(*bytes, f.key.publicKey(), f.office);
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_PackageCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) runCommand("sha256sum '" + f.package.string() + "' > /dev/null", state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifiedDownload(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto p = ov::downloadVerifiedExecutableProgress(f.server.url("/pkg"), f.manifest.SHA256, f.dir / "updates",
                                                    "Orvanta-aggiorna-1.0.0", true,
                                                    [](std::string_view, std::uint64_t, std::uint64_t) {});
    if (!p) state.SkipWithError(p.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_VerifiedDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlDownload(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    runCommand("curl -s --noproxy '*' -o '" + (f.dir / "curl.bin").string() + "' '" + f.server.url("/pkg") + "'",
               state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
