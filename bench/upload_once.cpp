// The tool's upload alone: sends the bytes of one file with
// HXKRVEKClientCertDispatch through the IPMI command library, whose settings
// come from the environment as for the tool. Exit status 0 when the result is
// the expected one (default 0, all chunks accepted), else 1.
//   vek_upload_once FILE [EXPECTED_RESULT]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "transfer/transfer.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [EXPECTED_RESULT]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 2;
    }
    const long expected = argc == 3 ? std::strtol(argv[2], nullptr, 0) : long{kUploadOk};
    const int32_t result = HXKRVEKClientCertDispatch(reinterpret_cast<const uint8_t*>(text.data()),
                                                     static_cast<uint32_t>(text.size()));
    if (result != expected) {
        std::fprintf(stderr, "%s: upload result %d, expected %ld\n", argv[0], result, expected);
        return 1;
    }
    return 0;
}
