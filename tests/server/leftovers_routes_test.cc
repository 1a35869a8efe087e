// The leftovers routes through real sockets with curl, on real files: the list of the
// documents no practice names (sizes and times), and a removal of confirmed names that
// checks each one again at removal time: a name a practice took meanwhile, a name a
// single-save receipt reserves, hostile names, a link and a folder under a document's
// name, a name gone meanwhile, and a file system that fails the removal.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "app/app.h"
#include "capture/single_save.h"
#include "common/json.h"
#include "tests/backup/backup_support.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/server_harness.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::CurlReply;
using test::ServedApp;
using test::writeFile;

// Runs curl against the served app. Leaving admin at true adds the store's key as a bearer header,
// and passing false sends the same request without it, which is how the 401 answers are reached. A
// body left as nullopt sends neither the content type nor any data.
CurlReply call(ServedApp& s, const std::string& method, const std::string& path,
               std::optional<std::string> body = std::nullopt, bool admin = true) {
  std::vector<std::string> args = {"-X", method};
  if (admin) args.insert(args.end(), {"-H", "Authorization: Bearer " + s.app().store.adminKey()});
  if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
  return test::curl(s.desktopURL() + path, args);
}

// A body that is not JSON gives a null value, on which a later at() throws, so the test fails
// there instead of passing on empty data. The result is returned by value and must be held by
// callers that keep references into it.
boost::json::value parsed(const CurlReply& r) {
  auto v = parseJSON(r.body);
  return v ? *v : boost::json::value();
}

// When the reply is not an object with an error key, the raw body comes back in angle brackets. It
// then cannot equal an expected message, and the failed comparison prints what the server really
// sent.
std::string errorOf(const CurlReply& r) {
  auto v = parseJSON(r.body);
  if (!v || !v->is_object() || !v->as_object().contains("error")) return "<" + r.body + ">";
  return std::string(v->at("error").as_string());
}

// Built with the JSON writer, not by joining strings: one of the names sent below holds
// backslashes, which JSON needs escaped.
std::string namesBody(const std::vector<std::string>& names) {
  JsonWriter j;
  j.beginObject().key("names").stringList(names, false).endObject();
  return j.text();
}

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests write straight into the folder the store itself exports to, so the routes work on
    // these same files. It is created here because the helpers need it before any practice exists.
    docs_ = fs::path(s_.app().store.exportDirectory());
    fs::create_directories(docs_);
  }
  // A practice recorded in the archive with both its documents.
  Job practice(const std::string& name, const std::string& surname, int seed) {
    Job j = test::writePracticeDocuments(docs_, name, surname, seed);
    ArchiveStore::Transaction tx(s_.app().store);
    tx.jobs().push_back(j);
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void, and this one returns
    // the Job. The same holds for the status check in listed().
    EXPECT_TRUE(tx.saveJobs().has_value());
    return j;
  }
  // The names the list route gives, in its order.
  std::vector<std::string> listed() {
    auto r = call(s_, "GET", "/api/maintenance/leftovers");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    boost::json::value reply = parsed(r);  // kept: the loop walks inside it
    for (const auto& d : reply.at("documents").as_array()) out.emplace_back(d.at("name").as_string());
    return out;
  }

  ServedApp s_;
  fs::path docs_;
};

TEST_F(Leftovers, ListsTheDocumentsNoPracticeNamesWithSizeAndTime) {
  practice("Mario", "Rossi", 1);
  // A creation cut short: both documents written, the record never saved.
  Job lost = test::writePracticeDocuments(docs_, "Anna", "Bianchi", 2);
  // Three entries that must stay out of the list. The text file fails by its name, while the
  // folder and the link carry names shaped like a photo's, so only a look at the kind of entry can
  // exclude them.
  writeFile(docs_ / "appunti.txt", "not a document");
  fs::create_directory(docs_ / "FOTO CARTELLA.jpg");
  writeFile(s_.dir() / "fuori.jpg", "outside");
  fs::create_symlink(s_.dir() / "fuori.jpg", docs_ / "FOTO COLLEGAMENTO.jpg");

  auto r = call(s_, "GET", "/api/maintenance/leftovers");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parsed(r);
  const auto& list = v.at("documents").as_array();
  // Fatal, because the lines after it index list[0] and list[1].
  ASSERT_EQ(list.size(), 2u) << r.body;
  EXPECT_EQ(list[0].at("name").as_string(), lost.SignatureFilename);
  EXPECT_EQ(list[1].at("name").as_string(), lost.PhotoFilename);
  // to_number converts between integer kinds. The parser stores a small positive number as signed,
  // so asking for the unsigned kind directly would fail.
  EXPECT_EQ(list[1].at("bytes").to_number<std::uint64_t>(), fs::file_size(docs_ / lost.PhotoFilename));
  auto when = parseRFC3339(std::string(list[1].at("modified").as_string()));
  ASSERT_TRUE(when.has_value()) << list[1].at("modified");
  // The absolute difference allows five minutes either way. A time written in the wrong zone, an
  // hour off for instance, would fail.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *when), std::chrono::minutes(5));
  EXPECT_FALSE(v.at("truncated").as_bool());

  EXPECT_EQ(call(s_, "GET", "/api/maintenance/leftovers", std::nullopt, false).status, 401);
  // Listing removes nothing.
  EXPECT_TRUE(fs::exists(docs_ / lost.PhotoFilename));
}

TEST_F(Leftovers, RemovalChecksEveryNameAgainAtRemovalTime) {
  Job kept = practice("Mario", "Rossi", 1);
  Job lost = test::writePracticeDocuments(docs_, "Anna", "Bianchi", 2);
  Job taken = test::writePracticeDocuments(docs_, "Luca", "Verdi", 3);
  Job reserved = test::writePracticeDocuments(docs_, "Sara", "Neri", 4);
  fs::create_directories(s_.app().store.root / kReceiptFolderName);
  // The receipt reserves only Sara Neri's photo. Her signature stays an ordinary leftover, which
  // is why it appears in both listings of this test and the photo in neither.
  writeFile(s_.app().store.root / kReceiptFolderName / "Rabc.json",
            receiptText({"Sara", "Neri", "FOTO", reserved.PhotoFilename, "d", docs_.string()}));
  writeFile(s_.dir() / "fuori.jpg", "outside");
  fs::create_symlink(s_.dir() / "fuori.jpg", docs_ / "FOTO COLLEGAMENTO.jpg");
  fs::create_directory(docs_ / "FOTO CARTELLA.jpg");
  writeFile(s_.dir() / "x", "outside");

  std::vector<std::string> before = listed();
  // Five names: two for Anna, two for Luca and Sara's signature. Comparing as sets leaves the
  // order out of this check.
  EXPECT_EQ(std::set<std::string>(before.begin(), before.end()),
            (std::set<std::string>{lost.PhotoFilename, lost.SignatureFilename, taken.PhotoFilename,
                                   taken.SignatureFilename, reserved.SignatureFilename}));
  // Meanwhile a practice records Luca Verdi's documents, and Anna Bianchi's signature is
  // removed by hand.
  {
    // The inner block ends the transaction before the removal request is sent.
    ArchiveStore::Transaction tx(s_.app().store);
    tx.jobs().push_back(taken);
    ASSERT_TRUE(tx.saveJobs().has_value());
  }
  fs::remove(docs_ / lost.SignatureFilename);

  std::string lowerLost = lost.PhotoFilename;
  // The cast matters for names with accented letters: tolower on a negative char is undefined.
  for (char& c : lowerLost) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Eleven names go in: one is expected as removed and nine as kept. The lower-case spelling of
  // Anna's photo is expected in neither list, and the exact comparisons below would fail if it
  // turned up in one.
  auto r = call(s_, "POST", "/api/maintenance/leftovers/remove",
                namesBody({lost.PhotoFilename, lost.SignatureFilename, taken.PhotoFilename, reserved.PhotoFilename,
                           kept.SignatureFilename, "../x", "FOTO ../../x.jpg", "FOTO A\\..\\x.jpg",
                           "FOTO COLLEGAMENTO.jpg", "FOTO CARTELLA.jpg", lowerLost}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parsed(r);
  std::vector<std::string> removed;
  for (const auto& n : v.at("removed").as_array()) removed.emplace_back(n.as_string());
  EXPECT_EQ(removed, std::vector<std::string>{lost.PhotoFilename});
  // Keyed by name, so the order of the kept entries does not matter. Comparing the whole map also
  // catches an unexpected extra name.
  std::map<std::string, std::string> why;
  for (const auto& k : v.at("kept").as_array()) why[std::string(k.at("name").as_string())] = k.at("reason").as_string();
  const std::map<std::string, std::string> want = {
      {lost.SignatureFilename, "Documento non più presente nella cartella"},
      {taken.PhotoFilename, "Documento ora collegato a una pratica: non rimosso"},
      {reserved.PhotoFilename, "Documento riservato a un salvataggio dell’editor: non rimosso"},
      {kept.SignatureFilename, "Documento ora collegato a una pratica: non rimosso"},
      {"../x", "Nome di documento non valido: nulla rimosso"},
      {"FOTO ../../x.jpg", "Nome di documento non valido: nulla rimosso"},
      {"FOTO A\\..\\x.jpg", "Nome di documento non valido: nulla rimosso"},
      {"FOTO COLLEGAMENTO.jpg", "Non è un file del documento: non rimosso"},
      {"FOTO CARTELLA.jpg", "Non è un file del documento: non rimosso"},
  };
  EXPECT_EQ(why, want) << r.body;

  EXPECT_FALSE(fs::exists(docs_ / lost.PhotoFilename));
  EXPECT_TRUE(fs::exists(docs_ / taken.PhotoFilename));
  EXPECT_TRUE(fs::exists(docs_ / reserved.PhotoFilename));
  EXPECT_TRUE(fs::exists(docs_ / kept.SignatureFilename));
  // is_symlink looks at the link itself, whereas exists would follow it. The next check shows that
  // the link's target kept its content.
  EXPECT_TRUE(fs::is_symlink(docs_ / "FOTO COLLEGAMENTO.jpg"));
  EXPECT_EQ(test::readFile(s_.dir() / "fuori.jpg"), "outside");
  EXPECT_EQ(test::readFile(s_.dir() / "x"), "outside");
  EXPECT_TRUE(fs::is_directory(docs_ / "FOTO CARTELLA.jpg"));
  // Luca's documents now belong to a practice and Anna's are both gone, so only Sara's signature
  // is left.
  EXPECT_EQ(listed(), std::vector<std::string>{reserved.SignatureFilename});
}

TEST_F(Leftovers, RefusedBodiesAndStates) {
  const std::string choose = "Seleziona i documenti da rimuovere";
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string error;
  };
  // The last case repeats one name 501 times, so repeats do count towards the limit on names.
  const Case cases[] = {
      {R"({})", 400, choose},
      {R"({"names":[]})", 400, choose},
      {R"({"names":"FOTO A.jpg"})", 400, choose},
      {R"({"names":[1]})", 400, choose},
      {namesBody(std::vector<std::string>(501, "FOTO A.jpg")), 400, choose},
  };
  for (const Case& c : cases) {
    auto r = call(s_, "POST", "/api/maintenance/leftovers/remove", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.value_or("-");
    EXPECT_EQ(errorOf(r), c.error) << c.body.value_or("-");
  }
  EXPECT_EQ(call(s_, "POST", "/api/maintenance/leftovers/remove", namesBody({"FOTO A.jpg"}), false).status, 401);

  Job lost = test::writePracticeDocuments(docs_, "Anna", "Bianchi", 2);
  {
    // The unnamed transaction ends with this statement, so the flag is set and the transaction
    // over before the request goes out.
    ArchiveStore::Transaction(s_.app().store).setRecovery(true);
  }
  // The name is a real leftover, so the recovery state alone explains the refusal.
  auto r = call(s_, "POST", "/api/maintenance/leftovers/remove", namesBody({lost.PhotoFilename}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(errorOf(r), "Archivio in recupero: rimozione bloccata");
  EXPECT_TRUE(fs::exists(docs_ / lost.PhotoFilename));

  // An unreadable receipt stops both routes.
  {
    // Recovery is switched off first. Otherwise the removal could be refused for that state and
    // would prove nothing about receipts.
    ArchiveStore::Transaction(s_.app().store).setRecovery(false);
  }
  fs::create_directories(s_.app().store.root / kReceiptFolderName);
  // Receipts say which documents are reserved. With one unreadable, that set is unknown, so the
  // list and the removal both stop instead of treating a reserved document as a leftover.
  writeFile(s_.app().store.root / kReceiptFolderName / "Rbad.json", "{not json");
  EXPECT_EQ(errorOf(call(s_, "GET", "/api/maintenance/leftovers")),
            "Ricevute dei documenti non leggibili: controllo sospeso");
  EXPECT_EQ(errorOf(call(s_, "POST", "/api/maintenance/leftovers/remove", namesBody({lost.PhotoFilename}))),
            "Ricevute dei documenti non leggibili: controllo sospeso");
  EXPECT_TRUE(fs::exists(docs_ / lost.PhotoFilename));
}

// The removal goes through the application's file system: a failed removal is reported
// for that name and the file stays.
TEST(LeftoversRemoval, AFailedRemovalKeepsTheFileAndSaysWhy) {
  // Declared before the office, which is built on it, so it is also destroyed after it.
  test::FaultyFileSystem files;
  test::Office office(files);
  auto& app = office.app();
  Job lost = test::writePracticeDocuments(office.docs(), "Anna", "Bianchi", 2);
  // Stands in for the lookup of reserved names and reports none, so receipts play no part in the
  // outcome.
  auto none = [](const Settings&, const fs::path&) -> Result<std::set<std::string>> { return std::set<std::string>{}; };
  // Makes the first file operation fail, which is the removal of the photo. The signature's
  // removal is the second and goes through, showing that one failure does not stop the rest.
  files.failAt(1);
  auto r = app.backups.removeLeftovers({lost.PhotoFilename, lost.SignatureFilename}, none);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Removed, std::vector<std::string>{lost.SignatureFilename});
  ASSERT_EQ(r->Kept.size(), 1u);
  EXPECT_EQ(r->Kept[0].first, lost.PhotoFilename);
  // Only the prefix is compared; the text after it is left open.
  EXPECT_TRUE(r->Kept[0].second.starts_with("Rimozione non riuscita: ")) << r->Kept[0].second;
  // The log includes the failed attempt. It shows one try per name, in the order given, with no
  // retry.
  EXPECT_EQ(files.operations(), (std::vector<std::string>{"remove " + lost.PhotoFilename, "remove " + lost.SignatureFilename}));
  EXPECT_TRUE(fs::exists(office.docs() / lost.PhotoFilename));
  EXPECT_FALSE(fs::exists(office.docs() / lost.SignatureFilename));
}

}  // namespace
}  // namespace ov
