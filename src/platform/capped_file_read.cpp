/*
 * Opens the path, checks the type of the file it opened, then reads in blocks until the end or
 * beyond the cap. Content is handed over with kRead only; the other results leave `bytes` empty.
 */
#include "platform/capped_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_owner.h"

namespace vek::platform {

CappedRead ReadCappedFile(const std::string& path, size_t most_bytes) {
    CappedRead read;
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open before the type check can
    // refuse it.
    const Descriptor descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (descriptor.get() < 0) {
        read.error = errno;
        read.state =
            read.error == ENOENT ? CappedReadState::kMissing : CappedReadState::kCannotOpen;
        return read;
    }
    if (fstat(descriptor.get(), &read.status) != 0) {
        // The state is still the initial kCannotRead here, as it is after a failed read below.
        read.error = errno;
        return read;
    }
    if (!S_ISREG(read.status.st_mode)) {
        read.state = CappedReadState::kNotRegular;
        return read;
    }
    char block[4096];
    // With a cap of 8192, a file of that size takes a third read, which returns 0, and is kept;
    // one byte more makes 8193 and ends as kTooLarge.
    while (read.bytes.size() <= most_bytes) {
        const ssize_t length = ::read(descriptor.get(), block, sizeof block);
        if (length < 0) {
            if (errno == EINTR) continue;
            read.error = errno;
            read.bytes.clear();
            return read;
        }
        if (length == 0) break;
        read.bytes.append(block, static_cast<size_t>(length));
    }
    if (read.bytes.size() > most_bytes) {
        read.state = CappedReadState::kTooLarge;
        read.bytes.clear();
        return read;
    }
    read.state = CappedReadState::kRead;
    return read;
}

}  // namespace vek::platform
