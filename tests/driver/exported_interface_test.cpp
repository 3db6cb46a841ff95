// The shipped executable's dynamic symbol table and run-time search path.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "testkit/process_runner.h"

namespace vek::test {
namespace {

// Both builds of the tool must have these names in their dynamic symbol table. The first test
// reads that table with nm, looks up each name and then checks the other side, that no exported
// name shows the tool's C++ namespace; the second reads the search path and the needed libraries
// with readelf. Names are matched as plain text, so a function that lost its C linkage would be
// missing.
const char* const kExportedFunctions[] = {
    "main",
    // certificate material
    "PKI_PKCS12Create",
    "PKI_ExtractFromPKCS12",
    "ExtractCertificateAndKey",
    "DeleteVEKCertFile",
    "PKI_RSACreateKey",
    "PKI_x509CreateCertificate",
    "InstallerBlock",
    "ConvertCertificateToBuffer",
    "WriteCertificateToFile",
    // transfer and configuration
    "HXKRVEKClientCertDispatch",
    "HXKRVEKServerCertRetrieve",
    "UpdateConfigToPersistentStore",
    // runtime helpers
    "VEKmemcpy_s",
    "strcpy_s",
    "wcscpy_s",
    "strcat_s",
    "wcscat_s",
    "strncat_s",
    "strncpy_s",
    "wcsncpy_s",
    "wcsncat_s",
    "_wcsset_s",
    "_wcsnset_s",
    "strcmpcase_s",
    "strtok_s",
    "wcstok_s",
    "sprintf_s",
    "_snprintf_s",
    "_ltoa_s",
    "_ultoa_s",
    "getenv_s",
    "_dupenv_s",
    "fopen_s",
    "_sopen_s",
    "tmpnam_s",
    "localtime_s",
    "asctime_s",
    "ctime_s",
    "_get_timezone",
};

// Keeps the names that nm marks T, global functions in the code section; data and weak symbols are
// left out.
std::set<std::string> DefinedDynamicFunctions(const std::string& binary) {
    const ProcessResult result = RunProcess({"/usr/bin/nm", "-D", "--defined-only", binary});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    std::set<std::string> names;
    std::istringstream lines(result.standard_output);
    std::string address, type, name;
    // A defined symbol prints as address, type and name, so reading by threes stays in step;
    // undefined symbols have no address and would break it.
    while (lines >> address >> type >> name) {
        if (type == "T") names.insert(name);
    }
    return names;
}

TEST(ExportedInterfaceTest, EveryFunctionIsExportedUndecorated) {
    for (const std::string binary : {VEK_SHIPPED_TOOL, VEK_TEST_TOOL}) {
        const std::set<std::string> names = DefinedDynamicFunctions(binary);
        for (const char* function : kExportedFunctions) {
            EXPECT_EQ(names.count(function), 1u) << function << " in " << binary;
        }
        // The tool's own C++ internals stay out of the table.
        for (const std::string& name : names) {
            // The search is case-sensitive: VEKmemcpy_s passes, while a mangled name from
            // namespace vek, which holds 3vek, fails.
            EXPECT_EQ(name.find("vek"), std::string::npos) << name;
        }
    }
}

TEST(ExportedInterfaceTest, SearchesThePlatformLibraryDirectoriesForBothLibraries) {
    const ProcessResult result = RunProcess({"/usr/bin/readelf", "-d", VEK_SHIPPED_TOOL});
    ASSERT_EQ(result.exit_status, 0);
    // Both brackets are part of the text, so an added, dropped or reordered directory fails.
    EXPECT_NE(result.standard_output.find(
                  "Library runpath: "
                  "[/lib64:/lib64/plovane:/lib64/plovane/private:/opt/quibro/quenlo/Vek/lib]"),
              std::string::npos)
        << result.standard_output;
    EXPECT_NE(result.standard_output.find("Shared library: [libkrsupt.so.3]"), std::string::npos);
    EXPECT_NE(result.standard_output.find("Shared library: [libkrvekkcs.so.3]"), std::string::npos);
}

}  // namespace
}  // namespace vek::test
