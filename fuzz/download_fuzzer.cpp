// Feeds HXKRVEKServerCertRetrieve controller answers made from the fuzz
// input and checks that it stays inside every buffer (AddressSanitizer: the
// blocks are exactly as large as asked, and every re-allocation moves them),
// that it always ends, and that its result, block and file agree with a
// small model of the download's rules.
//
// Input: one byte of options, one byte choosing a re-allocation to refuse,
// one byte sizing a block passed in; then one answer after the other. When
// the input runs out, the library reports an exchange that did not complete,
// or, with the "endless" option, the controller keeps sending full chunks,
// which only the 16-bit total can stop.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../testkit/certificate_command_data.h"
#include "fuzz_check.h"
#include "platform/host_support_library.h"
#include "transfer/certificate_command.h"
#include "transfer/ipmi_command_library.h"
#include "transfer/transfer.h"

namespace {

// Any 16-bit total is reached in at most 2427 chunks that ask for more, and
// one more answer ends the download.
constexpr size_t kMostRequests = 65535 / 27 + 1;
constexpr uint32_t kLengthNotWritten = 0xA5A5A5A5u;

enum Option : uint8_t {
    kEndless = 1 << 0 | 1 << 5,  // (both bits) full chunks once the input runs out
    kEndlessOf28 = 1 << 1,       // ... of 28 bytes rather than 27
    kCallersBlock = 1 << 2,      // pass a block in rather than null
    kScribbleHeader = 1 << 3,    // the library overwrites the fields the download rewrites
    kRefuseReAllocation = 1 << 4,
};

struct Answer {
    uint16_t status;
    uint8_t completion_code;
    uint16_t chunk_length;
    uint8_t bytes[33];  // data bytes 7 to 39
};

struct Session {
    FuzzedDataProvider* input = nullptr;
    uint8_t options = 0;
    std::vector<Answer> answers;
    uint32_t endless_counter = 0;
    uint32_t answered_bytes = 0;  // chunk lengths answered so far
    // The support library double.
    std::map<void*, uint32_t> live;
    size_t reallocations = 0;
    size_t refused_reallocation = SIZE_MAX;
};

Session* g_session = nullptr;
std::string g_path;

uint8_t* NewBlock(uint32_t size) {
    // Exactly `size` bytes, so that one byte past the end is an error; a
    // block of size 0 still needs an address of its own.
    auto* block = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    FUZZ_CHECK(block != nullptr);
    g_session->live[block] = size;
    return block;
}

Answer NextAnswer() {
    FuzzedDataProvider& in = *g_session->input;
    Answer answer{};
    if (in.remaining_bytes() == 0) {
        if ((g_session->options & kEndless) != kEndless) return answer;  // status 0
        answer.status = 1;
        answer.chunk_length = (g_session->options & kEndlessOf28) ? 28 : 27;
        for (uint8_t& byte : answer.bytes)
            byte = static_cast<uint8_t>(g_session->endless_counter++);
        return answer;
    }
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    answer.status = (kind & 0x07) == 0x07 ? 0 : static_cast<uint16_t>(1 + (kind >> 7));
    if ((kind & 0x07) == 0x06) answer.completion_code = in.ConsumeIntegral<uint8_t>();
    const uint8_t length_choice = in.ConsumeIntegral<uint8_t>();
    // Mostly lengths a controller sends, sometimes any 16-bit value.
    answer.chunk_length = (length_choice & 0x80) ? in.ConsumeIntegral<uint16_t>()
                                                 : static_cast<uint16_t>(length_choice % 29);
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof answer.bytes);
    std::memset(answer.bytes, 0xAB, sizeof answer.bytes);
    if (!bytes.empty()) std::memcpy(answer.bytes, bytes.data(), bytes.size());
    return answer;
}

// What the download must do with the answers it got.
struct Expected {
    int32_t result;
    std::vector<uint8_t> bytes;  // in the file, and in the block when it is kept
    size_t requests;
    size_t reallocations;
};

Expected Model() {
    Expected expected{0, {}, 0, 0};
    auto ends = [&expected](int32_t result) {
        expected.result = result;
        return expected;
    };
    for (const Answer& answer : g_session->answers) {
        ++expected.requests;
        const uint32_t n = answer.chunk_length;
        if (answer.status == 0) return ends(kDownloadLibraryFailure);
        if (answer.completion_code != 0) return ends(answer.completion_code);
        if (n > 28) return ends(kDownloadBadChunkLength);
        if (n == 0) return ends(expected.bytes.empty() ? kDownloadNoCertificate : kDownloadOk);
        if (expected.bytes.size() + n > 0xFFFF) return ends(kDownloadTooLong);
        if (expected.reallocations++ == g_session->refused_reallocation)
            return ends(kDownloadResourceFailure);
        expected.bytes.insert(expected.bytes.end(), answer.bytes, answer.bytes + n);
        if (n <= 26) return ends(kDownloadOk);
    }
    FUZZ_CHECK(!"the download ended without a final answer");
    return expected;
}

std::vector<uint8_t> FileBytes() {
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(g_path.c_str(), "rb");
    FUZZ_CHECK(file != nullptr);
    uint8_t chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return bytes;
}

}  // namespace

extern "C" uint16_t KRHIPMCommand(IpmiCommandRecord* request, IpmiCommandRecord* response) {
    Session& session = *g_session;
    FUZZ_CHECK(request == response);
    FUZZ_CHECK(session.answers.size() < kMostRequests);  // it always ends

    // The request the download must have written.
    IpmiCommandRecord& record = *request;
    // Every answer before this request asked for more, so together they are
    // the offset the download must ask for.
    const uint32_t received = session.answered_bytes;
    FUZZ_CHECK(record.control_word == vek::transfer::kDownloadControlWord);
    FUZZ_CHECK(record.request_type == vek::transfer::kIpmiRequestType);
    FUZZ_CHECK(record.responder_address == vek::transfer::kBmcResponderAddress);
    FUZZ_CHECK(record.request_data_length == 10 && record.response_data_length == 35);
    FUZZ_CHECK(record.data[0] == 0xC0 && record.data[1] == 0xDB);
    FUZZ_CHECK(received <= 0xFFFF);
    const std::vector<uint8_t> command_data =
        vek::test::DownloadRequestData(static_cast<uint16_t>(received));
    FUZZ_CHECK(std::memcmp(record.data + 2, command_data.data(), command_data.size()) == 0);

    const Answer answer = NextAnswer();
    session.answers.push_back(answer);
    session.answered_bytes += answer.chunk_length;
    if (session.options & kScribbleHeader) {
        record.request_type = 0xEEEEEEEE;
        record.responder_address = 0xEE;
        std::memset(record.reserved_address, 0xEE, sizeof record.reserved_address);
        record.request_data_length = 0xEEEEEEEE;
        record.response_data_length = 0xEEEEEEEE;
    }
    if (answer.status == 0) return 0;
    record.data[0] = 0xC4;
    record.data[1] = 0xDB;
    record.data[2] = answer.completion_code;
    record.data[3] = record.data[4] = 0;
    record.data[5] = static_cast<uint8_t>(answer.chunk_length & 0xFF);
    record.data[6] = static_cast<uint8_t>(answer.chunk_length >> 8);
    std::memcpy(&record.data[7], answer.bytes, sizeof answer.bytes);
    return answer.status;
}

extern "C" uint16_t KRHIPMCommandRetry(IpmiCommandRecord*, IpmiCommandRecord*, int32_t) {
    FUZZ_CHECK(!"the download uses KRHIPMCommand only");
    return 0;
}

extern "C" void* HXAllocMem(uint32_t size) {
    return NewBlock(size);
}

extern "C" void* HXReAllocMem(void* block, uint32_t size) {
    Session& session = *g_session;
    FUZZ_CHECK(block == nullptr || session.live.count(block) == 1);
    if (session.reallocations++ == session.refused_reallocation) return nullptr;
    uint8_t* moved = NewBlock(size);
    if (block != nullptr) {
        const uint32_t old_size = session.live[block];
        std::memcpy(moved, block, old_size < size ? old_size : size);
        session.live.erase(block);
        std::free(block);
    }
    return moved;
}

extern "C" void HXFreeMem(void* block) {
    FUZZ_CHECK(block != nullptr);  // released only when there is one
    FUZZ_CHECK(g_session->live.erase(block) == 1);
    std::free(block);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* directory = std::getenv("TMPDIR");
    std::string name =
        std::string(directory && *directory ? directory : "/tmp") + "/download-fuzz-XXXXXX";
    const int descriptor = mkstemp(name.data());
    FUZZ_CHECK(descriptor >= 0);
    close(descriptor);
    g_path = name;
    std::atexit([] { unlink(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Session session;
    session.input = &input;
    g_session = &session;
    session.options = input.ConsumeIntegral<uint8_t>();
    const uint8_t refused = input.ConsumeIntegral<uint8_t>();
    if (session.options & kRefuseReAllocation) session.refused_reallocation = refused;
    const uint8_t callers_size = input.ConsumeIntegral<uint8_t>();

    uint8_t* callers = nullptr;
    if (session.options & kCallersBlock) {
        callers = NewBlock(callers_size);
        std::memset(callers, 0x5C, callers_size);
    }
    uint8_t* block = callers;
    uint32_t length = kLengthNotWritten;
    const int32_t result = HXKRVEKServerCertRetrieve(&block, &length, g_path.c_str());

    const Expected expected = Model();
    FUZZ_CHECK(result == expected.result);
    FUZZ_CHECK(session.answers.size() == expected.requests);
    FUZZ_CHECK(session.reallocations == expected.reallocations);
    FUZZ_CHECK(FileBytes() == expected.bytes);
    const size_t received = expected.bytes.size();
    if (result == kDownloadOk)
        FUZZ_CHECK(length == received);
    else
        FUZZ_CHECK(length == kLengthNotWritten);
    if (result == kDownloadResourceFailure) {
        FUZZ_CHECK(block == nullptr);
    } else if (received == 0) {
        FUZZ_CHECK(block == callers);  // untouched
    } else {
        // Grown to exactly what arrived, holding it from its start.
        FUZZ_CHECK(block != nullptr && session.live.count(block) == 1);
        FUZZ_CHECK(session.live[block] == received);
        FUZZ_CHECK(std::memcmp(block, expected.bytes.data(), received) == 0);
    }
    if (block != nullptr) HXFreeMem(block);
    FUZZ_CHECK(session.live.empty());  // nothing lost, nothing released twice
    g_session = nullptr;
    return 0;
}
