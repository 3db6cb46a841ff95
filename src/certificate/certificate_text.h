// The certificate's PEM text, as the controller receives it.
#pragma once

#include <stdint.h>

#include <openssl/x509.h>

#include "platform/export.h"

// 0 with *text a zero-terminated PEM text in a support-library block (the
// caller releases it with HXFreeMem) and *length its size without the zero;
// -1 on failure.
VEK_EXPORT int ConvertCertificateToBuffer(X509* certificate, uint8_t** text, uint32_t* length);
// Writes `length` bytes to the export path as one file: 0, or -1 on failure.
VEK_EXPORT int WriteCertificateToFile(const uint8_t* bytes, uint32_t length);
