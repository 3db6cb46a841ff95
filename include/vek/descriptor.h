// Owner of a file descriptor, shared by the tool, the platform stand-ins and
// the simulator (header only, nothing but the C library). The descriptor is
// closed when its owner goes out of scope, keeping errno as the failure that
// ended the owner's work left it. Where the close result matters (a file that
// must reach the disk), call Close() and check it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vek {

// -1 holds none.
class Descriptor {
  public:
    explicit Descriptor(int descriptor = -1) noexcept : descriptor_(descriptor) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : descriptor_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return descriptor_; }
    bool valid() const noexcept { return descriptor_ >= 0; }
    // Gives the descriptor up to a new owner (fdopen, a caller).
    int release() noexcept { return std::exchange(descriptor_, -1); }
    // Closes the one held, if any, without a word: nothing can be done about a
    // failed close of a descriptor that is given up.
    void reset(int descriptor = -1) noexcept {
        if (descriptor_ >= 0) {
            const int saved_errno = errno;
            ::close(descriptor_);
            errno = saved_errno;
        }
        descriptor_ = descriptor;
    }
    // Closes now and reports the result (errno on false).
    bool Close() noexcept {
        const int descriptor = release();
        return descriptor < 0 || ::close(descriptor) == 0;
    }

  private:
    int descriptor_;
};

}  // namespace vek
