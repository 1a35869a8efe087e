// The leftovers of the documents folder, for the settings panel: GET lists the documents
// no practice names (a creation cut short by a crash leaves its photo and signature
// behind), POST removes those the operator has confirmed, by name only. The checks of
// the removal are made again at removal time (backup/integrity.cc).
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive/shared_archive.h"
#include "backup/service.h"
#include "capture/single_save.h"
#include "common/json.h"
#include "practice/atomic.h"
#include "practice/naming.h"
#include "platform/platform.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/handlers.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace fs = std::filesystem;

namespace ov {

using server::jsonError;
using server::jsonOut;

namespace {

constexpr std::string_view kNoReceipts = "Ricevute dei documenti non leggibili: controllo sospeso";

// The names the single-save receipts reserve: lone documents saved on purpose from the
// editor, never leftovers. The receipt folder of the settings' place; none when absent.
Result<std::set<std::string>> receiptNames(const Settings& cfg, const fs::path& root) {
  fs::path folder = cfg.SharedArchive
                        ? pathFrom(cfg.ExportDir) / pathFrom(kSharedArchiveFolder) / pathFrom(kReceiptFolderName)
                        : root / pathFrom(kReceiptFolderName);
  std::set<std::string> names;
  std::error_code ec;
  auto st = fs::symlink_status(folder, ec);
  if (st.type() == fs::file_type::not_found) return names;
  if (ec || st.type() != fs::file_type::directory) return fail(std::string(kNoReceipts));
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!pathText(it->path().filename()).ends_with(".json")) continue;
    auto text = readBoundedLocal(it->path(), kReceiptMaxBytes);
    if (!text) return fail(std::string(kNoReceipts));
    auto receipt = parseReceipt(*text);
    if (!receipt) return fail(std::string(kNoReceipts));
    names.insert(documentKey(receipt->Filename));
  }
  if (ec) return fail(std::string(kNoReceipts));
  return names;
}

}  // namespace

// GET /api/maintenance/leftovers: {"documents": [{"name", "bytes", "modified"}], "truncated"}.
void server::leftoversRoute(server::Handlers& app, Request&, Response& w) {
  bool truncated = false;
  auto list = app.backups.listLeftovers(receiptNames, &truncated);
  if (!list) return jsonError(w, 503, list.error().message());
  JsonWriter j;
  j.beginObject().key("documents").beginArray();
  for (const leftoverDocument& d : *list) {
    j.beginObject().field("name", d.Name).key("bytes").number(static_cast<std::uint64_t>(d.Bytes));
    j.field("modified", d.Modified).endObject();
  }
  j.endArray().key("truncated").boolean(truncated).endObject();
  jsonOut(w, 200, j);
}

// POST /api/maintenance/leftovers/remove {"names": [...]}: {"removed": [...], "kept":
// [{"name", "reason"}]}; every name is checked again, one by one.
void server::removeLeftoversRoute(server::Handlers& app, Request& r, Response& w) {
  auto body = readJSON(r, kLeftoversBodyLimit);
  if (!body) return jsonError(w, 400, body.error().message());
  constexpr std::string_view kChoose = "Seleziona i documenti da rimuovere";
  const boost::json::value* given = body->if_contains("names");
  if (given == nullptr || !given->is_array() || given->as_array().empty() ||
      given->as_array().size() > BackupService::kLeftoversListed) {
    return jsonError(w, 400, kChoose);
  }
  std::vector<std::string> names;
  for (const auto& v : given->as_array()) {
    if (!v.is_string()) return jsonError(w, 400, kChoose);
    names.emplace_back(v.as_string());
  }
  auto done = app.backups.removeLeftovers(names, receiptNames);
  if (!done) return jsonError(w, 409, done.error().message());
  JsonWriter j;
  j.beginObject().key("removed").beginArray();
  for (const auto& n : done->Removed) j.string(n);
  j.endArray().key("kept").beginArray();
  for (const auto& [n, why] : done->Kept) j.beginObject().field("name", n).field("reason", why).endObject();
  j.endArray().endObject();
  jsonOut(w, 200, j);
}

}  // namespace ov
