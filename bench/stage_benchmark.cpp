// The stages of a provisioning run under Google Benchmark, warm (OpenSSL's
// algorithm fetches cached, files in the page cache): key generation, the
// certificate, the bundle's write and read-back, the PEM text and the INI
// flag. bench/run_breakdown.cpp measures the same stages cold.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "certificate/bundle_store.h"
#include "certificate/certificate_text.h"
#include "certificate/crypto_registration.h"
#include "certificate/key_and_certificate.h"
#include "certificate/material_settings.h"
#include "certificate/openssl_ptr.h"
#include "config/tls_capability_flag.h"
#include "platform/host_support_library.h"

namespace {

using vek::certificate::EvpPkeyPtr;
using vek::certificate::X509Ptr;

// Shared by the key benchmark and SharedMaterial, so the certificate and bundle stages work on a
// key of the same size as the one BM_RSACreateKey times.
constexpr uint16_t kKeyBits = 2048;

// One key and certificate for the stages that need them.
struct Material {
    EvpPkeyPtr key;
    X509Ptr certificate;
};

// The static local is built on the first call and handed out by reference afterwards, so the
// stages share one key and one certificate. Benchmarks call this before their loop, which keeps
// the slow key generation out of the measured time. There is no benchmark state here to report to,
// so a failed step aborts the process.
const Material& SharedMaterial() {
    static const Material material = [] {
        vek::certificate::RegisterCryptoAlgorithms();
        RSA* rsa = nullptr;
        if (PKI_RSACreateKey(kKeyBits, &rsa) != 0) std::abort();
        EvpPkeyPtr key(EVP_PKEY_new());
        // A successful assign hands the RSA key over to the EVP_PKEY, which then frees it; that is
        // why rsa is not freed separately here.
        if (!key || EVP_PKEY_assign(key.get(), EVP_PKEY_RSA, rsa) != 1) std::abort();
        X509Ptr certificate(PKI_x509CreateCertificate(key.get()));
        if (!certificate) std::abort();
        return Material{std::move(key), std::move(certificate)};
    }();
    return material;
}

void BM_RSACreateKey(benchmark::State& state) {
    // Registered before the loop so that the one timed iteration holds the key generation and not
    // the set-up.
    vek::certificate::RegisterCryptoAlgorithms();
    for (auto _ : state) {
        RSA* rsa = nullptr;
        if (PKI_RSACreateKey(kKeyBits, &rsa) != 0) state.SkipWithError("PKI_RSACreateKey failed");
        // RSA_free does nothing on null, so a failed creation can pass through here. It runs
        // inside the loop, so releasing the key counts in the measured time.
        RSA_free(rsa);
    }
}
// Its time varies several-fold from key to key: one key per repetition,
// reported as mean, median and spread.
BENCHMARK(BM_RSACreateKey)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->DisplayAggregatesOnly(true);

// The key is reused, so an iteration covers making one certificate and, as the owner leaves scope,
// freeing it.
void BM_x509CreateCertificate(benchmark::State& state) {
    const Material& material = SharedMaterial();
    for (auto _ : state) {
        X509Ptr certificate(PKI_x509CreateCertificate(material.key.get()));
        if (!certificate) state.SkipWithError("PKI_x509CreateCertificate failed");
        benchmark::DoNotOptimize(certificate.get());
    }
}
BENCHMARK(BM_x509CreateCertificate)->Unit(benchmark::kMillisecond);

// Times the bundle write alone, from material built before the loop; every iteration passes the
// same password and path calls.
void BM_PKCS12Create(benchmark::State& state) {
    const Material& material = SharedMaterial();
    for (auto _ : state) {
        if (PKI_PKCS12Create(material.certificate.get(), material.key.get(),
                             vek::certificate::BundlePassword(),
                             vek::certificate::BundlePath()) != 0) {
            state.SkipWithError("PKI_PKCS12Create failed");
        }
    }
}
BENCHMARK(BM_PKCS12Create)->Unit(benchmark::kMillisecond);

void BM_ExtractFromPKCS12(benchmark::State& state) {
    const Material& material = SharedMaterial();
    // ExtractCertificateAndKey takes no path, so the bundle must already be in place. Writing it
    // here lets this benchmark run alone under a filter, without BM_PKCS12Create before it.
    if (PKI_PKCS12Create(material.certificate.get(), material.key.get(),
                         vek::certificate::BundlePassword(), vek::certificate::BundlePath()) != 0) {
        state.SkipWithError("PKI_PKCS12Create failed");
        return;
    }
    for (auto _ : state) {
        // Both pointers start as null in each iteration, so the two frees below never see a
        // pointer from the iteration before.
        EVP_PKEY* key = nullptr;
        X509* certificate = nullptr;
        if (ExtractCertificateAndKey(&key, &certificate) != 0)
            state.SkipWithError("read-back failed");
        EVP_PKEY_free(key);
        X509_free(certificate);
    }
}
BENCHMARK(BM_ExtractFromPKCS12)->Unit(benchmark::kMillisecond);

void BM_ConvertCertificateToBuffer(benchmark::State& state) {
    const Material& material = SharedMaterial();
    for (auto _ : state) {
        uint8_t* text = nullptr;
        uint32_t length = 0;
        if (ConvertCertificateToBuffer(material.certificate.get(), &text, &length) != 0) {
            state.SkipWithError("ConvertCertificateToBuffer failed");
        }
        // The text is released with HXFreeMem, not free or delete, and within the loop so that
        // memory does not pile up over many iterations.
        HXFreeMem(text);
    }
}
BENCHMARK(BM_ConvertCertificateToBuffer)->Unit(benchmark::kMicrosecond);

void BM_UpdateConfigToPersistentStore(benchmark::State& state) {
    for (auto _ : state) {
        if (UpdateConfigToPersistentStore("TRUE") != 0) state.SkipWithError("INI write failed");
    }
}
BENCHMARK(BM_UpdateConfigToPersistentStore)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Everything the stages write stays below the build tree.
    const std::filesystem::path scratch = VEK_BENCH_SCRATCH;
    // The directories and the variable below must be in place before RunSpecifiedBenchmarks,
    // because the stages write files while they run.
    std::filesystem::create_directories(scratch / "etc");
    std::filesystem::create_directories(scratch / "tmp");
    std::filesystem::create_directories(scratch / "agent" / "ini");
    // The last argument, 1, replaces a value inherited from the caller's environment.
    setenv("KRSUPT_AGENT_DIR", (scratch / "agent").c_str(), 1);

    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever remains is a mistake and
    // ends the program before a stage runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
