/*
 * Runs ipmi_sim as a child process for a test and works with its certificate module through files,
 * the log and ipmitool. The constructor lays out the files and calls Start, which retries
 * StartOnce until one simulator alone holds a locked loopback port. Faults and the served
 * certificate are changed by replacing files named in the configuration, while the stored
 * certificate and the log are read back from disk. Uploads and downloads go out as ipmitool raw
 * commands, whose printed output is parsed into a RawCommandResult. Stop ends the process first
 * and then frees the port lock.
 */
#include "simulator/testing/simulated_controller.h"

#include "testkit/certificate_command_data.h"

#include "testkit/child_process.h"
#include "testkit/process_runner.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VEK_IPMI_SIM_PATH
#define VEK_IPMI_SIM_PATH "ipmi_sim"
#endif
#ifndef VEK_IPMITOOL_PATH
#define VEK_IPMITOOL_PATH "ipmitool"
#endif
#ifndef VEK_SIM_MODULE_PATH
#error "VEK_SIM_MODULE_PATH must name the certificate command module"
#endif
#if !defined(VEK_SIM_CONFIG_TEMPLATE) || !defined(VEK_SIM_EMULATOR_COMMANDS)
#error "VEK_SIM_CONFIG_TEMPLATE and VEK_SIM_EMULATOR_COMMANDS must name the shared simulator files"
#endif

namespace vek::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each attempt picks a port afresh, so losing one to another process before the simulator binds it
// costs one attempt and not the whole start.
constexpr unsigned kStartAttempts = 5;
constexpr auto kBindWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr int kIpmitoolTimeoutSeconds = 60;
// These match the module's kMaxUploadChunk and kMaxDownloadChunk. The module refuses larger sizes,
// and DownloadWithIpmitool takes a chunk below kDownloadChunk as the end.
constexpr std::size_t kUploadChunk = 25;
constexpr std::uint16_t kDownloadChunk = 27;

// Gives the form used for ipmitool arguments and fault file codes: 27 becomes 0x1b. The mask keeps
// the value to one byte, so the text is four characters long.
std::string Hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xFFu);
    return text;
}

// Writes `content` to a temporary file beside `path`, then renames it over
// `path`, so that the module never reads a half-written file.
void WriteFileAtomically(const fs::path& path, std::string_view content, mode_t mode) {
    // The temporary file lies in the same directory so that rename stays within one file system.
    // mkstemp replaces the X's in place, so `temp` then holds the real name.
    std::string temp = path.string() + ".XXXXXX";
    vek::Descriptor fd(::mkstemp(temp.data()));
    if (!fd.valid()) throw std::runtime_error("mkstemp " + temp + ": " + std::strerror(errno));
    // Set before any content is written, and unlike a mode given to open it is not cut by the
    // umask.
    bool ok = ::fchmod(fd.get(), mode) == 0;
    std::size_t written = 0;
    while (ok && written < content.size()) {
        // write may take fewer bytes than asked, so the loop goes on from the count reached.
        ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Close stands first so that it runs even after a failed write; its own failure also stops the
    // rename.
    ok = fd.Close() && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        // unlink can change errno, so the cause is kept before the cleanup.
        int saved = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("writing " + path.string() + ": " + std::strerror(saved));
    }
}

// Returns nothing when the file cannot be opened, but an empty string for an empty file;
// StoredCertificate passes that difference on to its caller.
std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The alphabet has no blank, quote or '@', so the password fits into the configuration as it is
// and cannot be taken for a placeholder. It also leaves out I, O, l, 0 and 1.
std::string RandomPassword() {
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device device;
    // sizeof counts the closing null byte: 57 characters give 58, so the highest index drawn is
    // 56.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string password;
    for (int i = 0; i < 16; ++i) password += kAlphabet[pick(device)];
    return password;
}

// The port rule of simulator/free_port.py: a port the kernel hands out for
// port 0, here also locked against the other tests of this build for as long
// as the lock file stays open; StartOnce then waits until the new ipmi_sim
// alone holds it (ipmi_sim binds with SO_REUSEADDR, so two simulators on one
// port would both start and share its traffic).
std::uint16_t ReserveFreePort(vek::Descriptor& lock) {
    fs::path lock_dir = fs::path(VEK_TEST_SCRATCH_ROOT) / "udp-port-locks";
    fs::create_directories(lock_dir);
    for (int attempt = 0; attempt < 50; ++attempt) {
        vek::Descriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!sock.valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        bool bound =
            ::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
        // The probe socket has to be gone before ipmi_sim starts, because StartOnce accepts the
        // port only when a single socket is bound to it.
        sock.reset();
        if (!bound) continue;
        std::uint16_t port = ntohs(address.sin_port);
        fs::path lock_path = lock_dir / ("udp-" + std::to_string(port) + ".lock");
        // O_CLOEXEC keeps this descriptor out of started programs, where an inherited copy would
        // hold the lock after this process closed its own.
        vek::Descriptor fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // LOCK_NB makes a port locked by another test fail at once, and the loop then asks the
        // kernel for another.
        if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        lock = std::move(fd);
        return port;
    }
    throw std::runtime_error("no free loopback UDP port found");
}

// Socket inodes bound to 127.0.0.1:port, from /proc/net/udp.
std::vector<unsigned long> LoopbackSocketInodes(std::uint16_t port) {
    std::vector<unsigned long> inodes;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // header
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth field; of the nine before it, only the local address is used.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (local == wanted) inodes.push_back(inode);
    }
    return inodes;
}

// Each open descriptor is a link below /proc/PID/fd, and that of a socket reads like
// socket:[48213]. If the directory cannot be opened, for example because the process is gone, the
// loop has no entries and the answer is false.
bool ProcessOwnsSocket(pid_t pid, unsigned long inode) {
    std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code link_error;
        if (fs::read_symlink(entry.path(), link_error).string() == wanted) return true;
    }
    return false;
}

// ipmitool prints a refused command as "... rsp=0xcc): <text>" and the data of
// an accepted one as hexadecimal bytes.
RawCommandResult ParseIpmitoolRaw(const ProcessResult& run) {
    RawCommandResult result;
    result.output = run.standard_output + run.standard_error;
    // Looked for before the exit status, since a refused command is still an exchange. In
    // "rsp=0xcc" the two digits start 6 characters after the marker's first.
    auto marker = run.standard_error.find("rsp=0x");
    if (marker != std::string::npos) {
        result.exchanged = true;
        result.completion_code = static_cast<std::uint8_t>(
            std::stoul(run.standard_error.substr(marker + 6, 2), nullptr, 16));
        return result;
    }
    // A failed run that printed no completion code counts as no answer, so `exchanged` stays
    // false.
    if (run.exit_status != 0) return result;
    std::istringstream lines(run.standard_output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream tokens(line);
        std::string token;
        std::vector<std::uint8_t> bytes;
        // Bytes are gathered per line and kept only if every word is two hexadecimal digits, so a
        // message line adds nothing, not even words that looked like bytes.
        bool all_hex = true;
        while (tokens >> token) {
            if (token.size() != 2 || !std::isxdigit(static_cast<unsigned char>(token[0])) ||
                !std::isxdigit(static_cast<unsigned char>(token[1]))) {
                all_hex = false;
                break;
            }
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
        }
        if (all_hex) result.data.insert(result.data.end(), bytes.begin(), bytes.end());
    }
    result.exchanged = true;
    result.completion_code = 0;
    return result;
}

// Whether the text still holds a placeholder: '@', one or more of A-Z and
// '_', '@'. (The parsers here are written by hand: <regex> costs this file
// about ten seconds per expression to compile under the sanitizers.)
bool HasPlaceholder(const std::string& text) {
    // Each '@' is tried as an opening one, including one that just failed to close a name: in
    // "@@LAN@" the first has no name after it, but the second does.
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() &&
               (std::isupper(static_cast<unsigned char>(text[end])) || text[end] == '_'))
            ++end;
        if (end > at + 1 && end < text.size() && text[end] == '@') return true;
    }
    return false;
}

// Reads the digits at `at` (at least one), moving `at` past them.
std::optional<unsigned long> ReadDigits(const std::string& text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    // Nine digits fit even a 32-bit unsigned long, so stoul cannot overflow. On a refusal `at` may
    // already have moved, so the caller has to give up the line.
    if (at == start || at - start > 9) return std::nullopt;
    return std::stoul(text.substr(start, at - start));
}

// Moves `at` only on a match, so calls can be chained and the first mismatch ends the parse. `at`
// must not lie past the end of the text, or compare throws.
bool ReadLiteral(const std::string& text, std::size_t& at, const char* literal) {
    const std::size_t length = std::strlen(literal);
    if (text.compare(at, length, literal) != 0) return false;
    at += length;
    return true;
}

// The module's log line of one upload chunk:
// "certificate module: upload chunk at offset 50, 25 of 1234 bytes: 0x00"
// and " (a repeat ..." after it when the chunk was sent again.
std::optional<UploadChunkSeen> ParseUploadChunkLine(const std::string& line) {
    std::size_t at = 0;
    if (!ReadLiteral(line, at, "certificate module: upload chunk at offset ")) return std::nullopt;
    const std::optional<unsigned long> offset = ReadDigits(line, at);
    // The chunk's length and the total only have to be numbers; their values are dropped.
    if (!offset || !ReadLiteral(line, at, ", ") || !ReadDigits(line, at) ||
        !ReadLiteral(line, at, " of ") || !ReadDigits(line, at) ||
        !ReadLiteral(line, at, " bytes: 0x"))
        return std::nullopt;
    if (line.size() < at + 2) return std::nullopt;
    // A code with lowercase letters is not accepted, and the line then counts as no chunk at all.
    for (const char digit : line.substr(at, 2))
        if (!std::isdigit(static_cast<unsigned char>(digit)) && (digit < 'A' || digit > 'F'))
            return std::nullopt;
    UploadChunkSeen chunk;
    chunk.offset = static_cast<std::uint16_t>(*offset);
    chunk.completion_code = static_cast<std::uint8_t>(std::stoul(line.substr(at, 2), nullptr, 16));
    at += 2;
    chunk.repeat = ReadLiteral(line, at, " (a repeat");
    return chunk;
}

// The shared configuration template with every @NAME@ replaced by its value.
std::string FillTemplate(const fs::path& template_path,
                         const std::map<std::string, std::string>& values) {
    std::optional<std::string> text = ReadFile(template_path);
    if (!text) throw std::runtime_error("cannot read " + template_path.string());
    for (const auto& [name, value] : values) {
        const std::string placeholder = "@" + name + "@";
        // The search goes on behind the inserted value, so a value that contains its own
        // placeholder cannot keep the loop running.
        for (std::size_t at = text->find(placeholder); at != std::string::npos;
             at = text->find(placeholder, at + value.size()))
            text->replace(at, placeholder.size(), value);
    }
    // Checked on the finished text, so it catches a template name that the caller gave no value
    // for as well as a placeholder that a value brought in and that still stands.
    if (HasPlaceholder(*text))
        throw std::runtime_error(template_path.string() + ": a placeholder has no value");
    return *text;
}

// Checking the directory covers the three paths in the module options, since the file names added
// to it hold none of these characters. A blank would make ParseModuleOptions end the path early.
void RequireSafeForConfiguration(const fs::path& path) {
    // The paths travel inside a quoted, blank-separated options string.
    const std::string text = path.string();
    if (text.find_first_of(" \t\n\"'\\") != std::string::npos)
        throw std::runtime_error("simulator path must not contain blanks, quotes or backslashes: " +
                                 text);
}

}  // namespace

// The directory is closed to other users before the password is written, and its path is checked
// before Start puts it into the configuration. If Start throws, the destructor does not run; a
// StartOnce that returned false has already ended its simulator.
SimulatedController::SimulatedController(const std::filesystem::path& directory)
    : directory_(fs::absolute(directory) / "controller") {
    fs::create_directories(directory_);
    ::chmod(directory_.c_str(), 0700);
    lan_config_path_ = directory_ / "lan.conf";
    emu_command_path_ = VEK_SIM_EMULATOR_COMMANDS;
    password_file_ = directory_ / "admin.password";
    stored_certificate_path_ = directory_ / "stored_client_certificate.pem";
    server_certificate_path_ = directory_ / "server_certificate.pem";
    fault_file_path_ = directory_ / "faults.conf";
    log_path_ = directory_ / "ipmi_sim.log";
    RequireSafeForConfiguration(directory_);
    password_ = RandomPassword();
    WriteFileAtomically(password_file_, password_, 0600);
    Start();
}

// Collects the reason of each attempt so that the exception shows them together. An exception out
// of StartOnce, such as an unreadable template, is not retried.
void SimulatedController::Start() {
    std::string failures;
    for (unsigned attempt = 0; attempt < kStartAttempts; ++attempt) {
        std::string failure;
        if (StartOnce(failure)) return;
        failures += failure + "\n";
    }
    throw std::runtime_error("simulated controller did not start:\n" + failures);
}

// The simulator is stopped first so that it cannot store a certificate again after the removal.
// The password, the fault file and the served certificate stay, so faults set earlier still apply
// after the restart.
void SimulatedController::RestartWithEmptyStore() {
    Stop();
    fs::remove(stored_certificate_path_);
    Start();
}

SimulatedController::~SimulatedController() {
    Stop();
}

// The process is ended before the lock is freed, so that no other test is given the port while
// this simulator still uses it. With pid_ at -1, a second call signals nothing.
void SimulatedController::Stop() {
    if (pid_ > 0) {
        TerminateAndReap(pid_, kStopWait);
        pid_ = -1;
    }
    ReleasePortLock();
}

void SimulatedController::ReleasePortLock() {
    port_lock_.reset();
}

void SimulatedController::WriteConfiguration() const {
    // The keys are the ones ParseModuleOptions knows. The served certificate need not exist yet:
    // until it does, a download is answered with kCompletionDataNotPresent.
    const std::string module_options = "store=" + stored_certificate_path_.string() +
                                       " server_cert=" + server_certificate_path_.string() +
                                       " faults=" + fault_file_path_.string();
    const std::string lan =
        FillTemplate(VEK_SIM_CONFIG_TEMPLATE, {{"LAN_PORT", std::to_string(port_)},
                                               {"SYSTEM_INTERFACE", ""},
                                               {"ADMIN_USER", admin_user_},
                                               {"ADMIN_PASSWORD", password_},
                                               {"MODULE", VEK_SIM_MODULE_PATH},
                                               {"MODULE_OPTIONS", module_options}});
    // Holds the password, so it is as private as the password file.
    WriteFileAtomically(lan_config_path_, lan, 0600);
}

// Makes one attempt. When it returns false, pid_ is -1, the port lock is free and `failure` holds
// the reason. The port has to be reserved before WriteConfiguration, which writes port_ into the
// file.
bool SimulatedController::StartOnce(std::string& failure) {
    port_ = ReserveFreePort(port_lock_);
    WriteConfiguration();
    // The counter gives each attempt its own state directory, and removing it first drops what an
    // earlier run in the same test directory left.
    fs::path state_dir = directory_ / ("state-" + std::to_string(++start_count_));
    fs::remove_all(state_dir);
    fs::create_directories(state_dir);

    std::vector<std::string> arguments = {VEK_IPMI_SIM_PATH,
                                          "-n",
                                          "-c",
                                          lan_config_path_.string(),
                                          "-f",
                                          emu_command_path_.string(),
                                          "-s",
                                          state_dir.string(),
                                          "-p"};
    pid_ = StartHelperProgram(std::move(arguments), log_path_);

    // Ready once the port is bound, by this simulator and by nothing else.
    auto deadline = Clock::now() + kBindWait;
    while (Clock::now() < deadline) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs. Once it returns the PID, the child
        // is reaped and the number may be used again, so pid_ is cleared here and nothing is
        // signalled.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ReleasePortLock();
            failure = "ipmi_sim exited (status " + std::to_string(status) + ") on port " +
                      std::to_string(port_) + ":\n" + Log();
            return false;
        }
        std::vector<unsigned long> inodes = LoopbackSocketInodes(port_);
        if (inodes.size() == 1 && ProcessOwnsSocket(pid_, inodes.front())) return true;
        // A second socket ends the wait early. No socket yet, or a single one of another process,
        // is polled until the deadline.
        if (inodes.size() > 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    failure = "port " + std::to_string(port_) + " not bound by ipmi_sim alone";
    Stop();
    return false;
}

// Each call replaces the whole fault set, so nothing carries over from an earlier one. Optional
// fields are written when set, which lets offset 0 be refused too; counts and flags are written
// when not zero.
void SimulatedController::WriteFaults(const ControllerFaults& faults) const {
    std::ostringstream text;
    // A fresh serial makes every write a change, so the busy count restarts.
    text << "# fault set " << ++fault_serial_ << "\n";
    if (faults.unsupported_code) text << "unsupported=" << Hex(*faults.unsupported_code) << "\n";
    if (faults.upload_refuse_offset) {
        text << "upload_refuse_offset=" << *faults.upload_refuse_offset << "\n"
             << "upload_refuse_code=" << Hex(faults.upload_refuse_code) << "\n";
    }
    if (faults.download_refuse_offset) {
        text << "download_refuse_offset=" << *faults.download_refuse_offset << "\n"
             << "download_refuse_code=" << Hex(faults.download_refuse_code) << "\n";
    }
    if (faults.busy_count) text << "busy=" << faults.busy_count << "\n";
    if (faults.delay_ms) text << "delay_ms=" << faults.delay_ms << "\n";
    if (faults.delay_offsets) {
        text << "delay_offsets=" << faults.delay_offsets->first << "-"
             << faults.delay_offsets->second << "\n";
    }
    if (faults.answer_nothing) text << "answer_nothing=1\n";
    if (faults.store_anything) text << "store_anything=1\n";
    if (faults.lose_final_answer) text << "lose_final_answer=1\n";
    WriteFileAtomically(fault_file_path_, text.str(), 0644);
}

// A missing file is no error here, and other failures to remove it are dropped as well.
void SimulatedController::ClearFaults() const {
    std::error_code ignored;
    fs::remove(fault_file_path_, ignored);
}

// AnswerDownload opens the file by name for each request, so the new bytes count from the next
// chunk on. A download already under way would get parts of both certificates.
void SimulatedController::ServeServerCertificate(std::string_view bytes) const {
    WriteFileAtomically(server_certificate_path_, bytes, 0644);
}

std::optional<std::string> SimulatedController::StoredCertificate() const {
    return ReadFile(stored_certificate_path_);
}

// A log that cannot be opened reads as empty, so the wait functions just go on polling.
std::string SimulatedController::Log() const {
    return ReadFile(log_path_).value_or("");
}

// Parses the whole log anew on each call and skips the lines that are not about upload chunks.
// Refused chunks are listed too, with their codes.
std::vector<UploadChunkSeen> SimulatedController::UploadChunksSeen() const {
    std::vector<UploadChunkSeen> chunks;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
        if (const std::optional<UploadChunkSeen> chunk = ParseUploadChunkLine(line))
            chunks.push_back(*chunk);
    }
    return chunks;
}

// The log is searched before the deadline is tested, so text already there is found even with a
// limit of zero. Earlier output counts as well, so a fragment logged once satisfies each later
// wait for it.
bool SimulatedController::WaitForLogLine(const std::string& fragment,
                                         std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Log().find(fragment) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The count runs over the whole log, refused and repeated chunks included. To wait for two more
// after 5 were seen, a caller asks for 7.
bool SimulatedController::WaitForUploadChunks(std::size_t count,
                                              std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (UploadChunksSeen().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Hands over the path of the password file, so the password itself does not stand in the
// environment.
std::map<std::string, std::string> SimulatedController::LibraryEnvironment() const {
    return {
        {"KRVEKKCS_INTERFACE", "lan"},
        {"KRVEKKCS_LAN_HOST", "127.0.0.1:" + std::to_string(port_)},
        {"KRVEKKCS_LAN_USER", admin_user_},
        {"KRVEKKCS_LAN_PASSWORD_FILE", password_file_.string()},
        {"KRVEKKCS_LAN_CIPHER_SUITE", "3"},
    };
}

// With -f ipmitool reads the password from the file, which keeps it off a command line that other
// processes can list.
std::vector<std::string> SimulatedController::IpmitoolArguments() const {
    return {VEK_IPMITOOL_PATH,
            "-I",
            "lanplus",
            "-C",
            "3",
            "-H",
            "127.0.0.1",
            "-p",
            std::to_string(port_),
            "-U",
            admin_user_,
            "-f",
            password_file_.string()};
}

// Each call runs an ipmitool process of its own, so the progress of an upload has to live in the
// module between calls. A refusal is returned as a result with its code and does not throw.
RawCommandResult SimulatedController::SendCertificateCommand(
    const std::vector<std::uint8_t>& data) const {
    std::vector<std::string> arguments = IpmitoolArguments();
    arguments.insert(arguments.end(), {"raw", "0x30", "0xdb"});
    for (std::uint8_t byte : data) arguments.push_back(Hex(byte));
    ProcessOptions options;
    options.timeout_seconds = kIpmitoolTimeoutSeconds;
    return ParseIpmitoolRaw(RunProcess(arguments, options));
}

// A text of 60 bytes goes out as 25, 25 and 10 bytes at offsets 0, 25 and 50, each with the total
// 60. The answer to the last chunk carries the module's verdict on the whole text. An empty text
// sends nothing and returns a result with `exchanged` false.
RawCommandResult SimulatedController::UploadWithIpmitool(std::string_view text) const {
    RawCommandResult last;
    const auto total = static_cast<std::uint16_t>(text.size());
    for (std::size_t offset = 0; offset < text.size(); offset += kUploadChunk) {
        std::string_view chunk = text.substr(offset, kUploadChunk);
        last =
            SendCertificateCommand(UploadRequest(total, static_cast<std::uint16_t>(offset), chunk));
        if (!last.exchanged || last.completion_code != 0) break;
    }
    return last;
}

// The next offset is the number of bytes received so far, and a chunk below 27 bytes ends the
// loop. A certificate of 54 bytes therefore takes three requests, answered with 27, 27 and 0
// bytes.
std::optional<std::string> SimulatedController::DownloadWithIpmitool(
    RawCommandResult* failure) const {
    std::string received;
    for (;;) {
        RawCommandResult answer =
            SendCertificateCommand(DownloadRequest(static_cast<std::uint16_t>(received.size())));
        // Data after the completion code: two bytes not interpreted, the chunk
        // length, then the chunk.
        bool well_formed =
            answer.exchanged && answer.completion_code == 0 && answer.data.size() >= 4;
        // The length comes low byte first, so 1B 00 means 27.
        std::size_t chunk_length = well_formed ? (answer.data[2] | (answer.data[3] << 8)) : 0;
        // The announced length must equal the bytes that came. The 0xFFFF bound keeps the next
        // offset within 16 bits, so the cast in the request cannot wrap to an earlier place.
        if (!well_formed || answer.data.size() - 4 != chunk_length ||
            chunk_length > kDownloadChunk || received.size() + chunk_length > 0xFFFF) {
            if (failure) *failure = std::move(answer);
            return std::nullopt;
        }
        received.append(answer.data.begin() + 4, answer.data.end());
        if (chunk_length < kDownloadChunk) return received;
    }
}

std::vector<std::uint8_t> SimulatedController::UploadRequest(std::uint16_t total_length,
                                                             std::uint16_t offset,
                                                             std::string_view chunk) {
    return UploadChunkData(total_length, offset, chunk);
}

std::vector<std::uint8_t> SimulatedController::DownloadRequest(std::uint16_t offset,
                                                               std::uint16_t asked_length) {
    // Length and offset go low byte first: 27 bytes at offset 300 (0x012C) end the request with 1B
    // 00 2C 01.
    return {0x01,
            0x00,
            0x00,
            0x00,
            static_cast<std::uint8_t>(asked_length & 0xFF),
            static_cast<std::uint8_t>(asked_length >> 8),
            static_cast<std::uint8_t>(offset & 0xFF),
            static_cast<std::uint8_t>(offset >> 8)};
}

}  // namespace vek::test
