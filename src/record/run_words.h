// The enumerated facts of a run, each with its table of words beside it: the
// words the run record, the closing log line and vekcertprov-status use.
// They are written here and nowhere else; a record is read back into these
// enums, and a word not in its table makes the record malformed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace vek::record {

template <typename Enum, size_t N>
using WordTable = std::array<std::pair<Enum, const char*>, N>;

// Specialised beside each enum below, with its `kTable`.
template <typename Enum>
struct Words;

enum class RunMode { kInstall, kDelete };
template <>
struct Words<RunMode> {
    static constexpr WordTable<RunMode, 2> kTable = {{
        {RunMode::kInstall, "install"},
        {RunMode::kDelete, "delete"},
    }};
};

enum class RunOutcome { kSuccess, kUnsupported, kFailed };
template <>
struct Words<RunOutcome> {
    static constexpr WordTable<RunOutcome, 3> kTable = {{
        {RunOutcome::kSuccess, "success"},
        // the controller has no certificate provisioning
        {RunOutcome::kUnsupported, "unsupported"},
        {RunOutcome::kFailed, "failed"},
    }};
};

// The stage a failed run stopped at.
enum class FailedStage {
    kLock,
    kSignal,
    kBundleWrite,
    kBundleReadBack,
    kCertificateText,
    kUpload,
};
template <>
struct Words<FailedStage> {
    static constexpr WordTable<FailedStage, 6> kTable = {{
        {FailedStage::kLock, "lock"},
        {FailedStage::kSignal, "signal"},
        {FailedStage::kBundleWrite, "bundle write"},
        {FailedStage::kBundleReadBack, "bundle read-back"},
        {FailedStage::kCertificateText, "certificate text"},
        {FailedStage::kUpload, "upload"},
    }};
};

// What an administrator does about a failure.
enum class FailureClass {
    kRetryLater,         // busy, time-out, no answer, lock held, signal: run again later
    kFixSettings,        // password, user, cipher suite, interface, no device or driver
    kFixHost,            // directory, disk, permissions, read-only, OpenSSL or key failure
    kControllerRefused,  // the controller refused with another completion code
};
template <>
struct Words<FailureClass> {
    static constexpr WordTable<FailureClass, 4> kTable = {{
        {FailureClass::kRetryLater, "retry-later"},
        {FailureClass::kFixSettings, "fix-settings"},
        {FailureClass::kFixHost, "fix-host"},
        {FailureClass::kControllerRefused, "controller-refused"},
    }};
};

// What the run left at the bundle path.
enum class BundleLeft {
    kNew,               // this run's bundle
    kPreviousRestored,  // the bundle from before the run, put back
    kRemoved,           // -delete removed the bundle that was there
    kNone,              // there was none before the run, and there is none now
    kUnchanged,         // the run did not touch it
};
template <>
struct Words<BundleLeft> {
    static constexpr WordTable<BundleLeft, 5> kTable = {{
        {BundleLeft::kNew, "new"},
        {BundleLeft::kPreviousRestored, "previous restored"},
        {BundleLeft::kRemoved, "removed"},
        {BundleLeft::kNone, "none"},
        {BundleLeft::kUnchanged, "unchanged"},
    }};
};

// The same facts as the closing log line says them: "...; no bundle left; class ...".
constexpr WordTable<BundleLeft, 5> kBundleLeftPhrases = {{
    {BundleLeft::kNew, "new bundle kept"},
    {BundleLeft::kPreviousRestored, "previous bundle restored"},
    {BundleLeft::kRemoved, "bundle removed"},
    {BundleLeft::kNone, "no bundle left"},
    {BundleLeft::kUnchanged, "nothing touched"},
}};

// The TLSCapable flag in the agent's INI file.
enum class IniFlag { kSet, kNotSet, kNotWritten };
template <>
struct Words<IniFlag> {
    static constexpr WordTable<IniFlag, 3> kTable = {{
        {IniFlag::kSet, "set"},
        {IniFlag::kNotSet, "not set"},  // the write was tried and failed
        {IniFlag::kNotWritten, "not written"},
    }};
};

// What the controller may hold instead of the certificate the run left at
// the bundle path, when the run could not tell: the run's new certificate
// (its last chunk was sent and no answer came), or the probe text (the
// probe was answered 0x00 and the upload then failed), which is no
// certificate at all.
enum class ControllerMayHold { kNew, kProbe };
template <>
struct Words<ControllerMayHold> {
    static constexpr WordTable<ControllerMayHold, 2> kTable = {{
        {ControllerMayHold::kNew, "new"},
        {ControllerMayHold::kProbe, "probe"},
    }};
};

// The word of `value` in `table`; empty for a value outside its enum.
template <typename Enum, size_t N>
const char* WordIn(const WordTable<Enum, N>& table, Enum value) {
    for (const auto& [entry, word] : table) {
        if (entry == value) return word;
    }
    return "";
}

// The word of `value`; empty for a value outside its enum.
template <typename Enum>
const char* WordOf(Enum value) {
    return WordIn(Words<Enum>::kTable, value);
}

// The value whose word is `word`; nullopt for any other text.
template <typename Enum>
std::optional<Enum> ParseWord(std::string_view word) {
    for (const auto& [entry, entry_word] : Words<Enum>::kTable) {
        if (word == entry_word) return entry;
    }
    return std::nullopt;
}

}  // namespace vek::record
