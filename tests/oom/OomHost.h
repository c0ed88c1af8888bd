// What every out-of-memory host of tests/oom shares: where the built modules and the path
// scripts are, a module kept loaded across the runs, and the sweep as a GoogleTest check.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vesper_testsupport/FailingLua.h>

namespace OomTest {

// The path script `name` of this folder.
inline std::string Script(const std::string& name)
{
    return std::string(OOM_SCRIPT_DIR) + "/" + name;
}

// Sets package.cpath to the build's modules only, as the script suites see them.
inline void UseBuiltModules(lua_State* L)
{
    lua_getglobal(L, "package");
    lua_pushstring(L, OOM_MODULE_DIR "/?.so");
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
}

// Holds the module's library open for the whole test: each state's close unloads what its
// require loaded, and a library loaded afresh for every run would cost its start-up each
// time (and leave the leak checker without the names of an unloaded library's frames).
class KeptModule {
public:
    explicit KeptModule(const std::string& name)
        : m_handle(dlopen((std::string(OOM_MODULE_DIR) + "/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL))
    {}
    ~KeptModule()
    {
        if (m_handle != nullptr) {
            dlclose(m_handle);
        }
    }
    KeptModule(const KeptModule&) = delete;
    KeptModule& operator=(const KeptModule&) = delete;
    bool Ok() const { return m_handle != nullptr; }

private:
    void* m_handle;
};

// A file name in the temporary folder, removed at the end.
class TempPath {
public:
    explicit TempPath(const std::string& stem) : m_path("/tmp/" + stem + "-" + std::to_string(getpid()))
    {
        std::remove(m_path.c_str());
    }
    ~TempPath() { std::remove(m_path.c_str()); }
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;
    const std::string& str() const { return m_path; }
    // Makes it an empty regular file.
    bool Create() const
    {
        std::FILE* file = std::fopen(m_path.c_str(), "w");
        return file != nullptr && std::fclose(file) == 0;
    }

private:
    std::string m_path;
};

// Runs the sweep and checks it: the unfailed path completes, every failed run ends as a path
// may (a false result having logged `failureLine`, when one is given). Prints the count, the
// runs and how long they took.
inline void ExpectSweepSurvived(const char* module, const VesperTest::OomPath& path, long stride,
                                const std::string& failureLine = std::string())
{
    const auto start = std::chrono::steady_clock::now();
    const VesperTest::OomSweepResult result = VesperTest::OomSweep(path, stride, failureLine);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::printf("%s: %ld allocations on the path, %ld failing runs (stride %ld), %lld ms: %ld memory errors, "
                "%ld script errors, %ld false results, %ld completed\n",
                module, result.count, result.runs, stride, static_cast<long long>(ms), result.memoryErrors,
                result.scriptErrors, result.falseResults, result.completed);
    ASSERT_EQ(result.countingFailure, "") << "the path fails without any refusal";
    ASSERT_GT(result.count, 0);
    // Each refusal must have reached the path: a sweep whose runs all completed failed nothing.
    EXPECT_LT(result.completed, result.runs);
    std::string faults;
    for (const std::string& fault : result.faults) {
        faults += fault + "\n";
    }
    EXPECT_TRUE(result.faults.empty()) << result.faults.size() << " runs ended wrongly:\n" << faults;
}

}  // namespace OomTest
