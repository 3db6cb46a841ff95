// The record's JSON form: written and read with nlohmann::json, whose
// non-throwing parser and type checks keep every input to a defined result.
#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/capped_file_read.h"
#include "platform/system_log.h"
#include "record/record_json_objects.h"
#include "record/run_record.h"

namespace vek::record {
namespace {

// Requires exactly 64 characters from 0-9 and a-f, so upper-case hex is refused. Digests are
// compared as plain strings elsewhere (BundleIsConfirmedAt), and one digest in two spellings would
// count as two certificates.
bool IsLowercaseSha256(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Reads the fields of one object; the first field that is missing or of the
// wrong type is kept as the reason and every later read is a no-op.
class FieldReader {
  public:
    // Keeps a reference to the object, not a copy, so the parsed document must outlive the reader.
    // `where` is put before the field name in messages: "certificate." turns a missing "serial"
    // into `field "certificate.serial" is missing`.
    explicit FieldReader(const Json& object, std::string where = "")
        : object_(object), where_(std::move(where)) {}

    // An empty problem_ is the only sign of success. The readers below return placeholders after a
    // failure, so a caller must check ok() before it trusts any value.
    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

    std::string Text(const char* name) {
        const Json* field = Find(name, false);
        if (field == nullptr) return {};
        // Fail returns void, so the comma expression records the problem and then yields the
        // placeholder in one statement.
        if (!field->is_string()) return Fail(name, "is not a string"), std::string();
        return field->get_ref<const std::string&>();
    }
    // An absent field and an explicit null both give nullopt without a problem; a wrong type gives
    // nullopt too, and only ok() tells the two apart.
    std::optional<std::string> OptionalText(const char* name) {
        const Json* field = Find(name, true);
        if (field == nullptr || field->is_null()) return std::nullopt;
        if (!field->is_string()) return Fail(name, "is not a string or null"), std::nullopt;
        return field->get_ref<const std::string&>();
    }
    std::string Time(const char* name) {
        std::string text = Text(name);
        // The ok() test keeps the placeholder "" of a failed Text from being parsed as a time.
        if (ok() && !ParseRfc3339Utc(text)) Fail(name, "is not an RFC 3339 UTC time");
        return text;
    }
    std::string Sha256(const char* name) {
        std::string text = Text(name);
        if (ok() && !IsLowercaseSha256(text)) Fail(name, "has an unknown value");
        return text;
    }
    // One of the words of `Enum`'s table.
    template <typename Enum>
    Enum Word(const char* name) {
        const std::string text = Text(name);
        // Enum{} is only a filler for a failed read; it never reaches a caller of ParseRecord,
        // which drops the whole record once a problem is set.
        return ok() ? Known<Enum>(name, text).value_or(Enum{}) : Enum{};
    }
    // One of the words of `Enum`'s table, or null.
    template <typename Enum>
    std::optional<Enum> OptionalWord(const char* name) {
        const std::optional<std::string> text = OptionalText(name);
        return text ? Known<Enum>(name, *text) : std::nullopt;
    }
    // Both bounds are inclusive, and `highest` must not be negative, because it is cast to
    // unsigned below. With `nullable`, an absent field counts as null; without it, nullopt means
    // failure.
    std::optional<int64_t> Integer(const char* name, int64_t lowest, int64_t highest,
                                   bool nullable) {
        const Json* field = Find(name, nullable);
        if (field == nullptr || (nullable && field->is_null())) return std::nullopt;
        // The parser stores non-negative numbers as unsigned and negative ones as signed.
        // is_number_integer() is true for both, so the unsigned case has to come first. A number
        // such as 3.0 is a float and falls through to "is not an integer".
        if (field->is_number_unsigned()) {
            const uint64_t value = field->get<uint64_t>();
            // The upper bound is tested before the cast: 9223372036854775808 exceeds any int64_t
            // `highest` and stops here, so the cast cannot turn it into a negative number that
            // might pass the lower bound.
            if (value <= static_cast<uint64_t>(highest) && static_cast<int64_t>(value) >= lowest)
                return static_cast<int64_t>(value);
        } else if (field->is_number_integer()) {
            const int64_t value = field->get<int64_t>();
            if (value >= lowest && value <= highest) return value;
        } else {
            return Fail(name, "is not an integer"), std::nullopt;
        }
        return Fail(name, "is out of range"), std::nullopt;
    }
    // Any integer from 0 to the largest of 64 bits.
    uint64_t Unsigned(const char* name) {
        // Integer cannot serve here, since its result stops at INT64_MAX, while this covers the
        // full uint64_t range.
        const Json* field = Find(name, false);
        if (field == nullptr) return 0;
        if (field->is_number_unsigned()) return field->get<uint64_t>();
        if (field->is_number_integer() && field->get<int64_t>() >= 0)
            return static_cast<uint64_t>(field->get<int64_t>());
        // Separates the two failures: -1 is an integer out of range, 1.5 is not an integer.
        Fail(name, field->is_number_integer() ? "is out of range" : "is not an integer");
        return 0;
    }
    bool Boolean(const char* name) {
        const Json* field = Find(name, false);
        if (field == nullptr) return false;
        if (!field->is_boolean()) return Fail(name, "is not true or false"), false;
        return field->get<bool>();
    }
    // A nested object, or nullptr for null (and on failure).
    const Json* OptionalObject(const char* name) {
        // The returned pointer leads into the parsed document, so it is valid only as long as that
        // document is.
        const Json* field = Find(name, true);
        if (field == nullptr || field->is_null()) return nullptr;
        if (!field->is_object()) return Fail(name, "is not an object or null"), nullptr;
        return field;
    }
    // Carries a nested reader's problem to the outer one; without this call a bad nested field
    // would go unnoticed by the final check in ParseRecord. Call it after the last read from
    // `inner`. The text is taken as it is, since it already names the full field path.
    void Adopt(const FieldReader& inner) {
        if (ok() && !inner.ok()) problem_ = inner.problem_;
    }

  private:
    template <typename Enum>
    std::optional<Enum> Known(const char* name, const std::string& text) {
        const std::optional<Enum> value = ParseWord<Enum>(text);
        if (!value) Fail(name, "has an unknown value");
        return value;
    }
    // `may_be_absent` covers only a missing key. A key with the value null is found and returned,
    // so callers that allow null must test for it themselves.
    const Json* Find(const char* name, bool may_be_absent) {
        // This test is what turns each read after the first failure into a no-op, as the readers
        // all fetch their field through here.
        if (!ok()) return nullptr;
        const auto found = object_.find(name);
        if (found == object_.end()) {
            if (!may_be_absent) Fail(name, "is missing");
            return nullptr;
        }
        return &*found;
    }
    void Fail(const char* name, const char* what) {
        // Only the first problem is kept; later ones could be mere consequences of it.
        if (ok()) problem_ = "field \"" + where_ + name + "\" " + what;
    }

    const Json& object_;
    std::string where_;
    std::string problem_;
};

// Leaves `record` unset, so a caller that tests only for the record still sees the failure.
RecordRead Malformed(std::string reason) {
    RecordRead read;
    read.state = RecordState::kMalformed;
    read.reason = std::move(reason);
    return read;
}

// Shared by ParseRecord and ReadRecord, so text and files over the limit of 65536 bytes get the
// same words.
RecordRead TooLarge() {
    RecordRead read;
    read.state = RecordState::kTooLarge;
    read.reason = "the record holds more than " + std::to_string(kMostRecordBytes) + " bytes";
    return read;
}

}  // namespace

const char* RecordStateName(RecordState state) {
    switch (state) {
        case RecordState::kFound:
            return "found";
        case RecordState::kMissing:
            return "missing";
        case RecordState::kUnreadable:
            return "unreadable";
        case RecordState::kMalformed:
            return "malformed";
        case RecordState::kUnknownFormat:
            return "unknown format";
        case RecordState::kTooLarge:
            return "too large";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can report a state added without a name.
    return "unreadable";
}

Json CertificateJson(const CertificateFacts& facts) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object. The
    // keys keep this order because Json is the ordered variant.
    return {{"sha256", facts.sha256},
            {"serial", facts.serial},
            {"not_before", facts.not_before},
            {"not_after", facts.not_after},
            {"subject", facts.subject}};
}

Json ConfirmedJson(const std::optional<ConfirmedCertificate>& confirmed) {
    // nullptr converts to JSON null, so the key is still written, and OptionalObject reads it back
    // as "none".
    if (!confirmed) return nullptr;
    return {{"sha256", confirmed->sha256}, {"time", confirmed->time}};
}

Json ConfinementJson(const std::optional<RunConfinement>& confinement) {
    // Null here means no confinement facts at all; a null "landlock_abi" inside the object is a
    // separate case.
    if (!confinement) return nullptr;
    return {{"landlock_abi", OptionalJson(confinement->landlock_abi)},
            {"system_call_filter", confinement->system_call_filter},
            {"turned_off", confinement->turned_off}};
}

Json RunJson(const RunRecord& run, RunJsonForm form) {
    // Keys come out in the order of the assignments below, so moving a line changes the output of
    // both forms.
    Json json = Json::object();
    json["mode"] = WordOf(run.mode);
    json["started"] = run.started;
    json["finished"] = run.finished;
    // ParseRecord demands this field, so text in the status form would not read back as a record.
    if (form == RunJsonForm::kRecord) json["duration_ms"] = run.duration_ms;
    json["outcome"] = WordOf(run.outcome);
    // Written unchecked, but ParseRecord accepts only 0 to 255; a value outside that makes the
    // whole record malformed for the next reader.
    json["exit_status"] = run.exit_status;
    json["failed_stage"] = OptionalWordJson(run.failed_stage);
    json["class"] = OptionalWordJson(run.failure_class);
    json["reason"] = OptionalJson(run.reason);
    json["bundle"] = WordOf(run.bundle);
    json["ini_flag"] = WordOf(run.ini_flag);
    json["ini_reason"] = OptionalJson(run.ini_reason);
    json["completion_code"] = OptionalJson(run.completion_code);
    json["offset"] = OptionalJson(run.offset);
    json["controller_may_hold"] = OptionalWordJson(run.controller_may_hold);
    return json;
}

std::string SerializeRecord(const RunRecord& record) {
    Json json = Json::object();
    json["format"] = record.format;
    json["tool_version"] = record.tool_version;
    // Held in a named variable because items() refers to the object it is called on; a temporary
    // could be gone while the loop still walks it.
    const Json run = RunJson(record, RunJsonForm::kRecord);
    // The run's fields are copied to the top level, not nested under a key, and that is where
    // ParseRecord looks for them.
    for (const auto& [name, value] : run.items()) json[name] = value;
    json["certificate"] = record.certificate ? CertificateJson(*record.certificate) : Json(nullptr);
    json["confirmed"] = ConfirmedJson(record.confirmed);
    json["confinement"] = ConfinementJson(record.confinement);
    // Set to null first, so the key is present even when no bundle file is described.
    json["bundle_file"] = nullptr;
    if (record.bundle_file)
        json["bundle_file"] = {{"sha256", record.bundle_file->sha256},
                               {"size", record.bundle_file->size},
                               {"device", record.bundle_file->device},
                               {"inode", record.bundle_file->inode},
                               {"mtime_ns", record.bundle_file->mtime_ns}};
    // Reasons may carry path bytes that are not UTF-8; they are replaced
    // rather than letting the writer throw.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Works in stages: size, JSON syntax, format number, then the fields. The stages up to the format
// return at once; the field reads run straight through and are judged together at the end.
RecordRead ParseRecord(const std::string& text) {
    if (text.empty()) return Malformed("the record is empty");
    // Tested before parsing, which bounds the work and memory the parser can be made to spend.
    if (text.size() > kMostRecordBytes) return TooLarge();
    // With exceptions off, a syntax error yields a discarded value, which has to be tested before
    // any other use.
    const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return Malformed("the record is not JSON");
    if (!json.is_object()) return Malformed("the record is not a JSON object");

    FieldReader fields(json);
    // The full 64-bit range is allowed, so that a foreign format number is reported as an unknown
    // format and not as a field out of range.
    const std::optional<int64_t> format = fields.Integer("format", INT64_MIN, INT64_MAX, false);
    // Must stay ahead of the dereference below: after a failure `format` is empty.
    if (!fields.ok()) return Malformed(fields.problem());
    // Decided before the other fields are read, since another format may lack them. A record with
    // format 2 gives "the record has format 2, this tool reads 1", not a complaint about a field.
    if (*format != kRecordFormat) {
        RecordRead read;
        read.state = RecordState::kUnknownFormat;
        read.reason = "the record has format " + std::to_string(*format) + ", this tool reads " +
                      std::to_string(kRecordFormat);
        return read;
    }

    RunRecord record;
    record.format = kRecordFormat;
    // From here on no read is checked singly; after a first failure the rest return fillers, and
    // the check after the last object rejects the record.
    record.tool_version = fields.Text("tool_version");
    record.mode = fields.Word<RunMode>("mode");
    record.started = fields.Time("started");
    record.finished = fields.Time("finished");
    // value_or(0) supplies a value only after a failure; a valid record has to contain this field.
    record.duration_ms = fields.Integer("duration_ms", 0, INT64_MAX, false).value_or(0);
    record.outcome = fields.Word<RunOutcome>("outcome");
    record.exit_status = static_cast<int>(fields.Integer("exit_status", 0, 255, false).value_or(0));
    record.failed_stage = fields.OptionalWord<FailedStage>("failed_stage");
    record.failure_class = fields.OptionalWord<FailureClass>("class");
    record.reason = fields.OptionalText("reason");
    record.bundle = fields.Word<BundleLeft>("bundle");
    record.ini_flag = fields.Word<IniFlag>("ini_flag");
    record.ini_reason = fields.OptionalText("ini_reason");
    // The upper bound 0xFF is what makes the narrowing to uint8_t lossless; the offset below
    // relies on UINT32_MAX in the same way.
    if (const auto code = fields.Integer("completion_code", 0, 0xFF, true))
        record.completion_code = static_cast<uint8_t>(*code);
    if (const auto offset = fields.Integer("offset", 0, UINT32_MAX, true))
        record.offset = static_cast<uint32_t>(*offset);
    // Absent from records of earlier versions: null.
    record.controller_may_hold = fields.OptionalWord<ControllerMayHold>("controller_may_hold");
    // Skipped for null, for an absent key and after any earlier failure.
    if (const Json* certificate = fields.OptionalObject("certificate")) {
        FieldReader inner(*certificate, "certificate.");
        CertificateFacts facts;
        facts.sha256 = inner.Sha256("sha256");
        facts.serial = inner.Text("serial");
        facts.not_before = inner.Time("not_before");
        facts.not_after = inner.Time("not_after");
        facts.subject = inner.Text("subject");
        fields.Adopt(inner);
        // Stored even if a nested read failed, which does no harm because the adopted problem
        // discards the whole record.
        record.certificate = std::move(facts);
    }
    if (const Json* confirmed = fields.OptionalObject("confirmed")) {
        FieldReader inner(*confirmed, "confirmed.");
        ConfirmedCertificate facts;
        facts.sha256 = inner.Sha256("sha256");
        facts.time = inner.Time("time");
        fields.Adopt(inner);
        record.confirmed = std::move(facts);
    }
    if (const Json* confinement = fields.OptionalObject("confinement")) {
        FieldReader inner(*confinement, "confinement.");
        RunConfinement facts;
        // The lowest value is 1, so 0 is out of range; "no ABI" has to be written as null.
        if (const auto abi = inner.Integer("landlock_abi", 1, INT32_MAX, true))
            facts.landlock_abi = static_cast<int>(*abi);
        facts.system_call_filter = inner.Boolean("system_call_filter");
        facts.turned_off = inner.Boolean("turned_off");
        fields.Adopt(inner);
        record.confinement = facts;
    }
    // Absent in records of earlier versions.
    if (const Json* bundle_file = fields.OptionalObject("bundle_file")) {
        FieldReader inner(*bundle_file, "bundle_file.");
        BundleFile file;
        file.sha256 = inner.Sha256("sha256");
        // The bound is the most a bundle may hold, 1048576 bytes, and it is inclusive; a negative
        // size is refused before the cast.
        file.size = static_cast<uint64_t>(
            inner.Integer("size", 0, static_cast<int64_t>(kMostBundleBytes), false).value_or(0));
        file.device = inner.Unsigned("device");
        file.inode = inner.Unsigned("inode");
        // Signed over the full range, because a file time may lie before the epoch.
        file.mtime_ns = inner.Integer("mtime_ns", INT64_MIN, INT64_MAX, false).value_or(0);
        fields.Adopt(inner);
        record.bundle_file = std::move(file);
    }
    // The single check for the fields above, nested ones included; nothing read so far may be
    // returned before it.
    if (!fields.ok()) return Malformed(fields.problem());

    RecordRead read;
    read.state = RecordState::kFound;
    read.record = std::move(record);
    return read;
}

// Gives every failure a state and a reason that names the path. Missing, irregular and unreadable
// files return from the switch; text that was read and files over the limit go on to the end.
RecordRead ReadRecord(const std::string& path) {
    using vek::platform::CappedReadState;
    const vek::platform::CappedRead file = vek::platform::ReadCappedFile(path, kMostRecordBytes);
    RecordRead read;
    switch (file.state) {
        case CappedReadState::kRead:
            break;
        case CappedReadState::kMissing:
            read.state = RecordState::kMissing;
            read.reason = "no record at " + path;
            return read;
        case CappedReadState::kNotRegular:
            read.state = RecordState::kUnreadable;
            read.reason = "the record " + path + " is not a regular file";
            return read;
        case CappedReadState::kTooLarge:
            // Breaks instead of returning, because these shared words lack the path, which is
            // added below.
            read = TooLarge();
            break;
        case CappedReadState::kCannotOpen:
            read.state = RecordState::kUnreadable;
            read.reason = "cannot open the record " + path + ": " +
                          vek::platform::ErrnoText(file.error).c_str();
            return read;
        case CappedReadState::kCannotRead:
            read.state = RecordState::kUnreadable;
            read.reason = "cannot read the record " + path + ": " +
                          vek::platform::ErrnoText(file.error).c_str();
            return read;
    }
    if (file.state == CappedReadState::kRead) read = ParseRecord(file.bytes);
    // Only reasons from TooLarge and ParseRecord arrive here, so the path is not named twice:
    // "<path>: the record is empty".
    if (read.state != RecordState::kFound) read.reason = path + ": " + read.reason;
    return read;
}

}  // namespace vek::record
