// The IPMI command library for vekcertprov-status, loaded only when --verify
// sends its first command: a plain status, every few minutes, then neither
// loads libfreeipmi and libgcrypt nor binds them at start. Compiled into the
// status program alone (vek_add_status); the transfer code calls these two
// functions as it calls them in the tool.
#include <dlfcn.h>

#include <cstring>

#include "platform/system_log.h"
#include "transfer/ipmi_command_library.h"

namespace {

using Command = uint16_t (*)(IpmiCommandRecord*, IpmiCommandRecord*);
using CommandRetry = uint16_t (*)(IpmiCommandRecord*, IpmiCommandRecord*, int32_t);

constexpr const char* kLibraryName = "libkrvekkcs.so.3";

struct Library {
    Command command = nullptr;
    CommandRetry command_retry = nullptr;
};

// dlsym hands out an object pointer; POSIX guarantees it converts to the function's.
template <typename Function>
Function Symbol(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof address, "function and object pointers differ");
    std::memcpy(&function, &address, sizeof function);
    return function;
}

// Loaded once, searched for as the tool's link finds it (the program's run
// path, LD_LIBRARY_PATH), and kept until the process ends.
const Library& LoadedLibrary() {
    static const Library library = [] {
        Library loaded;
        void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            vek::platform::LogEvent(LOG_ERR, "the IPMI command library cannot be loaded: %s",
                                    dlerror());
            return loaded;
        }
        loaded.command = Symbol<Command>(handle, "KRHIPMCommand");
        loaded.command_retry = Symbol<CommandRetry>(handle, "KRHIPMCommandRetry");
        if (loaded.command == nullptr || loaded.command_retry == nullptr)
            vek::platform::LogEvent(LOG_ERR, "%s lacks KRHIPMCommand or KRHIPMCommandRetry",
                                    kLibraryName);
        return loaded;
    }();
    return library;
}

}  // namespace

// As the library answers: 0 when the exchange did not complete (here also
// when the library is not there).
extern "C" uint16_t KRHIPMCommand(IpmiCommandRecord* request, IpmiCommandRecord* response) {
    const Library& library = LoadedLibrary();
    return library.command != nullptr ? library.command(request, response) : 0;
}

extern "C" uint16_t KRHIPMCommandRetry(IpmiCommandRecord* request, IpmiCommandRecord* response,
                                       int32_t retries) {
    const Library& library = LoadedLibrary();
    return library.command_retry != nullptr ? library.command_retry(request, response, retries) : 0;
}
