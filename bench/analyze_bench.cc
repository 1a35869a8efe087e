// POST /api/analyze through a real loopback socket for a photo of the document size
// (260 × 315) and for a 24-megapixel camera photo (6000 × 4000): latency and the peak
// resident memory above where the run started; for 1, 16 and 64 analyses at once the peak
// and the idle resident memory (a few seconds after the last answer). Beside the route, its
// parts for the large photo: the analysis of the data URL, the full decode, the measures
// on decoded pixels, a partial decode with libjpeg-turbo's jpeg_skip_scanlines that
// produces only the rows the analysis samples (with a check that those rows come out byte
// for byte as in the full decode), and the floor: libjpeg-turbo's decode at 1/8 scale, in
// this process and as `djpeg -scale 1/8` of the same file.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "app/app.h"
#include "capture/image_checks.h"
#include "practice/jpeg.h"
#include "common/json.h"
#include "common/text.h"
#include "server/http_server.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

// A camera-like picture: soft shapes with sensor grain, so that it compresses like a photo.
Image photo(int w, int h) {
  Image img = Image::rgb(w, h);
  std::uint32_t seed = 11;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      int grain = static_cast<int>(seed >> 27) - 16;
      long dx = x - w / 2, dy = y - h / 2;
      bool face = dx * dx * 4 + dy * dy * 3 < static_cast<long>(w) * w / 4;
      std::uint8_t* p = img.at(x, y);
      p[0] = static_cast<std::uint8_t>(std::clamp((face ? 190 : 215) + grain + x * 30 / w, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp((face ? 150 : 220) + grain + y * 30 / h, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp((face ? 130 : 226) + grain, 0, 255));
    }
  return img;
}

const std::string& jpegOf(int w, int h) {
  static std::string small, large;
  std::string& s = w == kPhotoWidth ? small : large;
  if (s.empty()) {
    auto j = encodeJPEGQuality(photo(w, h), 85);
    if (!j) throw std::runtime_error(j.error().message());
    s = *j;
  }
  return s;
}

std::string bodyOf(const std::string& jpeg) {
  JsonWriter w;
  w.beginObject().field("photo", std::string(kJPEGDataURLPrefix) + base64Encode(jpeg)).endObject();
  return w.take();
}

// ---- Peak memory ----------------------------------------------------------------------

long statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line, k = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.starts_with(k)) return std::atol(line.c_str() + k.size());
  }
  return -1;
}
// Resets the peak to the current size where the system allows it.
bool resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

// ---- The served application -------------------------------------------------------------

class Served {
 public:
  Served() {
    dir_ = fs::temp_directory_path() / ("orvanta-analyze-bench-" + randomToken(6));
    auto a = createAppIn(dir_ / "data");
    if (!a) throw std::runtime_error(a.error().message());
    app_ = std::move(*a);
    ArchiveStore::Transaction(app_->store).settings().ExportDir = (dir_ / "documenti").string();
    auto l = server::Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error("listen failed");
    listener_ = std::move(*l);
    port_ = listener_->port();
    server::ServerOptions o;
    App* app = app_.get();
    o.handler = [app](server::Request& r, server::Response& w) { app->api.ServeHTTP(r, w); };
    server_ = std::make_unique<server::HttpServer>(std::move(o));
    thread_ = std::thread([this] { (void)server_->serve(*listener_); });
  }
  ~Served() {
    server_->close();
    thread_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  const std::string& key() const { return app_->store.captureKey(); }

 private:
  fs::path dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<server::Listener> listener_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

Served& served() {
  static Served s;
  return s;
}

// One POST on a fresh connection; returns the status.
int postAnalyze(int port, const std::string& key, const std::string& body) {
  namespace http = boost::beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::span_body<const char>> req{http::verb::post, "/api/analyze", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Bearer " + key);
  req.body() = boost::beast::span<const char>(body.data(), body.size());
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  return res.result_int();
}

void BM_AnalyzeRoute(benchmark::State& state) {
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::string body = bodyOf(jpegOf(w, h));
  Served& s = served();
  if (postAnalyze(s.port(), s.key(), body) != 200) {
    state.SkipWithError("the analysis was refused");
    return;
  }
  bool peak = resetPeak();
  long before = statusKB("VmRSS");
  for (auto _ : state) {
    if (postAnalyze(s.port(), s.key(), body) != 200) state.SkipWithError("the analysis was refused");
  }
  if (peak) state.counters["peak_MB_above_start"] = static_cast<double>(statusKB("VmHWM") - before) / 1024;
  state.counters["body_MB"] = static_cast<double>(body.size()) / (1024 * 1024);
}
BENCHMARK(BM_AnalyzeRoute)->Args({260, 315})->Args({6000, 4000})->Unit(benchmark::kMillisecond)->UseRealTime();

// N analyses of a 24-megapixel photo sent at once, each on its own connection: the peak
// resident memory above the start of the run (the decode budget lets two such decodes
// hold their pixels at a time; the others wait) and how many were answered 200 or 503.
void BM_AnalyzeConcurrent(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string body = bodyOf(jpegOf(6000, 4000));
  Served& s = served();
  bool peak = resetPeak();
  long before = statusKB("VmRSS");
  int answered = 0, busy = 0;
  for (auto _ : state) {
    std::vector<int> statuses(static_cast<size_t>(n));
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] { statuses[static_cast<size_t>(i)] = postAnalyze(s.port(), s.key(), body); });
    }
    for (auto& t : clients) t.join();
    for (int st : statuses) {
      if (st == 200) ++answered;
      if (st == 503) ++busy;
    }
  }
  if (peak) {
    state.counters["peak_MB"] = static_cast<double>(statusKB("VmHWM")) / 1024;
    state.counters["peak_MB_above_start"] = static_cast<double>(statusKB("VmHWM") - before) / 1024;
  }
  // Idle: a few seconds after the last answer, what the process still holds.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  state.counters["idle_MB"] = static_cast<double>(statusKB("VmRSS")) / 1024;
  state.counters["idle_MB_above_start"] = static_cast<double>(statusKB("VmRSS") - before) / 1024;
  state.counters["answered_200"] = answered;
  state.counters["answered_503"] = busy;
}
BENCHMARK(BM_AnalyzeConcurrent)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The parts of the large case -------------------------------------------------------

// The analysis of the data URL without HTTP: Base64, full decode, measures, warnings.
void BM_AnalyzePhoto(benchmark::State& state) {
  std::string url = std::string(kJPEGDataURLPrefix) + base64Encode(jpegOf(6000, 4000));
  for (auto _ : state) benchmark::DoNotOptimize(analyzePhoto(url));
}
BENCHMARK(BM_AnalyzePhoto)->Unit(benchmark::kMillisecond);

void BM_FullDecode(benchmark::State& state) {
  const std::string& jpeg = jpegOf(6000, 4000);
  for (auto _ : state) benchmark::DoNotOptimize(decodeJPEGBytes(jpeg));
}
BENCHMARK(BM_FullDecode)->Unit(benchmark::kMillisecond);

void BM_MeasuresOnDecodedPixels(benchmark::State& state) {
  auto img = decodeJPEGBytes(jpegOf(6000, 4000));
  for (auto _ : state) {
    benchmark::DoNotOptimize(measureImage(*img));
    benchmark::DoNotOptimize(preflight(*img));
  }
}
BENCHMARK(BM_MeasuresOnDecodedPixels)->Unit(benchmark::kMillisecond);

// The rows the analysis reads: every row preflight's grid visits (steps of H / 110) and
// every row measureImage's grid visits with its neighbours (steps of max(W, H) / 110).
std::set<int> sampledRows(int w, int h) {
  std::set<int> rows;
  int stepY = std::max(1, static_cast<int>(static_cast<double>(h) / 110));
  for (int y = 0; y < h; y += stepY) rows.insert(y);
  int step = std::max(1, static_cast<int>(static_cast<double>(std::max(w, h)) / 110));
  for (int y = 0; y < h; y += step) rows.insert(y);
  return rows;
}

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Decodes only `rows` (RGB, the decoder's default settings as in decodeJPEGBytes),
// skipping the others with jpeg_skip_scanlines. Returns the rows in order, concatenated.
std::string partialRows(const std::string& jpeg, const std::set<int>& rows) {
  jpeg_decompress_struct cinfo{};
  JpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  std::string out;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  std::vector<unsigned char> row(static_cast<size_t>(cinfo.output_width) * 3);
  for (int y : rows) {
    if (static_cast<JDIMENSION>(y) > cinfo.output_scanline) jpeg_skip_scanlines(&cinfo, y - cinfo.output_scanline);
    JSAMPROW dst = row.data();
    jpeg_read_scanlines(&cinfo, &dst, 1);
    out.append(reinterpret_cast<const char*>(row.data()), row.size());
  }
  // Nothing after the last sampled row is needed.
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

std::string fullRows(const Image& img, const std::set<int>& rows) {
  std::string out;
  for (int y : rows) out.append(reinterpret_cast<const char*>(img.at(0, y)), static_cast<size_t>(img.width) * 3);
  return out;
}

void BM_PartialDecodeOfSampledRows(benchmark::State& state) {
  const std::string& jpeg = jpegOf(6000, 4000);
  std::set<int> rows = sampledRows(6000, 4000);
  auto img = decodeJPEGBytes(jpeg);
  bool same = img && partialRows(jpeg, rows) == fullRows(*img, rows);
  for (auto _ : state) benchmark::DoNotOptimize(partialRows(jpeg, rows));
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["same_rows_as_full_decode"] = same ? 1 : 0;
}
BENCHMARK(BM_PartialDecodeOfSampledRows)->Unit(benchmark::kMillisecond);

// ---- The floor: libjpeg-turbo at 1/8 scale ---------------------------------------------

// Every row of the large photo decoded at 1/8 scale into one row buffer, as djpeg does.
void BM_LibjpegEighthScaleRows(benchmark::State& state) {
  const std::string& jpeg = jpegOf(6000, 4000);
  for (auto _ : state) {
    jpeg_decompress_struct cinfo{};
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
    if (setjmp(err.jump)) {
      jpeg_destroy_decompress(&cinfo);
      state.SkipWithError("decode failed");
      break;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    jpeg_start_decompress(&cinfo);
    std::vector<unsigned char> row(static_cast<size_t>(cinfo.output_width) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW dst = row.data();
      jpeg_read_scanlines(&cinfo, &dst, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(row.data());
  }
}
BENCHMARK(BM_LibjpegEighthScaleRows)->Unit(benchmark::kMillisecond);

// `djpeg -scale 1/8` of the same file, process start included.
void BM_DjpegEighthScale(benchmark::State& state) {
  fs::path file = fs::temp_directory_path() / ("orvanta-analyze-bench-" + randomToken(6) + ".jpg");
  {
    std::ofstream f(file, std::ios::binary);
    f << jpegOf(6000, 4000);
  }
  std::string path = file.string();
  std::vector<std::string> args = {"djpeg", "-scale", "1/8", "-outfile", "/dev/null", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("djpeg not found");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("djpeg failed");
  }
  std::error_code ec;
  fs::remove(file, ec);
}
BENCHMARK(BM_DjpegEighthScale)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ov
