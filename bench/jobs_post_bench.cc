// POST /api/jobs end to end over the loopback listener: a realistic photo (the portrait
// fixture framed to 260 × 315) and signature (236 × 47), one client or 8 concurrent
// clients, on archives of 0, 10,000, 50,000 and 100,000 practices; median and 99th-percentile
// latency, practices per second and the peak memory of the process (server and clients)
// from the start of the program on the archive built by the setup.
// Beside it, the floor of one creation: the same two images through decodeJPEG and
// encodeJPEG alone, two fsynced document writes and one fsynced archive file of the
// archive's size, on the same disk.
//
// The fixture folder is read from ORVANTA_FIXTURES (default: tests/fixtures of the
// repository). Run one configuration per process for a peak memory of its own:
//   jobs_post_bench --benchmark_filter='PostJobs/1/50000'
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app.h"
#include "capture/image_checks.h"
#include "practice/atomic.h"
#include "practice/jpeg.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "server/http_server.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

fs::path freshDir(const char* tag) {
  fs::path p = fs::temp_directory_path() / cat("orvanta-bench-", tag, "-", randomToken(6));
  fs::create_directories(p);
  return p;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The portrait's face framed as a document photo, at the quality of a tablet upload.
const std::string& photoJPEG() {
  static const std::string bytes = [] {
    const char* env = std::getenv("ORVANTA_FIXTURES");
    std::string fixtures = env != nullptr ? env : ORVANTA_FIXTURES_DIR;
    fs::path out = freshDir("photo") / "photo.jpg";
    std::string cmd = cat("/usr/bin/convert '", fixtures, "/astronaut.png' -crop 300x364+106+0 +repage -resize 260x315! ",
                          "-quality 92 'jpg:", pathText(out), "'");
    if (std::system(cmd.c_str()) != 0) return std::string();
    std::string b = readAll(out);
    fs::remove_all(out.parent_path());
    return b;
  }();
  return bytes;
}

const std::string& signatureJPEG() {
  static const std::string bytes = [] {
    Image img = Image::rgb(kSignatureWidth, kSignatureHeight);
    for (int y = 0; y < kSignatureHeight; ++y)
      for (int x = 0; x < kSignatureWidth; ++x) {
        int t = (x - 20) % 40;
        int mid = 8 + (t < 20 ? t : 40 - t) * 30 / 20;
        bool ink = x >= 20 && x <= 209 && y >= mid && y < mid + 3;
        std::uint8_t* p = img.at(x, y);
        p[0] = p[1] = p[2] = ink ? 30 : 248;
      }
    return encodeJPEGQuality(img, 92).value_or(std::string());
  }();
  return bytes;
}

std::string dataURL(const std::string& jpeg) { return std::string(kJPEGDataURLPrefix) + base64Encode(jpeg); }

std::string uploadBody(int n) {
  JsonWriter w;
  std::string rid = hexLower(randomBytes(16));
  w.beginObject()
      .field("surname", "Rossi")
      .field("name", cat("Mario ", n))
      .field("client_request_id", rid)
      .field("photo", dataURL(photoJPEG()))
      .field("signature", dataURL(signatureJPEG()))
      .key("icao_confirmed")
      .boolean(true)
      .endObject();
  return w.take();
}

// The process's peak resident memory in MiB (VmHWM), 0 where it cannot be read.
double peakMemoryMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// An archive of `practices` records, as the benchmarks fill it.
std::vector<Job> archiveOf(int practices) {
  std::vector<Job> jobs;
  for (int i = 0; i < practices; ++i) {
    Job j;
    j.ID = hexLower(randomBytes(8));
    j.Surname = "Archivio";
    j.Name = cat("Pratica ", i);
    j.CreatedAt = "2026-01-01T10:00:00Z";
    j.PhotoFilename = cat("FOTO PRATICA ", i, " ARCHIVIO.jpg");
    j.SignatureFilename = cat("FIRMA PRATICA ", i, " ARCHIVIO.jpg");
    j.PhotoBytes = 30000;
    j.SignatureBytes = 9000;
    j.RequestID = hexLower(randomBytes(16));
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// An App served on an ephemeral loopback port, with an archive of `practices` records.
struct Server {
  explicit Server(int practices) {
    dir = freshDir("server");
    app = std::move(*createAppIn(dir / "data"));
    fs::create_directories(dir / "docs");
    {
      ArchiveStore::Transaction held(app->store);
      held.settings().ExportDir = pathText(dir / "docs");
      held.jobs() = archiveOf(practices);
      (void)held.saveJobs();
    }
    // Started again on that archive, as an office's program is: the measures begin where
    // a running program is, not with the setup's own list.
    app.reset();
    // The setup's files reach the disk first, as they have long since on an office's PC:
    // otherwise the first flushes measured wait for the setup's own writes.
    ::sync();
    app = std::move(*createAppIn(dir / "data"));
    serve();
    resetPeakMemory();
  }
  // The peak memory from now on: that of the program serving, not of the setup's lists.
  static void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
  void serve() {
    listener = std::move(*server::Listener::listen("127.0.0.1:0"));
    server::ServerOptions o;
    App* a = app.get();
    o.handler = [a](server::Request& r, server::Response& w) { a->api.ServeHTTP(r, w); };
    http = std::make_unique<server::HttpServer>(std::move(o));
    thread = std::thread([this] { (void)http->serve(*listener); });
    url = cat("http://127.0.0.1:", listener->port(), "/api/jobs");
  }
  // Stops the program and starts it again on the same data folder, as after a restart.
  void restart() {
    http->close();
    thread.join();
    app.reset();
    app = std::move(*createAppIn(dir / "data"));
    serve();
  }
  ~Server() {
    http->close();
    thread.join();
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<App> app;
  std::unique_ptr<server::Listener> listener;
  std::unique_ptr<server::HttpServer> http;
  std::thread thread;
  std::string url;
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One POST; its latency in milliseconds, or a negative value when it did not answer 201.
double postOnce(CURL* curl, const std::string& url, const std::string& key, const std::string& body) {
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, cat("Authorization: Bearer ", key).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(curl);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return rc == CURLE_OK && status == 201 ? ms : -1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Arguments: concurrent clients, practices already in the archive.
void BM_PostJobs(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int practices = static_cast<int>(state.range(1));
  const int perClient = practices >= 50000 ? 16 : practices >= 10000 ? 16 : 24;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Server s(practices);
  std::string key = s.app->store.captureKey();
  std::vector<std::string> bodies;
  for (int i = 0; i < clients * perClient; ++i) bodies.push_back(uploadBody(i));

  std::vector<double> latencies;
  int failures = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::mutex mu;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        CURL* curl = curl_easy_init();
        for (int i = 0; i < perClient; ++i) {
          double ms = postOnce(curl, s.url, key, bodies[static_cast<size_t>(c * perClient + i)]);
          std::lock_guard l(mu);
          if (ms < 0) {
            ++failures;
          } else {
            latencies.push_back(ms);
          }
        }
        curl_easy_cleanup(curl);
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["practices_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["failures"] = failures;
  state.counters["peak_MiB"] = peakMemoryMiB();
}
BENCHMARK(BM_PostJobs)
    ->ArgsProduct({{1, 8}, {0, 10000, 50000, 100000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The image work of one practice alone: both decodes, both encodings, the signature check
// and the warnings of the final photo.
void BM_DecodeEncodePair(benchmark::State& state) {
  std::string photo = dataURL(photoJPEG());
  std::string signature = dataURL(signatureJPEG());
  for (auto _ : state) {
    auto p = decodeJPEG(photo);
    auto s = decodeJPEG(signature);
    auto pe = encodeJPEG(*p, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes);
    (void)checkSignature(*s);
    auto se = encodeJPEG(*s, kSignatureWidth, kSignatureHeight, kSignatureMaxBytes);
    auto w = compressedPhotoWarnings(*pe);
    benchmark::DoNotOptimize(se);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_DecodeEncodePair)->Unit(benchmark::kMillisecond);

// Two documents of the practice sizes created, written and flushed, as makeJob does.
void BM_TwoFsyncedWrites(benchmark::State& state) {
  fs::path dir = freshDir("fsync");
  std::string photo(31000, 'p'), signature(9000, 's');
  int n = 0;
  for (auto _ : state) {
    for (const std::string* bytes : {&photo, &signature}) {
      fs::path p = dir / cat("doc-", n++, ".jpg");
      auto f = platform::File::createNew(p, 0640);
      (void)f->writeAll(*bytes);
      (void)f->sync();
      (void)f->close();
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TwoFsyncedWrites)->Unit(benchmark::kMillisecond);

// The archive file of an archive of that many practices (one more than the server's
// archive before its first creation) written and flushed once, as atomicWrite does: with
// the image work and the two documents, the least a creation can cost in this format.
void BM_ArchiveFsyncedWrite(benchmark::State& state) {
  fs::path dir = freshDir("archive");
  std::string text = archiveText(archiveOf(static_cast<int>(state.range(0)) + 1));
  for (auto _ : state) {
    (void)atomicWrite(dir / "archive.json", text);
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  fs::remove_all(dir);
}
BENCHMARK(BM_ArchiveFsyncedWrite)->Arg(0)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One GET; its latency in milliseconds, or a negative value when it did not answer 200.
double getOnce(CURL* curl, const std::string& url, const std::string& key) {
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, cat("Authorization: Bearer ", key).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(curl);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return rc == CURLE_OK && status == 200 ? ms : -1;
}

// The first creation after a start of the program on an archive of that many practices,
// beside the median of the next ones, and the process's memory.
void BM_FirstPostAfterStart(benchmark::State& state) {
  const int practices = static_cast<int>(state.range(0));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Server s(practices);
  std::vector<std::string> bodies;
  for (int i = 0; i < 9; ++i) bodies.push_back(uploadBody(i));
  double first = 0;
  std::vector<double> next;
  for (auto _ : state) {
    s.restart();
    std::string key = s.app->store.captureKey();
    CURL* curl = curl_easy_init();
    first = postOnce(curl, s.url, key, bodies[0]);
    for (int i = 1; i < 9; ++i) next.push_back(postOnce(curl, s.url, key, bodies[static_cast<size_t>(i)]));
    curl_easy_cleanup(curl);
  }
  state.counters["first_ms"] = first;
  state.counters["next_p50_ms"] = percentile(next, 0.5);
  state.counters["peak_MiB"] = peakMemoryMiB();
}
BENCHMARK(BM_FirstPostAfterStart)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// GET /api/jobs (the newest 250 and the counts) on an archive of that many practices;
// with a second argument of 1, one client creates practices meanwhile, and the creation's
// latencies are given with the list polled (every 50 ms) and without.
void BM_ListJobs(benchmark::State& state) {
  const int practices = static_cast<int>(state.range(0));
  const bool polled = state.range(1) != 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Server s(practices);
  std::string key = s.app->store.captureKey(), admin = s.app->store.adminKey();
  std::vector<double> lists, creations;
  std::vector<std::string> bodies;
  for (int i = 0; i < 16; ++i) bodies.push_back(uploadBody(i));
  {
    // The first list after a start copies the list into the snapshot's blocks.
    CURL* curl = curl_easy_init();
    state.counters["first_list_ms"] = getOnce(curl, s.url, admin);
    curl_easy_cleanup(curl);
  }
  for (auto _ : state) {
    std::atomic<bool> creating = polled;
    std::thread creator;
    if (polled) {
      creator = std::thread([&] {
        CURL* curl = curl_easy_init();
        for (const auto& b : bodies) creations.push_back(postOnce(curl, s.url, key, b));
        curl_easy_cleanup(curl);
        creating = false;
      });
    }
    CURL* curl = curl_easy_init();
    for (int i = 0; polled ? creating.load() : i < 40; ++i) {
      lists.push_back(getOnce(curl, s.url, admin));
      if (polled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    curl_easy_cleanup(curl);
    if (creator.joinable()) creator.join();
  }
  state.counters["list_p50_ms"] = percentile(lists, 0.5);
  state.counters["list_p99_ms"] = percentile(lists, 0.99);
  if (polled) {
    state.counters["create_p50_ms"] = percentile(creations, 0.5);
    state.counters["create_p99_ms"] = percentile(creations, 0.99);
  }
}
BENCHMARK(BM_ListJobs)->Args({100000, 0})->Args({100000, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ov
