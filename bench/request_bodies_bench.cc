// Memory of large request bodies: 1, 16 or 64 clients at once each POST /api/jobs with the
// capture key and a body of the largest size an upload may have (13 MiB of JSON whose photo
// is no image, so every one is refused after it was read). Counters: the resident memory
// before (base_MiB), its peak while the bodies arrive and are refused (peak_MiB, VmHWM reset
// at the start), what is still resident two seconds after the last reply (idle_MiB), and
// the replies by status; untrimmed_MiB is what a trim from there would still give back.
// The allocator is set as the program sets it at start (platform::returnLargeAllocationsAtOnce);
// ORVANTA_BENCH_ARENAS=1 leaves it as it is. One configuration per process gives each its
// own peak:
//   request_bodies_bench --benchmark_filter='LargeBodies/64'
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "common/text.h"
#include "platform/platform.h"
#include "server/api.h"
#include "server/auth.h"
#include "server/http_server.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM"), 0 where it cannot be read.
double statusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}

// Starts a new peak: VmHWM back to the present resident size.
void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct Server {
  Server() {
    dir = fs::temp_directory_path() / cat("orvanta-bench-bodies-", randomToken(6));
    fs::create_directories(dir / "docs");
    app = std::move(*createAppIn(dir / "data"));
    ArchiveStore::Transaction(app->store).settings().ExportDir = pathText(dir / "docs");
    listener = std::move(*server::Listener::listen("127.0.0.1:0"));
    server::ServerOptions o;
    App* a = app.get();
    o.handler = [a](server::Request& r, server::Response& w) { a->api.ServeHTTP(r, w); };
    o.maxConnections = 256;
    // Bodies within the route's limit, read before the worker, as the program reads them.
    o.bodyLimit = [a](const server::Request& r) { return server::requestBodyLimit(a->api, r, false); };
    http = std::make_unique<server::HttpServer>(std::move(o));
    thread = std::thread([this] { (void)http->serve(*listener); });
    url = cat("http://127.0.0.1:", listener->port(), "/api/jobs");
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

long postOnce(const std::string& url, const std::string& key, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, cat("Authorization: Bearer ", key).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

void BM_LargeBodies(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // As the program starts (app/run.cc); ORVANTA_BENCH_ARENAS=1 leaves the allocator as it is.
  if (std::getenv("ORVANTA_BENCH_ARENAS") == nullptr) platform::returnLargeAllocationsAtOnce();
  Server s;
  std::string key = s.app->store.captureKey();
  // One body shared by every client (no copy per client on this side).
  std::string head = R"({"request_id":"5a11ed00-0000-4000-8000-000000000001","surname":"Prova","name":"Prova","photo":"data:image/jpeg;base64,)";
  std::string tail = R"(","signature":"x"})";
  std::string body = head;
  body.append(static_cast<size_t>(server::kImageBodyLimit) - head.size() - tail.size(), 'A');
  body += tail;

  std::map<long, int> replies;
  double base = 0, peak = 0, idle = 0, trimmed = 0;
  for (auto _ : state) {
    base = statusMiB("VmRSS");
    resetPeak();
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        long st = postOnce(s.url, key, body);
        std::lock_guard l(mu);
        ++replies[st];
      });
    }
    for (auto& t : threads) t.join();
    peak = statusMiB("VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle = statusMiB("VmRSS");
    platform::releaseFreeMemory();
    trimmed = statusMiB("VmRSS");
  }
  state.counters["base_MiB"] = base;
  state.counters["peak_MiB"] = peak;
  state.counters["idle_MiB"] = idle;
  // What a trim from here would still give back (0 when the server already gave it).
  state.counters["untrimmed_MiB"] = idle - trimmed;
  for (auto& [st, n] : replies) state.counters[cat("status_", st)] = n;
}
BENCHMARK(BM_LargeBodies)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ov
