// One provisioning run, stage by stage, in a fresh process: each stage is
// cold here, as in a real run, unlike under Google Benchmark. Prints one line
// of "stage=milliseconds" pairs and the process's peak resident size after
// each stage (VmHWM, KiB). With the IPMI command library's LAN settings in
// the environment it also sends the probe and the upload; without them it
// stops after the text conversion and the INI write. It confines itself
// first, as a run does, to the scratch directories.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "certificate/bundle_store.h"
#include "certificate/certificate_text.h"
#include "certificate/crypto_registration.h"
#include "certificate/key_and_certificate.h"
#include "certificate/material_settings.h"
#include "config/tls_capability_flag.h"
#include "platform/confinement.h"
#include "platform/host_support_library.h"
#include "transfer/transfer.h"

namespace {

using Clock = std::chrono::steady_clock;

long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

struct Stage {
    const char* name;
    double milliseconds;
    long peak_kib;
};

class Stopwatch {
  public:
    void Mark(const char* name) {
        const Clock::time_point now = Clock::now();
        stages_.push_back({name, std::chrono::duration<double, std::milli>(now - last_).count(),
                           PeakResidentKiB()});
        last_ = now;
    }
    void Print() const {
        for (const Stage& stage : stages_) std::printf("%s=%.3f ", stage.name, stage.milliseconds);
        for (const Stage& stage : stages_) std::printf("hwm_%s=%ld ", stage.name, stage.peak_kib);
        std::printf("\n");
    }

  private:
    Clock::time_point last_ = Clock::now();
    std::vector<Stage> stages_;
};

int Fail(const char* stage) {
    std::fprintf(stderr, "run_breakdown: %s failed\n", stage);
    return 1;
}

}  // namespace

int main() {
    // The bundle and the INI file stay below the build tree.
    const std::filesystem::path scratch = VEK_BENCH_SCRATCH;
    std::filesystem::create_directories(scratch / "etc");
    std::filesystem::create_directories(scratch / "tmp");
    std::filesystem::create_directories(scratch / "agent" / "ini");
    setenv("KRSUPT_AGENT_DIR", (scratch / "agent").c_str(), 1);

    const bool with_controller = std::getenv("KRVEKKCS_INTERFACE") != nullptr;
    static const uint8_t kProbe[] = {'t', 'e', 's', 't'};
    Stopwatch watch;
    watch.Mark("start");

    // As a run confines itself before its first command.
    vek::platform::WritePlaces places;
    places.AddDirectory(scratch / "etc");
    places.AddDirectory(scratch / "tmp");
    places.AddDirectory(scratch / "agent" / "ini");
    vek::platform::Confine(places);
    watch.Mark("confine");

    if (with_controller) {
        // The controller refuses "test" as a certificate (0xCC) but answers.
        const int32_t probe = HXKRVEKClientCertDispatch(kProbe, sizeof kProbe);
        if (probe == kUploadLibraryFailure) return Fail("probe");
        watch.Mark("probe");
    }

    vek::certificate::RegisterCryptoAlgorithms();
    watch.Mark("register");

    RSA* rsa = nullptr;
    if (PKI_RSACreateKey(2048, &rsa) != 0) return Fail("PKI_RSACreateKey");
    watch.Mark("rsa_key");

    EVP_PKEY* key = EVP_PKEY_new();
    if (key == nullptr || EVP_PKEY_assign(key, EVP_PKEY_RSA, rsa) != 1)
        return Fail("EVP_PKEY_assign");
    X509* certificate = PKI_x509CreateCertificate(key);
    if (certificate == nullptr) return Fail("PKI_x509CreateCertificate");
    watch.Mark("certificate");

    if (PKI_PKCS12Create(certificate, key, vek::certificate::BundlePassword(),
                         vek::certificate::BundlePath()) != 0) {
        return Fail("PKI_PKCS12Create");
    }
    watch.Mark("bundle_write");
    X509_free(certificate);
    EVP_PKEY_free(key);

    EVP_PKEY* read_key = nullptr;
    X509* read_certificate = nullptr;
    if (ExtractCertificateAndKey(&read_key, &read_certificate) != 0)
        return Fail("ExtractCertificateAndKey");
    watch.Mark("bundle_read");

    uint8_t* text = nullptr;
    uint32_t length = 0;
    if (ConvertCertificateToBuffer(read_certificate, &text, &length) != 0) {
        return Fail("ConvertCertificateToBuffer");
    }
    watch.Mark("text");

    if (with_controller) {
        if (HXKRVEKClientCertDispatch(text, length) != kUploadOk)
            return Fail("HXKRVEKClientCertDispatch");
        watch.Mark("upload");
    }

    if (UpdateConfigToPersistentStore("TRUE") != 0) return Fail("UpdateConfigToPersistentStore");
    watch.Mark("ini");

    HXFreeMem(text);
    X509_free(read_certificate);
    EVP_PKEY_free(read_key);
    watch.Print();
    return 0;
}
