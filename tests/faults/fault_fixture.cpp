/*
 * Runs the tool as a child process against the simulated controller and reads back what a run
 * leaves on disk. Foreground and background runs get the same base environment and work in the
 * scratch directory. A foreground run is over when the call returns, while a background run can be
 * signalled and waited for in mid-course. Background runs append their standard error to one
 * shared file, which is polled to learn how far a run has come. The remaining helpers read the run
 * record, the certificate inside a bundle and the names of stray files.
 */
#include "faults/fault_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "platform/file_owner.h"
#include "support/certificate_helpers.h"
#include "testkit/child_process.h"

namespace vek::test {
namespace {

constexpr const char* kBundlePassword = "qupa";
// Short enough that a dead controller ends a run within seconds.
constexpr const char* kSessionTimeoutMs = "1000";

}  // namespace

BackgroundRun::BackgroundRun(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& environment,
                             const std::string& working_directory,
                             const std::string& standard_error_path) {
    // The strings and pointer arrays are built before the fork, so the child only makes system
    // calls until execve, even if another thread held the heap's lock at the fork.
    std::vector<std::string> entries = ChildEnvironment(environment);
    std::vector<char*> env_pointers = NullTerminated(entries);
    std::vector<std::string> arguments = argv;
    std::vector<char*> arg_pointers = NullTerminated(arguments);

    pid_ = fork();
    if (pid_ == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        // Opened before chdir, so a relative path means the parent's directory. O_APPEND keeps the
        // lines of earlier runs, and the copy made by dup2 stays open across execve although this
        // descriptor closes.
        const int error_fd =
            open(standard_error_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(error_fd >= 0 ? error_fd : null_fd, STDERR_FILENO);
        // _exit skips the exit handlers and the stdio buffers inherited from the test process.
        // Wait reports 126 or 127 like an exit status of the tool.
        if (chdir(working_directory.c_str()) != 0) _exit(126);
        execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        _exit(127);
    }
}

// A run that was not waited for is killed and reaped here, so it neither outlives the test nor
// stays a zombie.
BackgroundRun::~BackgroundRun() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void BackgroundRun::Signal(int signal_number) const {
    // After Wait the pid is -1, and kill with -1 would signal every process this user may reach.
    if (pid_ > 0) kill(pid_, signal_number);
}

// Returns the exit status (0 to 255), -1 when a signal ended the run, or -2 when the limit passed
// and the run was killed here.
int BackgroundRun::Wait(int limit_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the number may be given to another process, so it is forgotten.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void FaultTest::SetUp() {
    MakeDirectories(scratch_ / "etc");
    MakeDirectories(scratch_ / "agent/ini");
}

std::map<std::string, std::string> FaultTest::Environment(
    const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> environment = controller_.LibraryEnvironment();
    environment["LD_LIBRARY_PATH"] = StandinLibraryPath();
    environment["KRSUPT_AGENT_DIR"] = scratch_ / "agent";
    environment["KRVEKKCS_LAN_SESSION_TIMEOUT_MS"] = kSessionTimeoutMs;
    // Assigned last, so a test's value replaces a default of the same name, such as the session
    // timeout.
    for (const auto& [name, value] : extra) environment[name] = value;
    return environment;
}

ProcessResult FaultTest::Run(const std::string& mode,
                             const std::map<std::string, std::string>& extra,
                             const std::string& tool) const {
    return RunCommand({tool, mode}, extra);
}

ProcessResult FaultTest::RunCommand(std::vector<std::string> argv,
                                    const std::map<std::string, std::string>& extra) const {
    ProcessOptions options;
    options.working_directory = scratch_.path();
    options.environment = Environment(extra);
    options.timeout_seconds = 90;
    return RunProcess(argv, options);
}

std::unique_ptr<BackgroundRun> FaultTest::Start(const std::string& mode,
                                                const std::map<std::string, std::string>& extra,
                                                const std::string& tool) const {
    std::map<std::string, std::string> environment = Environment(extra);
    // Set after the test's own values, which therefore cannot change it.
    environment["VEKCERTPROV_DEBUG"] = "1";
    return std::make_unique<BackgroundRun>(std::vector<std::string>{tool, mode}, environment,
                                           scratch_.path(), scratch_ / "background-runs.stderr");
}

std::string FaultTest::RunLines() const {
    const std::string path = scratch_ / "background-runs.stderr";
    return FileExists(path) ? ReadFile(path) : "";
}

// Searches the whole shared file, so a fragment already written by an earlier background run
// matches at once. The text is looked at before the clock, so even a zero limit gets one look.
bool FaultTest::WaitForRunLine(const std::string& fragment, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (RunLines().find(fragment) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<vek::record::RunRecord> FaultTest::LastRecord() const {
    return vek::record::ReadRecord(scratch_ / vek::record::RecordPath()).record;
}

void FaultTest::Provision() {
    const ProcessResult result = Run("-install");
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
    // failure.
    ASSERT_EQ(result.exit_status, 0) << controller_.Log();
    ASSERT_EQ(controller_.StoredCertificate(), BundleCertificate(Bundle()));
}

// Empty when the file is missing, is not PKCS#12, does not open with the password, or lacks the
// key or the certificate.
std::optional<std::string> FaultTest::BundleCertificate(const std::string& path) {
    if (!FileExists(path)) return std::nullopt;
    const std::string bytes = ReadFile(path);
    // The BIO reads from the string's own memory without copying it, so bytes has to outlive
    // input.
    certificate::BioPtr input(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    certificate::Pkcs12Ptr bundle(d2i_PKCS12_bio(input.get(), nullptr));
    if (!bundle) return std::nullopt;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    if (PKCS12_parse(bundle.get(), kBundlePassword, &key, &certificate, nullptr) != 1)
        return std::nullopt;
    certificate::EvpPkeyPtr key_owner(key);
    certificate::X509Ptr certificate_owner(certificate);
    // PKCS12_parse can succeed with either one absent; the owners above already free whichever did
    // come.
    if (!key || !certificate) return std::nullopt;
    return ToPem(certificate);
}

namespace {

// Sorted names in `path` except ".", ".." and `expected`.
std::vector<std::string> OtherNames(const std::string& path,
                                    const std::vector<std::string>& expected) {
    std::vector<std::string> names;
    platform::DirectoryPtr directory(opendir(path.c_str()));
    // A directory that cannot be opened gives the same empty list as one with nothing unexpected
    // in it.
    if (!directory) return names;
    while (const dirent* entry = readdir(directory.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." ||
            std::find(expected.begin(), expected.end(), name) != expected.end())
            continue;
        names.push_back(name);
    }
    // readdir promises no order, and tests compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::vector<std::string> FaultTest::RunLeftovers() const {
    // The lock file may stay after a run and is not a leftover: with both names here plus a file
    // x, the result is just x.
    return OtherNames(BundleDirectory(), {"rceclient.p12", ".rceclient.p12.lock"});
}

std::vector<std::string> FaultTest::IniLeftovers() const {
    return OtherNames(scratch_ / "agent/ini", {"krvekdy32.ini"});
}

}  // namespace vek::test
