// The crypto library's reason for the failure just seen, for a log line.
#pragma once

#include <cstdio>

#include <openssl/err.h>

namespace vek::certificate {

// Takes the reason of the most recent entry of OpenSSL's error queue
// ("mac verify failure") and empties the queue, so that a later failure is not
// reported with this one's reason.
class OpenSslErrorText {
  public:
    OpenSslErrorText() {
        const unsigned long code = ERR_peek_last_error();
        const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
        std::snprintf(text_, sizeof text_, "%s",
                      reason != nullptr ? reason : "the crypto library gave no reason");
        ERR_clear_error();
    }
    const char* c_str() const { return text_; }

  private:
    char text_[128];
};

}  // namespace vek::certificate
