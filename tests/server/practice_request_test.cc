// How the practice route reads a posted body's fields into the request the practice
// service is given: a key's text as text only, so that "true" as text is not the JSON value
// true and a key of another type reads as empty; the service then refuses as for a missing
// value.
#include "server/jobs_routes.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "tests/capture/practice_support.h"
#include "tests/support/services.h"
#include "tests/support/test_util.h"

namespace ov::test {
namespace {

TEST(PracticeRequest, FieldsOfAnotherTypeReadAsMissing) {
  TempDir tmp;
  ScopedEnv home{"USERPROFILE", pathText(tmp / "home")};
  auto opened = openServices(tmp / "data");
  ASSERT_TRUE(opened) << opened.error().message();
  Services& app = **opened;
  Upload good;

  // "true" as text is not the JSON value true.
  auto text = parseJSON(good.json())->as_object();
  text["icao_confirmed"] = "true";
  EXPECT_FALSE(server::newPracticeRequest(text).icaoConfirmed);
  auto r = app.practices.makeJob(server::newPracticeRequest(text));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Conferma visiva ICAO obbligatoria");
  // A key of another type reads as empty.
  auto typed = parseJSON(good.json())->as_object();
  typed["surname"] = 42;
  EXPECT_EQ(server::newPracticeRequest(typed).surname, "");
  r = app.practices.makeJob(server::newPracticeRequest(typed));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Nome e cognome obbligatori");
  // The body as the client sends it reads as the upload it carries.
  NewPractice read = server::newPracticeRequest(parseJSON(good.json())->as_object());
  NewPractice sent = good.request();
  EXPECT_EQ(read.surname, sent.surname);
  EXPECT_EQ(read.name, sent.name);
  EXPECT_EQ(read.photo, sent.photo);
  EXPECT_EQ(read.signature, sent.signature);
  EXPECT_EQ(read.clientRequestID, sent.clientRequestID);
  EXPECT_EQ(read.icaoConfirmed, sent.icaoConfirmed);

  EXPECT_FALSE(std::filesystem::exists(tmp / "data" / "archive.json"));
}

}  // namespace
}  // namespace ov::test
