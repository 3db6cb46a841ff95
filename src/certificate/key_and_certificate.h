// Fresh key material for each provisioning run: an RSA key pair and a
// self-signed X.509 client certificate, written into the bundle.
#pragma once

#include <stdint.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/export.h"

// 0 and a new key in *rsa_key; -1 with *rsa_key untouched.
VEK_EXPORT int PKI_RSACreateKey(uint16_t key_bits, RSA** rsa_key);
// The certificate signed by `private_key` (caller owns it), or null.
VEK_EXPORT X509* PKI_x509CreateCertificate(EVP_PKEY* private_key);
// Generates key and certificate and writes the bundle: 0 or -1.
VEK_EXPORT int InstallerBlock(void);
