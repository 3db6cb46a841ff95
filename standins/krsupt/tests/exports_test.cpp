#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The library's dynamic symbol table holds its five operations and nothing
// else: the tool and the real library agree on exactly these names.
TEST(Exports, AreExactlyTheFiveOperations) {
    const std::string command = std::string("nm -D --defined-only '") + KRSUPT_LIBRARY_FILE + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name);
    }
    EXPECT_EQ(pclose(pipe.release()), 0) << command;
    const std::set<std::string> expected = {"HXAllocMem", "HXFreeMem",
                                            "HXGetPathByProductIDandType", "HXReAllocMem",
                                            "HXWriteINIPathFileValue"};
    EXPECT_EQ(names, expected);
}

}  // namespace
