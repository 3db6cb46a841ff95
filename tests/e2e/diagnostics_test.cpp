// What a run tells an administrator: the lines the tool and its libraries
// send to the system log, read from a syslog socket that the run reaches as
// /dev/log, for success, each kind of failure and the debug setting. Standard
// output keeps its contract throughout, and no line carries a secret.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/landlock_writes.h"
#include "simulator/testing/simulated_controller.h"
#include "support/syslog_capture.h"
#include "testkit/process_runner.h"
#include "testkit/scratch_directory.h"

namespace vek::test {
namespace {

// Runs the tool against a simulated controller and judges it by its exit status, its output and
// the syslog lines it leaves. Every run goes through RunCommandLine, which clears the receiver,
// starts the process with a private /dev/log, collects the lines and checks standard output and
// secrets before the test sees the result. Single tests then look at one kind of line, while
// ClosingLineTest takes a table of cases, each with a step that prepares the run. These two names
// tell the tool's lines from the library's.
constexpr const char* kToolIdent = "vekcertprov";
constexpr const char* kLibraryIdent = "krvekkcs";
constexpr const char* kBundlePassword = "qupa";  // the test copy's built-in bundle password
// The PEM body is searched in windows of this many characters, moved one at a time, so an unbroken
// piece of 20 or more is found wherever it starts. The run limit beside it is exclusive: 19 base64
// characters in a row pass, 20 fail.
constexpr std::size_t kPemWindow = 20;
constexpr std::size_t kBase64RunLimit = 20;

struct LoggedRun {
    ProcessResult process;
    std::vector<SyslogLine> lines;
};

std::string Describe(const LoggedRun& run) {
    std::string text = "exit status " + std::to_string(run.process.exit_status) +
                       "\nstdout: " + run.process.standard_output +
                       "\nstderr: " + run.process.standard_error + "\nlogged:\n";
    for (const SyslogLine& line : run.lines) text += "  " + line.raw + "\n";
    return text;
}

// The first message of `ident` that starts with `prefix`.
std::optional<std::string> FindLine(const LoggedRun& run, const std::string& ident,
                                    const std::string& prefix) {
    for (const SyslogLine& line : run.lines) {
        // With a start position of 0, rfind can match at the very beginning and nowhere else,
        // which makes it a prefix test. The ident must match too, so a library line with the same
        // opening does not count.
        if (line.ident == ident && line.message.rfind(prefix, 0) == 0) return line.message;
    }
    return std::nullopt;
}

std::vector<std::string> Messages(const LoggedRun& run, const std::string& ident) {
    std::vector<std::string> messages;
    for (const SyslogLine& line : run.lines) {
        if (line.ident == ident) messages.push_back(line.message);
    }
    return messages;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The base64 body of a PEM text, without its armour lines and line breaks.
std::string PemBody(const std::string& pem) {
    std::string body;
    std::size_t start = 0;
    while (start < pem.size()) {
        std::size_t end = pem.find('\n', start);
        // A last line without a line break runs to the end of the text; the start then becomes
        // size + 1, which ends the loop. Empty input gives an empty body.
        if (end == std::string::npos) end = pem.size();
        const std::string line = pem.substr(start, end - start);
        if (line.rfind("-----", 0) != 0) body += line;
        start = end + 1;
    }
    return body;
}

// Longest run of characters that base64 uses, leaving out '/', which paths
// have too.
std::size_t LongestBase64Run(const std::string& text) {
    std::size_t longest = 0;
    std::size_t current = 0;
    for (const char c : text) {
        // The cast keeps isalnum defined for bytes above 127, which are negative where char is
        // signed. Any other character resets the count: in "offset 500 (chunk 21" the longest run
        // is 6, from the word offset.
        const bool base64 = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '=';
        current = base64 ? current + 1 : 0;
        longest = std::max(longest, current);
    }
    return longest;
}

// Holds the run lock as another run of the tool would, with its PID in the
// lock file, and lets go after `hold`.
class LockHolder {
  public:
    // The lock belongs to this open of the file, so another open of the same path has to wait for
    // it. O_CLOEXEC matters: a started program that inherited the descriptor would keep the lock
    // alive after the close below. The PID is the test process's, which WaitForTheLock expects in
    // the tool's waiting line.
    LockHolder(const std::string& path, std::chrono::milliseconds hold)
        : descriptor_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(descriptor_, 0);
        EXPECT_EQ(flock(descriptor_, LOCK_EX), 0);
        const std::string pid = std::to_string(getpid()) + "\n";
        EXPECT_EQ(pwrite(descriptor_, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
        // A second thread lets go, because the test's own thread is busy with the run that waits
        // for the lock. It starts last, once the lock is held and the PID written.
        releaser_ = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            close(descriptor_);
        });
    }
    // Waits until the lock has been let go. The thread uses this object, and destroying a
    // std::thread that is still joinable ends the process.
    ~LockHolder() { releaser_.join(); }

  private:
    int descriptor_;
    std::thread releaser_;
};

class DiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A non-empty text is the reason why a run cannot have its own /dev/log here. GTEST_SKIP
        // returns from SetUp, so the controller and receiver are never built and the test body
        // does not run; both are optionals for that reason.
        const std::string unavailable = PrivateDevLogUnavailable(scratch_.path());
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        MakeDirectories(scratch_ / "etc");
        MakeDirectories(scratch_ / "agent/ini");
        controller_.emplace(scratch_.path());
        receiver_.emplace(scratch_.path());
    }

    // Runs the test copy of the tool against the simulated controller, then
    // checks what every run must keep: standard output, and no secret in any
    // line (or, with the debug setting, on standard error).
    LoggedRun RunTool(const std::string& mode,
                      const std::map<std::string, std::string>& settings = {},
                      const std::string& expected_output = "") {
        return RunCommandLine({VEK_TEST_TOOL, mode}, settings, expected_output);
    }

    // Takes a whole command line so that a wrapper can stand before the tool. The checks are
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns nothing.
    LoggedRun RunCommandLine(const std::vector<std::string>& command_line,
                             const std::map<std::string, std::string>& settings = {},
                             const std::string& expected_output = "") {
        ProcessOptions options;
        options.working_directory = scratch_.path();
        options.environment = controller_->LibraryEnvironment();
        options.environment["LD_LIBRARY_PATH"] = StandinLibraryPath();
        options.environment["KRSUPT_AGENT_DIR"] = scratch_ / "agent";
        for (const auto& [name, value] : settings) options.environment[name] = value;
        // Takes out a debug setting inherited from whoever runs the tests, which would break the
        // check that a quiet run leaves standard error empty. The debug test passes the same name
        // through the environment and needs that value to win.
        options.unset_environment = {"VEKCERTPROV_DEBUG"};
        options.timeout_seconds = 90;
        // Tests that start several runs share one receiver; without this, lines of an earlier run
        // would be counted again, such as a second confinement line.
        receiver_->Clear();
        LoggedRun run;
        run.process = RunWithPrivateDevLog(*receiver_, command_line, options);
        run.lines = receiver_->Lines();
        EXPECT_EQ(run.process.standard_output, expected_output) << Describe(run);
        ExpectNoSecrets(run);
        return run;
    }

    // Looks through standard error and the raw syslog lines; the caller has already compared
    // standard output in full. Three checks overlap: known passwords, pieces of the stored
    // certificate, and long base64 runs, which need no known text.
    void ExpectNoSecrets(const LoggedRun& run) {
        std::vector<std::string> secrets = {kBundlePassword,
                                            ReadFile(controller_->password_file())};
        // An empty string is found in any text, so adding the password while it is unset would
        // fail the check.
        if (!wrong_password_.empty()) secrets.push_back(wrong_password_);
        // Any run that got as far as the controller's store leaves the PEM there.
        const std::string body = PemBody(controller_->StoredCertificate().value_or(""));
        std::vector<std::string> texts = {run.process.standard_error};
        for (const SyslogLine& line : run.lines) texts.push_back(line.raw);
        for (const std::string& text : texts) {
            for (const std::string& secret : secrets) {
                EXPECT_FALSE(Contains(text, secret)) << "a password in: " << text;
            }
            // The match is on capitals: the tool's own "certificate provisioned" must pass, an
            // armour line must not.
            for (const char* armour : {"CERTIFICATE", "PRIVATE KEY"}) {
                EXPECT_FALSE(Contains(text, armour)) << text;
            }
            // Adding on the left keeps the unsigned arithmetic from wrapping when the body is
            // shorter than a window; an empty body gives no pass at all. A body of 22 characters
            // has windows at 0, 1 and 2. The break reports a leak once per text and not once for
            // each overlapping window.
            for (std::size_t at = 0; at + kPemWindow <= body.size(); ++at) {
                if (Contains(text, body.substr(at, kPemWindow))) {
                    ADD_FAILURE() << "PEM text at " << at << " in: " << text;
                    break;
                }
            }
            // Also for runs whose certificate is gone: nothing that looks like base64.
            EXPECT_LT(LongestBase64Run(text), kBase64RunLimit) << text;
        }
    }

    std::string Bundle() const { return scratch_ / "etc/rceclient.p12"; }
    std::string Ini() const { return scratch_ / "agent/ini/krvekdy32.ini"; }

  public:
    // A password file with the wrong password, which no line may show either.
    void UseWrongPassword(const std::string& scratch) {
        // The member holds the password without the line break that the file has, so
        // ExpectNoSecrets also finds it in the middle of a line.
        wrong_password_ = "NotTheAdminPassword7";
        WriteFile(scratch + "/wrong.password", wrong_password_ + "\n");
        ASSERT_EQ(chmod((scratch + "/wrong.password").c_str(), 0600), 0);
    }
    // Another run's lock, let go of after `hold`.
    void HoldLockFor(std::chrono::milliseconds hold);
    // The run gets SIGTERM once the controller has answered the probe and
    // five chunks of the certificate: in the upload, however loaded the machine.
    void SigtermDuringTheUpload(const SimulatedController& controller);
    const std::vector<std::string>& signalling_wrapper() const { return signalling_wrapper_; }

  protected:
    // Declared first and so destroyed last: the lock holder, receiver and controller, which were
    // given paths in this directory, go before it.
    ScratchDirectory scratch_;
    std::optional<SimulatedController> controller_;
    std::optional<SyslogReceiver> receiver_;
    std::string wrong_password_;
    std::unique_ptr<LockHolder> lock_holder_;
    std::vector<std::string> signalling_wrapper_;
};

TEST_F(DiagnosticsTest, SuccessfulRunLogsEachStageAndOneClosingLine) {
    const LoggedRun run = RunTool("-install");
    ASSERT_EQ(run.process.exit_status, 0) << Describe(run);
    const std::vector<std::string> expected_prefixes = {
        "run started: mode -install",         "probe: ",
        "bundle written: etc/rceclient.p12",  "upload finished: ",
        "TLSCapable set to TRUE in " + Ini(), "run finished: success",
    };
    const std::vector<std::string> messages = Messages(run, kToolIdent);
    // Index of the next prefix to meet. Other lines may pass between, but a stage that comes too
    // early is not matched, and the index then stops at the first stage missing.
    std::size_t next = 0;  // the lines come in this order
    for (const std::string& message : messages) {
        if (next < expected_prefixes.size() && message.rfind(expected_prefixes[next], 0) == 0)
            ++next;
    }
    EXPECT_EQ(next, expected_prefixes.size())
        << "missing or out of order: "
        << expected_prefixes[std::min(next, expected_prefixes.size() - 1)] << "\n"
        << Describe(run);
    // The simulated controller refuses the probe's text as no certificate
    // (0xCC), which is not the unsupported answer: the run goes ahead.
    const std::optional<std::string> probe = FindLine(run, kToolIdent, "probe: ");
    ASSERT_TRUE(probe.has_value()) << Describe(run);
    EXPECT_EQ(*probe,
              "probe: refused at offset 0 (chunk 1 of 1): completion code 0xCC (Invalid data "
              "field in request); not the unsupported answer, provisioning");
    const std::string bytes = std::to_string(controller_->StoredCertificate().value_or("").size());
    const std::optional<std::string> upload = FindLine(run, kToolIdent, "upload finished: ");
    ASSERT_TRUE(upload.has_value()) << Describe(run);
    EXPECT_TRUE(Contains(*upload, " chunks, " + bytes + " bytes in ")) << *upload;
    // The prefix "run f" takes in both "run finished" and "run failed" and leaves out "run
    // started".
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("run f", 0) == 0; }),
              1)
        << Describe(run);
    for (const SyslogLine& line : run.lines) {
        if (line.ident == kToolIdent) {
            // The LOG_ constants hold the facility shifted left by three bits to make room for the
            // severity: LOG_DAEMON is 24, and the parsed field is 3.
            EXPECT_EQ(line.facility, LOG_DAEMON >> 3) << line.raw;
        }
    }
}

TEST_F(DiagnosticsTest, UnsupportedControllerLogsTheProbesCode) {
    ControllerFaults faults;
    faults.unsupported_code = 0xC1;
    controller_->WriteFaults(faults);
    const LoggedRun run = RunTool("-install");
    EXPECT_EQ(run.process.exit_status, 0) << Describe(run);
    EXPECT_TRUE(FindLine(run, kToolIdent,
                         "probe: not supported by the controller at offset 0 (chunk 1 of 1): "
                         "completion code 0xC1 (Invalid command)"))
        << Describe(run);
    EXPECT_TRUE(
        FindLine(run, kToolIdent, "run finished: not supported by the controller, nothing changed"))
        << Describe(run);
    EXPECT_FALSE(FindLine(run, kToolIdent, "bundle written: ")) << Describe(run);
}

TEST_F(DiagnosticsTest, RefusalMidUploadNamesOffsetChunkAndCode) {
    ControllerFaults faults;
    // Twenty chunks lie before offset 500, 25 bytes each on average, and chunks count from 1. The
    // probe is sent at offset 0 and does not meet this fault, so the refusal comes when the new
    // bundle has already been written.
    faults.upload_refuse_offset = 500;  // chunk 21
    faults.upload_refuse_code = 0xCC;
    controller_->WriteFaults(faults);
    const LoggedRun run = RunTool("-install");
    EXPECT_EQ(run.process.exit_status, 255) << Describe(run);
    const std::optional<std::string> closing =
        FindLine(run, kToolIdent, "run failed at upload: refused at offset 500 (chunk 21 of ");
    ASSERT_TRUE(closing.has_value()) << Describe(run);
    EXPECT_TRUE(Contains(*closing, "): completion code 0xCC (Invalid data field in request)"))
        << *closing;
    // There was no bundle before the run: there is none after it, and the
    // closing line says so.
    EXPECT_FALSE(FileExists(Bundle()));
    EXPECT_TRUE(Contains(*closing, "; no bundle left; class controller-refused")) << *closing;
}

TEST_F(DiagnosticsTest, WrongLanPasswordIsNamedByTheLibrary) {
    wrong_password_ = "NotTheAdminPassword7";
    WriteFile(scratch_ / "wrong.password", wrong_password_ + "\n");
    ASSERT_EQ(chmod((scratch_ / "wrong.password").c_str(), 0600), 0);
    const LoggedRun run =
        RunTool("-install", {{"KRVEKKCS_LAN_PASSWORD_FILE", scratch_ / "wrong.password"}});
    EXPECT_EQ(run.process.exit_status, 255) << Describe(run);
    const std::string host = "127.0.0.1:" + std::to_string(controller_->port());
    // The cause comes from the library under its own ident, with the address it tried; the tool's
    // line says at which stage the run failed. A failed probe does not stop the run, so that stage
    // is the upload.
    const std::optional<std::string> session =
        FindLine(run, kLibraryIdent, "LAN session to " + host + " failed: ");
    ASSERT_TRUE(session.has_value()) << Describe(run);
    EXPECT_TRUE(Contains(*session, "password invalid")) << *session;
    EXPECT_TRUE(FindLine(run, kToolIdent, "run failed at upload: ")) << Describe(run);
}

TEST_F(DiagnosticsTest, MissingInbandDeviceNamesDevIpmi0) {
    // The run's private /dev has no IPMI device, whatever the host has.
    const LoggedRun run = RunTool("-install", {{"KRVEKKCS_INTERFACE", "inband"}});
    EXPECT_EQ(run.process.exit_status, 255) << Describe(run);
    // The library may log several lines, so one that names the device is enough. The failed probe
    // does not count as an unsupported controller, which would have ended the run with status 0.
    const std::vector<std::string> library = Messages(run, kLibraryIdent);
    EXPECT_TRUE(std::any_of(library.begin(), library.end(), [](const std::string& m) {
        return Contains(m, "/dev/ipmi0");
    })) << Describe(run);
    EXPECT_TRUE(FindLine(run, kToolIdent,
                         "probe: the IPMI library did not complete the command at offset 0 "
                         "(chunk 1 of 1); not the unsupported answer, provisioning"))
        << Describe(run);
}

TEST_F(DiagnosticsTest, MissingIniDirectorySucceedsAndSaysTheFlagWasNotSet) {
    // The flag is written after the upload, so its failure finds the certificate already on the
    // controller: the run keeps exit status 0 and its closing line names both halves.
    ASSERT_EQ(rmdir((scratch_ / "agent/ini").c_str()), 0);
    const LoggedRun run = RunTool("-install");
    EXPECT_EQ(run.process.exit_status, 0) << Describe(run);
    const std::optional<std::string> flag = FindLine(
        run, kToolIdent, "certificate provisioned; TLSCapable not set: " + Ini() + ": status ");
    ASSERT_TRUE(flag.has_value()) << Describe(run);
    EXPECT_TRUE(Contains(*flag, "ENOENT (No such file or directory); class fix-host")) << *flag;
    EXPECT_FALSE(FindLine(run, kToolIdent, "TLSCapable set to")) << Describe(run);
}

TEST_F(DiagnosticsTest, MissingBundleDirectoryNamesTheDirectory) {
    ASSERT_EQ(rmdir((scratch_ / "etc").c_str()), 0);
    // The failure is reported twice: on standard output, in the text passed as the third argument,
    // and in the log, with the directory and the errno name. The empty store afterwards shows that
    // nothing was uploaded.
    const LoggedRun run = RunTool("-delete", {}, "Failed to Open: 2 No such file or directory\n");
    EXPECT_EQ(run.process.exit_status, 255) << Describe(run);
    EXPECT_TRUE(FindLine(run, kToolIdent,
                         "bundle not written: cannot create a file in etc: ENOENT (No such file "
                         "or directory)"))
        << Describe(run);
    EXPECT_FALSE(controller_->StoredCertificate().has_value());
}

// What the run applied to confine itself is one line at debug; the setting
// that turns it off is one line at notice.
TEST_F(DiagnosticsTest, ConfinementIsSaidOnceAndItsSettingAtNotice) {
    // The running kernel decides which text is right, so the expectation is built from its answer.
    // The INI directory is absolute, unlike the places before it, because its root comes from
    // KRSUPT_AGENT_DIR.
    const int abi = platform::LandlockAbi();
    const struct {
        const char* name;
        std::map<std::string, std::string> settings;
        std::string expected;
        int severity;
    } cases[] = {
        {"confined",
         {},
         abi > 0 ? "confinement: Landlock ABI " + std::to_string(abi) +
                       ", writes only at etc, var/lib/vekcertprov, " + scratch_.path() +
                       "/agent/ini"  // no tmp: the scratch directory has none
                 : std::string("confinement: no Landlock in this kernel"),
         LOG_DEBUG},
        {"turned off",
         {{"VEKCERTPROV_UNCONFINED", "1"}},
         "confinement turned off by VEKCERTPROV_UNCONFINED: writes not restricted, no system "
         "call filter",
         LOG_NOTICE},
    };
    for (const auto& c : cases) {
        const LoggedRun run = RunTool("-install", c.settings);
        EXPECT_EQ(run.process.exit_status, 0) << c.name << "\n" << Describe(run);
        std::vector<const SyslogLine*> said;
        for (const SyslogLine& line : run.lines) {
            if (line.ident == kToolIdent && line.message.rfind("confinement", 0) == 0)
                said.push_back(&line);
        }
        ASSERT_EQ(said.size(), 1u) << c.name << "\n" << Describe(run);
        EXPECT_EQ(said[0]->message.substr(0, c.expected.size()), c.expected) << c.name;
        EXPECT_EQ(said[0]->severity, c.severity) << c.name;
        if (c.severity == LOG_DEBUG) {
            EXPECT_TRUE(Contains(said[0]->message, "; system call filter on")) << c.name;
        }
    }
}

TEST_F(DiagnosticsTest, DebugSettingCopiesTheLinesToStandardError) {
    const LoggedRun quiet = RunTool("-install");
    ASSERT_EQ(quiet.process.exit_status, 0) << Describe(quiet);
    EXPECT_EQ(quiet.process.standard_error, "") << Describe(quiet);

    const LoggedRun debug = RunTool("-install", {{"VEKCERTPROV_DEBUG", "1"}});
    ASSERT_EQ(debug.process.exit_status, 0) << Describe(debug);
    const std::vector<std::string> messages = Messages(debug, kToolIdent);
    ASSERT_FALSE(messages.empty()) << Describe(debug);
    for (const std::string& message : messages) {
        EXPECT_TRUE(Contains(debug.process.standard_error, "vekcertprov: " + message + "\n"))
            << message << "\n"
            << Describe(debug);
    }
    EXPECT_TRUE(Contains(debug.process.standard_error, "vekcertprov: stage ")) << Describe(debug);
    // The stage timings come before the closing line, which stays the last.
    const std::string& error_text = debug.process.standard_error;
    // The text ends in a line break, so the search starts one character before it: for the lines
    // ab and cd, 6 characters in all, it starts at 4 and finds the break at 2. With a single line
    // nothing is found, and npos + 1 wraps to 0, which takes the whole text.
    const std::size_t last_line = error_text.rfind('\n', error_text.size() - 2);
    EXPECT_EQ(error_text.substr(last_line + 1), "vekcertprov: run finished: success\n")
        << Describe(debug);

    const LoggedRun off = RunTool("-install", {{"VEKCERTPROV_DEBUG", "0"}});
    EXPECT_EQ(off.process.standard_error, "") << Describe(off);
}

// One way for a run to end and what its log must then look like. The arrange step runs in the test
// body, after SetUp has built the controller, so it can change controller, files and fixture; what
// it returns becomes the tool's environment.
struct ClosingCase {
    const char* name;
    const char* mode;
    // Sets the fault up; returns the run's settings.
    std::function<std::map<std::string, std::string>(DiagnosticsTest&, SimulatedController&,
                                                     const std::string& scratch)>
        arrange;
    std::vector<std::string> wrapper;  // a command the tool runs under
    const char* closing_prefix;
    std::vector<std::string> closing_contains;
    const char* failure_class;              // the closing line ends "; class <it>"; null: no class
    // Also decides the exit status expected: 255 for LOG_ERR, 0 for the rest, LOG_WARNING
    // included.
    int severity;                           // of the closing line
    long busy_lines;                        // lines of any ident that mention busy
    bool quiet;                             // no line of any ident at warning or worse
    std::vector<std::string> tool_lines;    // fragments that lines of the tool hold
    std::vector<std::string> absent_lines;  // fragments no line may hold
};

void DiagnosticsTest::HoldLockFor(std::chrono::milliseconds hold) {
    lock_holder_ = std::make_unique<LockHolder>(scratch_ / "etc/.rceclient.p12.lock", hold);
}

void DiagnosticsTest::SigtermDuringTheUpload(const SimulatedController& controller) {
    // The shell counts matching lines in the whole log, so chunks seen before this run are added
    // to the six awaited: from an empty log it waits for 6. It shifts the log path and the count
    // away, which leaves the tool's command line to start. The kill -0 test ends the loop if the
    // tool exits early, and the final wait passes the tool's status on.
    const std::size_t chunks = controller.UploadChunksSeen().size() + 6;
    // A shell between the test and the tool: it starts the tool, watches the
    // module's lines, signals, and exits with the tool's status.
    signalling_wrapper_ = {
        "/bin/sh",
        "-c",
        "log=$1 chunks=$2; shift 2; \"$@\" & tool=$!\n"
        "while [ \"$(grep -c '^certificate module: upload chunk at offset' \"$log\")\" -lt "
        "\"$chunks\" ]; do\n"
        "  kill -0 \"$tool\" 2>/dev/null || break\n"
        "  sleep 0.02\n"
        "done\n"
        "kill -TERM \"$tool\" 2>/dev/null\n"
        "wait \"$tool\"",
        "signal-during-the-upload",
        controller.log_path().string(),
        std::to_string(chunks)};
}

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// place of the bytes of the struct.
void PrintTo(const ClosingCase& c, std::ostream* os) {
    *os << c.name;
}

class ClosingLineTest : public DiagnosticsTest,
                        public ::testing::WithParamInterface<ClosingCase> {};

// Knows the three openings of a closing line: success, failure, and a certificate without its
// flag. "run started" is not among them, so counting matches finds the closing lines alone.
bool IsClosingLine(const std::string& message) {
    return message.rfind("run finished: ", 0) == 0 || message.rfind("run failed at ", 0) == 0 ||
           message.rfind("certificate provisioned; ", 0) == 0;
}

// Every way a run ends says what it was, once, in its last line: the stage,
// the reason, what the clean-up left, and the class of the failure.
TEST_P(ClosingLineTest, SaysTheFailureOnceWithItsClass) {
    const ClosingCase& c = GetParam();
    // Has to come first: the step may fill the signalling wrapper, which the next statement reads,
    // and may write the controller's faults, which must be in place before the tool starts.
    const std::map<std::string, std::string> settings =
        c.arrange(*this, *controller_, scratch_.path());
    std::vector<std::string> command_line =
        signalling_wrapper().empty() ? c.wrapper : signalling_wrapper();
    command_line.insert(command_line.end(), {VEK_TEST_TOOL, c.mode});
    const LoggedRun run = RunCommandLine(command_line, settings);
    EXPECT_EQ(run.process.exit_status, c.severity == LOG_ERR ? 255 : 0) << Describe(run);

    std::vector<const SyslogLine*> tool;
    for (const SyslogLine& line : run.lines) {
        if (line.ident == kToolIdent) tool.push_back(&line);
    }
    ASSERT_FALSE(tool.empty()) << Describe(run);
    const SyslogLine& closing = *tool.back();
    // Exactly one closing line in the run, while the checks below hold for the tool's last line:
    // together they say that the closing line is last and is not repeated under another opening.
    EXPECT_EQ(std::count_if(tool.begin(), tool.end(),
                            [](const SyslogLine* line) { return IsClosingLine(line->message); }),
              1)
        << Describe(run);
    EXPECT_EQ(closing.message.rfind(c.closing_prefix, 0), 0u) << Describe(run);
    for (const std::string& part : c.closing_contains) {
        EXPECT_TRUE(Contains(closing.message, part)) << part << "\n" << Describe(run);
    }
    // The text "; class " has 8 characters, so "; class fix-host" gives fix-host. Comparing the
    // whole remainder shows that the class ends the line; a case without a class must not have the
    // text at all.
    const std::size_t class_at = closing.message.rfind("; class ");
    if (c.failure_class != nullptr) {
        ASSERT_NE(class_at, std::string::npos) << Describe(run);
        EXPECT_EQ(closing.message.substr(class_at + 8), c.failure_class) << Describe(run);
    } else {
        EXPECT_EQ(class_at, std::string::npos) << Describe(run);
    }
    EXPECT_EQ(closing.severity, c.severity) << Describe(run);

    // Counts lines of the tool and of the library together, so a busy line for each retry would
    // fail the case that allows 2.
    EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                            [](const SyslogLine& line) { return Contains(line.message, "busy"); }),
              c.busy_lines)
        << Describe(run);
    if (c.quiet) {
        for (const SyslogLine& line : run.lines) {
            // Syslog numbers fall as lines get more serious: LOG_WARNING is 4 and LOG_NOTICE 5, so
            // greater means milder.
            EXPECT_GT(line.severity, LOG_WARNING) << line.raw;
        }
    }
    for (const std::string& fragment : c.tool_lines) {
        const std::vector<std::string> messages = Messages(run, kToolIdent);
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return Contains(m, fragment); }))
            << fragment << "\n"
            << Describe(run);
    }
    for (const std::string& fragment : c.absent_lines) {
        for (const SyslogLine& line : run.lines) {
            EXPECT_FALSE(Contains(line.message, fragment)) << line.raw;
        }
    }
}

using Settings = std::map<std::string, std::string>;

Settings NoSettings(DiagnosticsTest&, SimulatedController&, const std::string&) {
    return {};
}

// Returns no settings, because the fault lies in the controller and not in the tool's environment;
// a case can so end in one return.
Settings WithFaults(SimulatedController& controller, const ControllerFaults& faults) {
    controller.WriteFaults(faults);
    return {};
}

// The cases pair a cause with a class: a signal and a silent or busy controller are retry-later, a
// password problem is fix-settings, a missing directory fix-host and a refusal controller-refused.
// The last function turns the case name into the test's name, which GoogleTest limits to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, ClosingLineTest,
    ::testing::Values(
        ClosingCase{"HealthyRun",
                    "-install",
                    NoSettings,
                    {},
                    "run finished: success",
                    {},
                    nullptr,
                    LOG_INFO,
                    0,
                    true,
                    {"probe: ", "upload finished: "},
                    {}},
        ClosingCase{"SigtermMidUpload",
                    "-install",
                    [](DiagnosticsTest& test, SimulatedController& controller, const std::string&) {
                        ControllerFaults faults;
                        // At 150 ms a chunk, five chunks take 0.75 s, so several seconds of upload
                        // remain when the script, which looks every 20 ms, sends the signal.
                        faults.delay_ms = 150;  // about 45 chunks: 7 s of upload
                        test.SigtermDuringTheUpload(controller);
                        return WithFaults(controller, faults);
                    },
                    {},
                    "run failed at signal: SIGTERM received during the upload at offset ",
                    {"; no bundle left; "},
                    "retry-later",
                    LOG_ERR,
                    0,
                    false,
                    {},
                    {"did not complete"}},
        ClosingCase{"IniWriteFailsAfterTheUpload",
                    "-install",
                    [](DiagnosticsTest&, SimulatedController&, const std::string& scratch) {
                        EXPECT_EQ(rmdir((scratch + "/agent/ini").c_str()), 0);
                        return Settings{};
                    },
                    {},
                    "certificate provisioned; TLSCapable not set: ",
                    {"/agent/ini/krvekdy32.ini: status ", "ENOENT"},
                    "fix-host",
                    LOG_WARNING,
                    0,
                    false,
                    {"upload finished: "},
                    {"run finished"}},
        // 181 busy answers outlast the library's 180 re-sends of the first chunk.
        ClosingCase{"BusyBeyondTheRetries",
                    "-delete",
                    [](DiagnosticsTest&, SimulatedController& controller, const std::string&) {
                        ControllerFaults faults;
                        // One first send and 180 re-sends use up all 181 answers. At 180 the last
                        // re-send would get past the busy answers and the run would go on.
                        faults.busy_count = 181;
                        return WithFaults(controller, faults);
                    },
                    {},
                    "run failed at upload: controller busy at offset 0 (chunk 1 of ",
                    {"completion code 0xC0 (Node busy) after the IPMI library's retries"},
                    "retry-later",
                    LOG_ERR,
                    2,  // the library's line and the closing line
                    false,
                    {},
                    {"refused"}},
        ClosingCase{
            "WrongLanPassword",
            "-install",
            [](DiagnosticsTest& test, SimulatedController&, const std::string& scratch) {
                test.UseWrongPassword(scratch);
                // The path must be the one UseWrongPassword writes. A controller that refuses the
                // password has answered, hence no line may say "has not answered".
                return Settings{{"KRVEKKCS_LAN_PASSWORD_FILE", scratch + "/wrong.password"}};
            },
            {},
            "run failed at upload: the IPMI library did not complete the command at "
            "offset 0",
            {},
            "fix-settings",
            LOG_ERR,
            0,
            false,
            {},
            {"has not answered"}},
        ClosingCase{"MissingLanPasswordFile",
                    "-install",
                    [](DiagnosticsTest&, SimulatedController&, const std::string& scratch) {
                        return Settings{{"KRVEKKCS_LAN_PASSWORD_FILE", scratch + "/no.password"}};
                    },
                    {},
                    "run failed at upload: the IPMI library did not complete the command at "
                    "offset 0",
                    {},
                    "fix-settings",
                    LOG_ERR,
                    0,
                    false,
                    {},
                    {"has not answered"}},
        // Nothing answers: the probe's session gets no answer, and the
        // library fails the upload at once for the same reason.
        ClosingCase{"StoppedController",
                    "-install",
                    [](DiagnosticsTest&, SimulatedController& controller, const std::string&) {
                        controller.Stop();
                        // Shortens the wait for a session that cannot come. Probe and upload both
                        // have to report the missing answer.
                        return Settings{{"KRVEKKCS_LAN_SESSION_TIMEOUT_MS", "500"}};
                    },
                    {},
                    "run failed at upload: no answer from the controller in time at offset 0 "
                    "(chunk 1 of ",
                    {},
                    "retry-later",
                    LOG_ERR,
                    0,
                    false,
                    {"probe: no answer from the controller in time at offset 0"},
                    {"did not complete"}},
        ClosingCase{"RefusalWithInvalidDataField",
                    "-install",
                    [](DiagnosticsTest&, SimulatedController& controller, const std::string&) {
                        ControllerFaults faults;
                        faults.upload_refuse_offset = 500;
                        faults.upload_refuse_code = 0xCC;
                        return WithFaults(controller, faults);
                    },
                    {},
                    "run failed at upload: refused at offset 500 (chunk 21 of ",
                    {"completion code 0xCC (Invalid data field in request)"},
                    "controller-refused",
                    LOG_ERR,
                    0,
                    false,
                    {},
                    {}},
        ClosingCase{"WaitForTheLock",
                    "-install",
                    [](DiagnosticsTest& test, SimulatedController&, const std::string&) {
                        // Half a second is far below the 120 s the tool would wait, so the run
                        // still succeeds. The waiting line must show this process's PID, as
                        // LockHolder wrote it.
                        test.HoldLockFor(std::chrono::milliseconds(500));
                        return Settings{};
                    },
                    {},
                    "run finished: success",
                    {},
                    nullptr,
                    LOG_INFO,
                    0,
                    false,
                    {"waiting up to 120 s for the run lock ",
                     ", held by PID " + std::to_string(getpid()), " taken after "},
                    {}}),
    [](const ::testing::TestParamInfo<ClosingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek::test
