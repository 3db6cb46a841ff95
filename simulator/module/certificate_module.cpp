// ipmi_sim module answering the OEM certificate command (network function
// 0x30, command 0xDB): client certificate upload and server certificate
// download, with faults injected from a file.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <errno.h>

extern "C" {
#include <OpenIPMI/mcserv.h>
}

#include "certificate_store.h"
#include "completion_codes.h"
#include "fault_plan.h"
#include "module_options.h"
#include "server_certificate.h"
#include "upload_assembly.h"

namespace vek::sim {
namespace {

constexpr unsigned char kNetworkFunction = 0x30;
constexpr unsigned char kCertificateCommand = 0xDB;
constexpr std::size_t kHeaderLength = 8;  // selector (2), total (2), length (2), offset (2)
constexpr unsigned char kUploadSelector[2] = {0x00, 0x01};
constexpr unsigned char kDownloadSelector[2] = {0x01, 0x00};

std::uint16_t Little16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

constexpr unsigned kAnswerNothingHoldMs = 10000;

class CertificateController {
  public:
    explicit CertificateController(ModuleOptions options)
        : options_(std::move(options)),
          faults_(options_.fault_path),
          upload_([this](const std::string& text) { return Finish(text); }) {}

    // Fills rdata with the completion code and the answer's data; returns the
    // number of bytes used.
    std::size_t Handle(const unsigned char* data, std::size_t length, unsigned char* rdata,
                       std::size_t capacity) {
        for (const std::string& problem : faults_.Refresh()) Log(problem);
        const FaultPlan& plan = faults_.plan();
        if (plan.delay_ms && IsDelayed(plan, data, length)) {
            // Said first, so that a test sees the stall begin.
            Log("holding the answer back " + std::to_string(plan.delay_ms) + " ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(plan.delay_ms));
        }
        if (plan.unsupported_code) return Code(rdata, *plan.unsupported_code);
        if (faults_.TakeBusyAnswer()) return Code(rdata, kCompletionNodeBusy);

        if (length < kHeaderLength) return Code(rdata, kCompletionRequestLengthInvalid);
        const std::uint16_t total_length = Little16(data + 2);
        const std::uint16_t chunk_length = Little16(data + 4);
        const std::uint16_t offset = Little16(data + 6);

        if (std::memcmp(data, kUploadSelector, 2) == 0) {
            if (chunk_length == 0 || chunk_length > kMaxUploadChunk)
                return Code(rdata, kCompletionParameterOutOfRange);
            if (length - kHeaderLength != chunk_length)
                return Code(rdata, kCompletionRequestLengthInvalid);
            if (plan.upload_refuse_offset && *plan.upload_refuse_offset == offset) {
                LogChunk(offset, chunk_length, total_length, plan.upload_refuse_code, false);
                return Code(rdata, plan.upload_refuse_code);
            }
            UploadAnswer answer = upload_.Accept(
                {total_length, offset,
                 std::string_view(reinterpret_cast<const char*>(data + kHeaderLength),
                                  chunk_length)});
            LogChunk(offset, chunk_length, total_length, answer.completion_code, answer.repeat);
            if (answer.completion_code != kCompletionSuccess)
                return Code(rdata, answer.completion_code);
            // No bytes at all: ipmi_sim sends a response without a completion code.
            if (plan.lose_final_answer && answer.received == answer.total_length) return 0;
            // Bytes held so far and the total, for clients that look; the tool does not.
            const unsigned char reply[] = {kCompletionSuccess,
                                           static_cast<unsigned char>(answer.received & 0xFF),
                                           static_cast<unsigned char>(answer.received >> 8),
                                           static_cast<unsigned char>(answer.total_length & 0xFF),
                                           static_cast<unsigned char>(answer.total_length >> 8)};
            return Reply(rdata, capacity, reply, sizeof reply);
        }

        if (std::memcmp(data, kDownloadSelector, 2) == 0) {
            if (length != kHeaderLength) return Code(rdata, kCompletionRequestLengthInvalid);
            if (plan.download_refuse_offset && *plan.download_refuse_offset == offset)
                return Code(rdata, plan.download_refuse_code);
            DownloadAnswer answer = AnswerDownload(options_.server_cert_path, offset, chunk_length);
            if (answer.completion_code != kCompletionSuccess)
                return Code(rdata, answer.completion_code);
            unsigned char reply[5 + kMaxDownloadChunk] = {
                kCompletionSuccess, static_cast<unsigned char>(answer.total_length & 0xFF),
                static_cast<unsigned char>(answer.total_length >> 8),
                static_cast<unsigned char>(answer.chunk.size() & 0xFF),
                static_cast<unsigned char>(answer.chunk.size() >> 8)};
            std::copy(answer.chunk.begin(), answer.chunk.end(), reply + 5);
            return Reply(rdata, capacity, reply, 5 + answer.chunk.size());
        }

        return Code(rdata, kCompletionInvalidDataField);
    }

    // True when the fault file asks for silence.
    bool AnswerNothing() {
        for (const std::string& problem : faults_.Refresh()) Log(problem);
        return faults_.plan().answer_nothing;
    }

    // Standard error, which whoever starts ipmi_sim captures.
    static void Log(const std::string& text) {
        std::fprintf(stderr, "certificate module: %s\n", text.c_str());
    }

  private:
    // Whether this request's answer is held back: every certificate command,
    // or with a range of offsets only the upload chunks within it.
    static bool IsDelayed(const FaultPlan& plan, const unsigned char* data, std::size_t length) {
        if (!plan.delay_offsets) return true;
        return length >= kHeaderLength && std::memcmp(data, kUploadSelector, 2) == 0 &&
               plan.delay_offsets->Holds(Little16(data + 6));
    }

    // One line per upload chunk that passed the length checks, so that a
    // test can follow an upload: how far it got, and which chunks came twice.
    static void LogChunk(std::uint16_t offset, std::uint16_t chunk_length,
                         std::uint16_t total_length, std::uint8_t completion_code, bool repeat) {
        char line[120];
        std::snprintf(line, sizeof line, "upload chunk at offset %u, %u of %u bytes: 0x%02X%s",
                      static_cast<unsigned>(offset), static_cast<unsigned>(chunk_length),
                      static_cast<unsigned>(total_length), static_cast<unsigned>(completion_code),
                      repeat ? " (a repeat of the last chunk: answered as before, no effect)" : "");
        Log(line);
    }

    static std::size_t Code(unsigned char* rdata, std::uint8_t completion_code) {
        rdata[0] = completion_code;
        return 1;
    }

    static std::size_t Reply(unsigned char* rdata, std::size_t capacity, const unsigned char* reply,
                             std::size_t length) {
        if (length > capacity) return Code(rdata, kCompletionUnspecified);
        std::memcpy(rdata, reply, length);
        return length;
    }

    std::uint8_t Finish(const std::string& text) {
        // A controller that keeps whatever it is sent also keeps the probe.
        const bool store_anything = faults_.plan().store_anything;
        if (!store_anything && !IsPemCertificateText(text)) {
            Log("refused an upload of " + std::to_string(text.size()) +
                " bytes that is not a PEM certificate");
            return kCompletionInvalidDataField;
        }
        std::string error;
        if (!StoreAtomically(options_.store_path, text, error)) {
            Log(error);
            return kCompletionUnspecified;
        }
        Log(std::string(store_anything ? "stored an upload" : "stored a client certificate") +
            " of " + std::to_string(text.size()) + " bytes in " + options_.store_path);
        return kCompletionSuccess;
    }

    ModuleOptions options_;
    FaultState faults_;
    UploadAssembly upload_;
};

// ipmi_sim runs for the whole process and serves one request at a time.
CertificateController* g_controller = nullptr;

void HandleCertificateCommand(lmc_data_t* /*mc*/, msg_t* msg, unsigned char* rdata,
                              unsigned int* rdata_len, void* cb_data) {
    auto* controller = static_cast<CertificateController*>(cb_data);
    if (*rdata_len < 1) return;
    if (controller->AnswerNothing()) {
        // ipmi_sim answers every request it hands to a module, so silence is
        // an answer held back far longer than any client waits (a hung
        // controller), and then one that no longer matches anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerNothingHoldMs));
        rdata[0] = kCompletionUnspecified;
        *rdata_len = 1;
        return;
    }
    try {
        *rdata_len =
            static_cast<unsigned int>(controller->Handle(msg->data, msg->len, rdata, *rdata_len));
    } catch (const std::exception&) {
        rdata[0] = kCompletionUnspecified;
        *rdata_len = 1;
    }
}

}  // namespace
}  // namespace vek::sim

extern "C" __attribute__((visibility("default"))) int ipmi_sim_module_init(sys_data_t* /*sys*/,
                                                                           const char* options) {
    using namespace vek::sim;
    if (g_controller) return EBUSY;
    std::string error;
    std::optional<ModuleOptions> parsed = ParseModuleOptions(options ? options : "", error);
    if (!parsed) {
        std::fprintf(stderr, "certificate module: %s\n", error.c_str());
        return EINVAL;
    }
    try {
        auto controller = std::make_unique<CertificateController>(std::move(*parsed));
        int status = ipmi_emu_register_cmd_handler(kNetworkFunction, kCertificateCommand,
                                                   HandleCertificateCommand, controller.get());
        if (status != 0) return status;
        g_controller = controller.release();  // lives as long as ipmi_sim
    } catch (const std::exception&) {
        return ENOMEM;
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) int ipmi_sim_module_print_version(
    sys_data_t* /*sys*/, char* /*options*/) {
    std::printf("vekcertprov certificate command module 1.0\n");
    return 0;
}
