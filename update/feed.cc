/*
 * Fetches over HTTP with libcurl and turns a downloaded package into a checked executable on disk.
 * Both public functions fill a Sink with callbacks and pass it to exchange, which runs one request
 * per redirect hop; onHeader and onData feed beginBody, so the sink sees the headers of the final
 * reply before its body and nothing of a redirect. A sink that stops the transfer makes exchange
 * return 0 without an error, so the callers keep the status and the first failure in variables of
 * their own. The download appears under its final name only after length, size, digest and
 * signature have passed.
 */
#include "update/feed.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/program.h"
#include "common/text.h"
#include "platform/executables.h"
#include "platform/platform.h"
#include "update/locations.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ov {

// The record is built before the lock is taken, so the mutex covers only the assignment and
// readers see either the old record or the new one. Percent rounds down, so 3 of 7 bytes gives 42,
// and stays empty when total is 0.
void progressState::set(std::string_view phase, std::uint64_t received, std::uint64_t total) {
  UpdateProgress p;
  p.Phase = std::string(phase);
  p.Received = received;
  p.Total = total;
  if (total > 0) p.Percent = std::min<std::uint64_t>(100, received * 100 / total);
  std::lock_guard lock(mu_);
  p_ = std::move(p);
}

// Counts, percent and message stay as they were, so a failed transfer still shows how far it got.
void progressState::phase(std::string_view phase) {
  std::lock_guard lock(mu_);
  p_.Phase = std::string(phase);
}

void progressState::say(std::string_view message) {
  std::lock_guard lock(mu_);
  p_.Message = std::string(message);
}

UpdateProgress progressState::snapshot() const {
  std::lock_guard lock(mu_);
  return p_;
}

namespace {

// What one exchange hands its caller: the final reply's status and announced length once
// its headers are in (return false to stop the transfer), then its body piece by piece
// (return false to stop).
struct Sink {
  std::function<bool(int status, std::int64_t length)> headers;
  std::function<bool(const char* data, size_t n)> data;
};

// The state of a single request: exchange makes a new one for each hop, so no flag carries over
// from a redirect to the reply that follows it.
struct HopState {
  CURL* curl = nullptr;
  const Sink* sink = nullptr;
  bool started = false;     // the final reply's headers were handed on
  bool redirect = false;    // this reply is a redirect: its body is dropped
  bool stopped = false;     // the sink asked to stop
  bool location = false;    // the reply carries a Location header
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Decides once per reply whether it is a redirect or the final one. It is called at the end of the
// headers, for each body piece and after the transfer, so repeated calls return at once. A
// redirect status without a Location header counts as final and reaches the sink with its status;
// a length of -1 means none was announced.
bool beginBody(HopState& s) {
  if (s.started || s.redirect) return true;
  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  if (isRedirect(status) && s.location) {
    s.redirect = true;
    return true;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(s.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  s.started = true;
  if (!s.sink->headers(static_cast<int>(status), static_cast<std::int64_t>(length))) {
    s.stopped = true;
    return false;
  }
  return true;
}

// Any return value other than the byte count makes libcurl abort the transfer; `stopped` lets
// exchange tell that abort from a real transport error.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto& s = *static_cast<HopState*>(user);
  size_t bytes = size * n;
  if (!beginBody(s)) return 0;
  if (s.redirect) return bytes;
  if (!s.sink->data(data, bytes)) {
    s.stopped = true;
    return 0;
  }
  return bytes;
}

// The end of a header block: the final reply's headers are handed on there, before any
// body arrives (also when none follows).
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& s = *static_cast<HopState*>(user);
  size_t bytes = size * n;
  std::string_view line(data, bytes);
  // Nine characters are the length of "location:", compared in lower case because header names
  // ignore case.
  std::string name(line.substr(0, std::min<size_t>(9, line.size())));
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (name == "location:") {
    s.location = true;
  } else if (line.starts_with("HTTP/")) {
    s.location = false;  // a new reply (after 100 Continue)
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
    // An interim reply such as 100 Continue also ends with an empty line; only a status from 200
    // up may start the body.
    if (status >= 200 && !beginBody(s)) return 0;
  }
  return bytes;
}

void initCurl() {
  // curl_global_init has to run before the first handle is made, and call_once keeps concurrent
  // first requests from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One GET through the update client's rules; redirects are followed here, one exchange
// each, so that every target is checked before it is asked for. Returns the final status,
// or 0 when the sink stopped the transfer.
Result<int> exchange(const std::string& first, bool allow, std::chrono::milliseconds timeLimit, const Sink& sink) {
  initCurl();
  // One deadline covers every hop: with a limit of 8 seconds and a first reply after 3, the
  // redirect target gets the remaining 5.
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  std::string url = first;
  int redirects = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(cat("Get \"", url, "\": tempo scaduto"));
    // Each hop gets its own handle, released at the end of the loop body; `st` and the strings
    // given to it live in the same pass.
    std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) return fail("client HTTP non disponibile");
    std::string userAgent = cat("Orvanta/", kVersion);
    HopState st;
    st.curl = c.get();
    st.sink = &sink;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    // With automatic following off, a redirect comes back to this loop, where its target is
    // checked before any request goes to it.
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    // The loopback host is never reached through a proxy.
    curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, userAgent.c_str());
    // Larger pieces: fewer writes to the file and the hasher for a package of megabytes.
    curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &st);
    CURLcode rc = curl_easy_perform(c.get());
    // This must come before the check of `rc`, since libcurl reports a stop asked for by the sink
    // as a write error.
    if (st.stopped) return 0;
    // A body cut short of its declared length is the caller's to judge by its count.
    if (rc != CURLE_OK && !(rc == CURLE_PARTIAL_FILE && st.started)) {
      return fail(cat("Get \"", url, "\": ", curl_easy_strerror(rc)));
    }
    // Covers a transfer that ended without its headers having been handed on, so the sink still
    // learns the status.
    if (!st.started && !st.redirect && !beginBody(st)) return 0;
    if (!st.redirect) {
      long status = 0;
      curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
      return static_cast<int>(status);
    }
    char* location = nullptr;
    // libcurl gives the target as an absolute URL, even for a relative Location. The text belongs
    // to the handle, so it is copied before the handle goes away.
    curl_easy_getinfo(c.get(), CURLINFO_REDIRECT_URL, &location);
    std::string target = location != nullptr ? location : "";
    // Three redirects are followed, which makes four requests at most; the fourth redirect fails
    // here.
    if (redirects >= kMaxRedirects) return fail(cat("Get \"", target, "\": Troppi reindirizzamenti"));
    if (auto s = validDownloadURL(target, allow); !s) {
      return fail(cat("Get \"", target, "\": ", s.error().message()));
    }
    ++redirects;
    url = target;
  }
}

}  // namespace

// Every status is accepted, so the body of an error reply is kept too. With a limit of 10 and a
// first piece of 25 bytes, 11 are stored and the transfer stops; exchange then returns 0, which is
// why the status comes from the headers callback and not from its result.
Result<FeedReply> updateClientGet(const std::string& url, bool allow, std::chrono::milliseconds timeLimit,
                                  std::uint64_t limit) {
  FeedReply reply;
  Sink sink;
  sink.headers = [&](int status, std::int64_t) {
    reply.status = status;
    return true;
  };
  sink.data = [&](const char* data, size_t n) {
    size_t room = static_cast<size_t>(limit + 1 - reply.body.size());
    reply.body.append(data, std::min(n, room));
    return reply.body.size() <= limit;
  };
  auto r = exchange(url, allow, timeLimit, sink);
  if (!r) return fail(r.error());
  return reply;
}

Result<fs::path> downloadVerifiedExecutableProgress(const std::string& address, std::string_view expected,
                                                    const fs::path& folder, const std::string& name, bool allow,
                                                    const ProgressReport& report) {
  // exchange checks only redirect targets, so the first address has to be checked here.
  if (auto s = validDownloadURL(address, allow); !s) return fail(s.error());
  fs::path bare = pathFrom(name);
  // The name must be a single path element, or the result could land outside `folder`. Both
  // separators are refused on every platform.
  bool exeName = !name.empty() && bare.filename() == bare && name.find('/') == std::string::npos &&
                 name.find('\\') == std::string::npos && name != "." && name != "..";
  if (exeName && !platform::kExecutableSuffix.empty()) {
    std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : "";
    for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    exeName = tail == platform::kExecutableSuffix;
  }
  if (!exeName) return fail("Nome del file di aggiornamento non valido");
  bool hex = expected.size() == 64;
  for (char ch : expected) hex = hex && std::isxdigit(static_cast<unsigned char>(ch));
  if (!hex) return fail("SHA-256 atteso non valido");

  // The callbacks can only return true or false, so they leave their error here and stop the
  // transfer.
  std::optional<Error> failure;  // the first error met inside the transfer
  std::unique_ptr<platform::File> file;
  fs::path temp;
  // Holds a pointer because `temp` is filled in later, by the headers callback. An empty path
  // means there is nothing to remove: before the file exists, and again after the rename.
  struct RemoveTemp {
    fs::path* p;
    ~RemoveTemp() {
      std::error_code ec;
      if (!p->empty()) fs::remove(*p, ec);
    }
  } removeTemp{&temp};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 non disponibile");
  std::uint64_t total = 0, count = 0;
  bool declared = false;
  int status = 0;
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> lastReport;

  Sink sink;
  sink.headers = [&](int st, std::int64_t length) {
    status = st;
    // Stops before any folder or file is made; the status is reported after exchange returns.
    if (st != 200) return false;
    if (length >= 0) {
      // Kept apart from `total`, so that an announced length of 0 differs from no announced
      // length.
      declared = true;
      total = static_cast<std::uint64_t>(length);
    }
    if (declared && total > kPackageLimit) {
      failure = Error("Eseguibile più grande del limite di 64 MB");
      return false;
    }
    if (auto s = platform::makeOwnerDirs(folder); !s) {
      failure = s.error();
      return false;
    }
    fs::path candidate = folder / pathFrom(cat(".download-", randomToken(12), platform::kExecutableSuffix));
    auto f = platform::File::createNew(candidate, 0700);
    if (!f) {
      failure = f.error();
      return false;
    }
    // Set only once the file has been created, so the cleanup can't delete a file this call did
    // not make.
    temp = candidate;
    file = std::make_unique<platform::File>(std::move(*f));
    report("downloading", 0, total);
    return true;
  };
  sink.data = [&](const char* data, size_t n) {
    // At most one byte beyond the limit is taken. That byte makes `count` exceed the limit, which
    // stops the transfer and fails the size check below, even when no length was announced. The
    // subtraction can't wrap, as no piece follows a stop.
    size_t take = static_cast<size_t>(std::min<std::uint64_t>(n, kPackageLimit + 1 - count));
    if (auto s = file->writeAll(std::string_view(data, take)); !s) {
      failure = s.error();
      return false;
    }
    EVP_DigestUpdate(hash.get(), data, take);
    count += take;
    auto now = clock::now();
    if (!lastReport || now - *lastReport >= std::chrono::milliseconds(100)) {
      lastReport = now;
      report("downloading", count, total);
    }
    return count <= kPackageLimit;
  };
  auto done = exchange(address, allow, kDownloadTimeLimit, sink);
  if (!done) return fail(Error::wrap("Download non riuscito: ", done.error()));
  // A stop by a callback looks like success to exchange, so `failure` and `status` must both be
  // looked at before the file is used.
  if (failure) return fail(*failure);
  if (status != 200) return fail(cat("Download: HTTP ", status));
  if (!file) return fail("Download non riuscito: risposta senza contenuto");
  report("downloading", count, total);  // the end of the stream
  if (auto s = file->sync(); !s) return fail(s.error());
  if (auto s = file->close(); !s) return fail(s.error());
  // exchange lets a body cut short pass, so this comparison is what catches it.
  if (declared && count != total) return fail("Download incompleto: dimensione diversa da quella dichiarata");
  report("verifying", count, total);
  if (count < 100'000 || count > kPackageLimit) return fail("Dimensione dell'eseguibile non valida");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdLen = 0;
  EVP_DigestFinal_ex(hash.get(), md, &mdLen);
  if (!sameDigest(hexLower(std::string_view(reinterpret_cast<char*>(md), mdLen)), expected)) {
    return fail("SHA-256 non corrisponde: aggiornamento rifiutato");
  }
  {
    auto f = platform::File::openRead(temp);
    char head[8] = {};
    size_t got = 0;
    if (f) {
      // A read may return fewer bytes than asked for, hence the loop. `head` has eight bytes, so
      // the signature must not be longer than that.
      while (got < platform::kExecutableSignature.size()) {
        auto r = f->read(head + got, platform::kExecutableSignature.size() - got);
        if (!r || *r == 0) break;
        got += *r;
      }
    }
    if (std::string_view(head, got) != platform::kExecutableSignature) return fail("Il file scaricato non è un programma per questo sistema");
  }
  fs::path final = folder / pathFrom(name);
  std::error_code ec;
  // The previous package goes only after the new one has passed its checks; if it can't be
  // removed, the update ends here.
  fs::remove(final, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error::wrap("Un aggiornamento precedente è ancora in uso: ", fileError("remove", final, ec)));
  }
  if (auto s = platform::renameReplace(temp, final); !s) return fail(s.error());
  // The file now has its final name; clearing the path turns the cleanup off.
  temp.clear();
  report("verified", count, total);
  return final;
}

}  // namespace ov
