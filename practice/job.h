// The practice record and the archive file that holds the list of practices.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace ov {

// One practice. Written with its JSON keys in this order.
struct Job {
  std::string ID;                     // "id"
  std::string Surname;                // "surname"
  std::string Name;                   // "name"
  std::string CreatedAt;              // "created_at", UTC, whole seconds, "Z"
  std::string PhotoFilename;          // "photo_filename"
  std::string SignatureFilename;      // "signature_filename"
  std::int64_t PhotoBytes = 0;        // "photo_bytes"
  std::int64_t SignatureBytes = 0;    // "signature_bytes"
  std::vector<std::string> Warnings;  // "warnings", null when empty
  std::string RequestID;              // "client_request_id", left out when empty

  bool operator==(const Job&) const = default;
};

// Writes one practice as a JSON object in field order.
void writeJob(JsonWriter& w, const Job& job);
// Reads one practice from any JSON object: other keys are ignored, missing ones stay
// empty. Fails when the value is not an object or a known key has the wrong type.
Result<Job> jobFromJSON(const boost::json::value& v);

// The archive file's text: a JSON array indented by two spaces, "[]" when empty.
std::string archiveText(const std::vector<Job>& jobs);
// One record as it stands in the archive file's text: indented for its place in the
// array, without the separator. The archive file of a list is "[", a line end, the texts
// of its records joined by "," and a line end, a line end and "]" (joinArchiveRecords),
// byte for byte archiveText.
std::string archiveRecordText(const Job& job);
// The archive file's text from its records' texts (archiveRecordText), in order.
std::string joinArchiveRecords(const std::vector<const std::string*>& records);
// Parses archive text: any JSON array of objects, the literal null as an empty list.
Result<std::vector<Job>> parseArchive(std::string_view text);

}  // namespace ov
