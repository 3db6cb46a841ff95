// Owning pointers for OpenSSL objects, shared by the tool, the simulator and
// the examples (header only): std::unique_ptr with the library's own free
// function, for example
//   using X509Ptr = std::unique_ptr<X509, vek::OpenSslDeleter<X509_free>>;
// and the whole error queue as text for a message.
#pragma once

#include <string>

#include <openssl/err.h>

namespace vek {

template <auto FreeFunction>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* object) const {
        FreeFunction(object);
    }
};

// Every entry of OpenSSL's error queue, oldest first, joined by "; "; the
// queue is empty afterwards.
inline std::string OpenSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? "no OpenSSL error queued" : text;
}

}  // namespace vek
