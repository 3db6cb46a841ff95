/*
 * Decides whether an uploaded text is a run of PEM certificates, and replaces a file's content in
 * one step. The check cuts the text into BEGIN to END blocks and has OpenSSL decode each; the
 * store writes a temporary file, syncs it and renames it onto the path. The two share no state,
 * and storing does not check, so the caller decides whether an unchecked text may be kept.
 */
#include "certificate_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vek/descriptor.h"
#include "vek/openssl_owner.h"

namespace vek::sim {
namespace {

using vek::Descriptor;
using vek::OpenSslDeleter;

constexpr std::string_view kBeginLine = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndLine = "-----END CERTIFICATE-----";

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// PEM is printable ASCII in lines; a NUL or other control byte could hide
// text from OpenSSL's line reader, so such texts are refused outright.
bool IsPlainText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return IsBlank(c) || (byte >= 0x20 && byte <= 0x7E);
    });
}

bool DecodesAsCertificate(std::string_view block) {
    // The BIO reads the block's bytes in place, so the block must outlive it.
    BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) return false;
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return certificate != nullptr;
}

}  // namespace

bool IsPemCertificateText(std::string_view text) {
    if (!IsPlainText(text)) return false;
    std::size_t position = 0;
    unsigned certificates = 0;
    for (;;) {
        while (position < text.size() && IsBlank(text[position])) ++position;
        // Reached after trailing white space; an empty or blank text arrives here with a count of
        // zero and is refused.
        if (position == text.size()) return certificates > 0;
        if (text.compare(position, kBeginLine.size(), kBeginLine) != 0) return false;
        std::size_t end = text.find(kEndLine, position + kBeginLine.size());
        if (end == std::string_view::npos) return false;
        end += kEndLine.size();
        // OpenSSL wants the END line terminated; the text's last line may not be.
        std::string block(text.substr(position, end - position));
        block += '\n';
        if (!DecodesAsCertificate(block)) return false;
        ++certificates;
        position = end;
    }
}

bool StoreAtomically(const std::string& path, std::string_view text, std::string& error) {
    std::string temp = path + ".XXXXXX";
    // mkstemp replaces the X's inside temp, so the rename and unlink below use the name really
    // created. It makes the file with mode 0600, which the fchmod widens so that other users can
    // read it.
    Descriptor fd(::mkstemp(temp.data()));
    if (!fd.valid()) {
        error = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    // The first failure decides the message; later steps are skipped.
    int failure = ::fchmod(fd.get(), 0644) == 0 ? 0 : errno;
    std::size_t written = 0;
    while (failure == 0 && written < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so EIO keeps the failure from reading as
            // success.
            failure = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that after a crash the path does not name a file whose data
    // never reached the disk.
    if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
    if (!fd.Close() && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        error = "cannot store " + path + ": " + std::strerror(failure);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace vek::sim
