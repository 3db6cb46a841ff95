// Build step: compiles the refused system calls into a seccomp filter with
// libseccomp, for the architecture this runs on (the build's), and writes it
// as a C++ source file of BPF instructions (system_call_filter_program.h).
// The programs then load the filter without libseccomp.
//
//   vek_system_call_filter_generator OUTPUT.cpp
#include <linux/filter.h>
#include <seccomp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/refused_system_calls.h"

namespace {

struct FilterContextFree {
    void operator()(void* context) const { seccomp_release(context); }
};
using FilterContext = std::unique_ptr<void, FilterContextFree>;

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// AddressSanitizer's leak check stops the process at exit from a helper
// that traces the process's own threads; those traces stay allowed there.
// This step is compiled with the programs' sanitizer flags, so it knows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckTracesItself = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
constexpr bool kLeakCheckTracesItself = true;
#else
constexpr bool kLeakCheckTracesItself = false;
#endif
#else
constexpr bool kLeakCheckTracesItself = false;
#endif

// Stands for the loading process's PID in the compiled filter; no other
// constant of the filter (architectures, call numbers, actions) has it.
constexpr uint32_t kOwnPidPlaceholder = 0x3EC0D1D5;

bool Fail(const char* step, int result) {
    // libseccomp returns a negative errno.
    std::fprintf(stderr, "system call filter: %s failed: %s\n", step, std::strerror(-result));
    return false;
}

bool BuildFilter(void* context) {
    // Calls of another architecture's numbering (32-bit x86 on x86-64) are
    // refused as a whole: the programs make none, and the list would not
    // cover them.
    int status = seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
    if (status != 0) return Fail("seccomp_attr_set", status);
    // A binary tree of the refused calls: every system call of the process
    // passes the filter, and a tree asks a few questions where a list asks
    // one per entry. The list still works where the library has no tree.
    (void)seccomp_attr_set(context, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    for (const std::string& name : vek::platform::RefusedSystemCalls()) {
        const int number = seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR) continue;
        if (kLeakCheckTracesItself && name == "ptrace") {
            status = seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), number, 1,
                                      SCMP_A1(SCMP_CMP_NE, kOwnPidPlaceholder));
        } else {
            status = seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), number, 0);
        }
        if (status != 0) return Fail(("seccomp_rule_add for " + name).c_str(), status);
    }
    return true;
}

bool ExportInstructions(void* context, std::vector<sock_filter>* instructions) {
    const File buffer(std::tmpfile());
    if (!buffer) return Fail("tmpfile", -errno);
    const int status = seccomp_export_bpf(context, fileno(buffer.get()));
    if (status != 0) return Fail("seccomp_export_bpf", status);
    std::rewind(buffer.get());
    sock_filter instruction{};
    while (std::fread(&instruction, sizeof instruction, 1, buffer.get()) == 1)
        instructions->push_back(instruction);
    if (std::ferror(buffer.get()) || instructions->empty() || instructions->size() > BPF_MAXINSNS) {
        std::fprintf(stderr, "system call filter: no usable program exported (%zu instructions)\n",
                     instructions->size());
        return false;
    }
    return true;
}

// The compares of the PID argument; any other use of the placeholder, or a
// missing compare, means the filter is not what this step expects.
bool FindOwnPidSlots(const std::vector<sock_filter>& instructions, std::vector<size_t>* slots) {
    for (size_t i = 0; i < instructions.size(); ++i) {
        if (instructions[i].k != kOwnPidPlaceholder) continue;
        if (instructions[i].code != (BPF_JMP | BPF_JEQ | BPF_K)) {
            std::fprintf(stderr, "system call filter: unexpected use of the PID at %zu\n", i);
            return false;
        }
        slots->push_back(i);
    }
    if (kLeakCheckTracesItself && slots->empty()) {
        std::fprintf(stderr, "system call filter: the PID compare of ptrace is missing\n");
        return false;
    }
    return true;
}

bool WriteSource(const char* path, const std::vector<sock_filter>& instructions,
                 const std::vector<size_t>& slots) {
    const File out(std::fopen(path, "w"));
    if (!out) return Fail("opening the output", -errno);
    std::FILE* file = out.get();
    std::fprintf(file,
                 "// Written by vek_system_call_filter_generator at build time; not edited.\n"
                 "#include \"platform/system_call_filter_program.h\"\n\n"
                 "namespace vek::platform {\nnamespace {\n\n"
                 "const sock_filter kInstructions[] = {\n");
    for (const sock_filter& instruction : instructions)
        std::fprintf(file, "    {0x%04x, %u, %u, 0x%08x},\n",
                     static_cast<unsigned>(instruction.code), static_cast<unsigned>(instruction.jt),
                     static_cast<unsigned>(instruction.jf), static_cast<unsigned>(instruction.k));
    std::fprintf(file, "};\n\nconst uint16_t kOwnPidSlots[] = {");
    for (const size_t slot : slots) std::fprintf(file, "%zu, ", slot);
    std::fprintf(file, "0};\n\n}  // namespace\n\n");
    std::fprintf(file,
                 "const SystemCallFilterProgram kSystemCallFilterProgram = {kInstructions, %zu, "
                 "kOwnPidSlots, %zu};\n\n}  // namespace vek::platform\n",
                 instructions.size(), slots.size());
    return std::fflush(file) == 0 && !std::ferror(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: vek_system_call_filter_generator OUTPUT.cpp\n", stderr);
        return 2;
    }
    const FilterContext context(seccomp_init(SCMP_ACT_ALLOW));
    if (!context) {
        std::fputs("system call filter: seccomp_init failed\n", stderr);
        return 1;
    }
    std::vector<sock_filter> instructions;
    std::vector<size_t> slots;
    if (!BuildFilter(context.get()) || !ExportInstructions(context.get(), &instructions) ||
        !FindOwnPidSlots(instructions, &slots) || !WriteSource(argv[1], instructions, slots)) {
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
