#include "certificate/certificate_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/pem.h>

#include "certificate/material_settings.h"
#include "certificate/openssl_error.h"
#include "certificate/openssl_ptr.h"
#include "platform/file_replacement.h"
#include "platform/host_support_library.h"
#include "platform/system_log.h"

namespace vek::certificate {
namespace {

using vek::platform::ErrnoText;
using vek::platform::FileReplacement;
using vek::platform::LogEvent;
using vek::platform::ReplaceFile;
using vek::platform::ReplacementFailureText;

constexpr mode_t kExportMode = 0644;  // a certificate is public

}  // namespace
}  // namespace vek::certificate

using namespace vek::certificate;

VEK_EXPORT int ConvertCertificateToBuffer(X509* certificate, uint8_t** text, uint32_t* length) {
    if (certificate == nullptr || text == nullptr || length == nullptr) return -1;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        LogEvent(LOG_ERR, "certificate text not made: PEM encoding failed: %s",
                 OpenSslErrorText().c_str());
        return -1;
    }
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio.get(), &memory);  // a memory BIO always has its buffer
    *length = static_cast<uint32_t>(memory->length);
    *text = static_cast<uint8_t*>(HXAllocMem(*length + 1));
    if (*text == nullptr) {
        LogEvent(LOG_ERR, "certificate text not made: no memory for %u bytes", *length + 1);
        return -1;
    }
    std::memset(*text, 0, *length + 1);
    BIO_read(bio.get(), *text, static_cast<int>(*length));  // reads the whole buffer written above
    (*text)[*length] = 0;
    return 0;
}

VEK_EXPORT int WriteCertificateToFile(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr && length > 0) return -1;
    // The export directory is world-writable and the tool runs as root: write
    // a new file and rename it onto the fixed name, so a link planted at that
    // name cannot redirect the write into another file.
    const FileReplacement replaced = ReplaceFile(ExportPath(), kExportMode, [&](std::FILE* file) {
        return length == 0 || std::fwrite(bytes, length, 1, file) == 1;
    });
    const int error_number = errno;
    if (replaced == FileReplacement::kReplaced) {
        LogEvent(LOG_INFO, "certificate exported: %s", ExportPath());
        return 0;
    }
    LogEvent(LOG_ERR, "certificate not exported: %s",
             ReplacementFailureText(replaced, ExportPath(), error_number).c_str());
    return -1;
}
