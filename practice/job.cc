/*
 * Turns practices into JSON text and back, for a single record or the whole archive. One function
 * writes the object in both cases, which is why record texts made separately can be joined into
 * the same bytes as an archive written in one go. Reading goes from the parsed text to the array
 * and then record by record; the first error ends it, so the caller gets the full list or none of
 * it.
 */
#include "practice/job.h"

namespace ov {

void writeJob(JsonWriter& w, const Job& job) {
  w.beginObject();
  w.field("id", job.ID);
  w.field("surname", job.Surname);
  w.field("name", job.Name);
  w.field("created_at", job.CreatedAt);
  w.field("photo_filename", job.PhotoFilename);
  w.field("signature_filename", job.SignatureFilename);
  w.key("photo_bytes").number(job.PhotoBytes);
  w.key("signature_bytes").number(job.SignatureBytes);
  w.key("warnings").stringList(job.Warnings, true);
  // Leaving the key out loses nothing: jobFromJSON keeps RequestID empty when it is missing.
  if (!job.RequestID.empty()) w.field("client_request_id", job.RequestID);
  w.endObject();
}

namespace {
// A missing key and an explicit null both succeed without touching *out, so the field keeps its
// default.
Status readString(const boost::json::object& o, std::string_view key, std::string* out) {
  auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return fail(cat("JSON non valido: il campo \"", key, "\" non è un testo"));
  *out = std::string(v->get_string());
  return ok();
}

Status readInt(const boost::json::object& o, std::string_view key, std::int64_t* out) {
  auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return ok();
  if (v->is_int64()) {
    *out = v->get_int64();
    return ok();
  }
  // A value above INT64_MAX would turn negative in the cast, so it goes on to the error at the
  // end.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    *out = static_cast<std::int64_t>(v->get_uint64());
    return ok();
  }
  // 12.0 arrives as a double and is read as 12; 12.5 is cut to 12, differs from it and is refused.
  if (v->is_double()) {
    double d = v->get_double();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) {
      *out = static_cast<std::int64_t>(d);
      return ok();
    }
  }
  return fail(cat("JSON non valido: il campo \"", key, "\" non è un numero intero"));
}
}  // namespace

Result<Job> jobFromJSON(const boost::json::value& v) {
  if (!v.is_object()) return fail("JSON non valido: una pratica non è un oggetto");
  const auto& o = v.get_object();
  Job j;
  Status s;
  // The chain stops at the first field that fails, leaving its error in s.
  if (!(s = readString(o, "id", &j.ID)) || !(s = readString(o, "surname", &j.Surname)) ||
      !(s = readString(o, "name", &j.Name)) || !(s = readString(o, "created_at", &j.CreatedAt)) ||
      !(s = readString(o, "photo_filename", &j.PhotoFilename)) ||
      !(s = readString(o, "signature_filename", &j.SignatureFilename)) ||
      !(s = readInt(o, "photo_bytes", &j.PhotoBytes)) || !(s = readInt(o, "signature_bytes", &j.SignatureBytes)) ||
      !(s = readString(o, "client_request_id", &j.RequestID))) {
    return fail(s.error());
  }
  // Null has to be accepted because writeJob writes an empty list that way.
  if (auto* w = o.if_contains("warnings"); w != nullptr && !w->is_null()) {
    if (!w->is_array()) return fail("JSON non valido: il campo \"warnings\" non è una lista");
    for (const auto& e : w->get_array()) {
      if (!e.is_string()) return fail("JSON non valido: un avviso non è un testo");
      j.Warnings.emplace_back(e.get_string());
    }
  }
  return j;
}

std::string archiveText(const std::vector<Job>& jobs) {
  JsonWriter w(2);
  w.beginArray();
  for (const auto& j : jobs) writeJob(w, j);
  w.endArray();
  return w.take();
}

std::string archiveRecordText(const Job& job) {
  JsonWriter w(2);
  // The array around the record gives its lines the indentation they have in the archive; a bare
  // object would start at the left margin.
  w.beginArray();
  writeJob(w, job);
  w.endArray();
  std::string text = w.take();
  // "[\n" before the record and "\n]" after it belong to the array.
  return text.substr(2, text.size() - 4);
}

std::string joinArchiveRecords(const std::vector<const std::string*>& records) {
  // Without this case the result would be the brackets with two line ends between them, not "[]".
  if (records.empty()) return "[]";
  // Four bytes for the brackets and their line ends, then two for each separator. Three records of
  // 100 bytes reserve 310 and use 308, as the last one has no separator.
  size_t size = 4;
  for (const std::string* r : records) size += r->size() + 2;
  std::string out;
  out.reserve(size);
  out += "[\n";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ",\n";
    out += *records[i];
  }
  out += "\n]";
  return out;
}

Result<std::vector<Job>> parseArchive(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  std::vector<Job> jobs;
  if (v->is_null()) return jobs;
  if (!v->is_array()) return fail("JSON non valido: l'archivio non è una lista");
  jobs.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    auto j = jobFromJSON(e);
    if (!j) return fail(j.error());
    jobs.push_back(std::move(*j));
  }
  return jobs;
}

}  // namespace ov
