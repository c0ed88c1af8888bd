// The bounds of a loaded file, each shown by a file of less than a kilobyte that went far
// beyond them: instructions that each copy or compare megabytes (the instruction count stayed
// low while the load took a quarter of an hour), one instruction that concatenated hundreds
// of megabytes before the bound was looked at (and left them held afterwards), writes that
// copied a text into the tree sixty times, files of any size, and a pipe that held the load.
//
// The time bombs and the pipe run in a child with a processor limit and a timer, so that a
// run past the bound fails the test in seconds instead of holding the suite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "FileChunk.h"
#include "support/ScriptHost.h"
#include "support/TempFiles.h"
#include "vesper_support/testing/LogCapture.h"

using PrefvaultTest::ScriptHost;
using PrefvaultTest::WriteFile;
using VESPERLIB::LuaConfigure;
using VESPERLIB::LuaBinding::LogCapture;
namespace Prefvault = VESPERLIB::Prefvault;

namespace {

std::string TempPath(const std::string& tag)
{
    return PrefvaultTest::TempPath("bounds", tag);
}

const char* const kTree = R"(
    enc = CONFIGS.InstanceOf({ type = "object", members = {
        w = { type = "int", value = 1 }, s = { type = "string", value = "a" } } }, "enc")
)";

// Lines that make `s` a text of 2^doublings bytes.
std::string Grow(int doublings)
{
    std::string code = "local s = 'x'\n";
    for (int i = 0; i < doublings; ++i) {
        code += "s = s .. s\n";
    }
    return code;
}

// Runs enc:LoadFile(file) in the host; its result as text ("error: ..." when it raised).
std::string Load(ScriptHost& script, const std::string& file)
{
    return script.Eval("enc:LoadFile('" + file + "')");
}

bool Logged(const LogCapture& capture, const std::string& part)
{
    for (const std::string& text : capture.Texts(-1)) {
        if (text.find("Fail to load configure file") == 0 && text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// ---- a counting allocator under the module's, as a host may install one ------------------

struct Counting {
    long long bytes = 0;
    long long peak = 0;
    long long ceiling = 0;  // a safety net: beyond it the test's state refuses, as a full box would
};

void* CountingAlloc(void* data, void* block, std::size_t oldSize, std::size_t newSize)
{
    Counting& count = *static_cast<Counting*>(data);
    const long long old = block != nullptr ? static_cast<long long>(oldSize) : 0;
    if (newSize == 0) {
        std::free(block);
        count.bytes -= old;
        return nullptr;
    }
    if (count.bytes - old + static_cast<long long>(newSize) > count.ceiling) {
        return nullptr;
    }
    void* result = std::realloc(block, newSize);
    if (result != nullptr) {
        count.bytes += static_cast<long long>(newSize) - old;
        count.peak = std::max(count.peak, count.bytes);
    }
    return result;
}

// Loads `file` into the tree in a child process that may use `seconds` of processor time
// and four times as many of the clock. Answers the child's verdict on the result and the log
// lines (0: as expected), or minus the signal that ended it.
int LoadInChild(const std::string& file, int seconds,
                const std::function<int(ScriptHost&, const std::string&, const LogCapture&)>& verdict)
{
    pid_t child = ::fork();
    if (child < 0) {
        return 100;
    }
    if (child == 0) {
        struct rlimit cpu = {static_cast<rlim_t>(seconds), static_cast<rlim_t>(seconds + 5)};
        ::setrlimit(RLIMIT_CPU, &cpu);
        ::alarm(static_cast<unsigned>(4 * seconds));
        ScriptHost script;
        if (script.Run(kTree) != "") {
            ::_exit(3);
        }
        LogCapture capture;
        std::string result = Load(script, file);
        int status = verdict(script, result, capture);
        LuaConfigure::Release("enc");
        ::_exit(status);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
        return 101;
    }
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

// ---- processor time ------------------------------------------------------------------------

TEST(LoadBounds, CostlyInstructionsEndAtTheTimeBound)
{
    struct Bomb {
        const char* name;
        std::string body;
    } bombs[] = {
        // 8 MiB copied by one instruction, over and over
        {"concatenation", Grow(21) + "local t\n::a:: t = s .. s .. s .. s\ngoto a\n"},
        // two 4 MiB texts compared by one instruction, over and over
        {"comparison", Grow(22) + "local t = s .. ''\n::a:: if s < t then end\ngoto a\n"},
    };
    for (const Bomb& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        std::string file = TempPath(bomb.name);
        WriteFile(file, bomb.body);
        ASSERT_LT(bomb.body.size(), 1024u);
        // Far beyond the bound, far below the time the file would take without it.
        int status = LoadInChild(
            file, 20, [](ScriptHost& script, const std::string& result, const LogCapture& capture) {
                bool told = Logged(capture, ": the file runs longer than a configuration file may");
                return result != "false" ? 1 : !told ? 2 : script.Eval("enc.w") != "1" ? 4 : 0;
            });
        std::remove(file.c_str());
        EXPECT_EQ(status, 0) << "1: LoadFile did not answer false, 2: no log line, 4: the tree changed, "
                                "negative: the load ran on until that signal";
    }
}

// ---- memory ----------------------------------------------------------------------------------

TEST(LoadBounds, OneInstructionTakesNoMoreThanTheMemoryBoundAndLeavesNothingHeld)
{
    ScriptHost script;
    ASSERT_EQ(script.Run(kTree), "");
    Counting count;
    count.ceiling = 1024LL * 1024 * 1024;
    void* hostData = nullptr;
    lua_Alloc host = lua_getallocf(script.L, &hostData);
    ASSERT_EQ(script.Run("collectgarbage()"), "");
    // From here on the counting allocator serves the state (both take their blocks from
    // malloc, so either frees the other's): it counts from zero, relative to this moment.
    lua_setallocf(script.L, &CountingAlloc, &count);

    // A 2 MiB text, then one concatenation of 40 of them: 80 MiB (and as much again for the
    // buffer it is built in), in one instruction.
    std::string body = Grow(21) + "enc.s = " + [] {
        std::string operands = "s";
        for (int i = 1; i < 40; ++i) {
            operands += " .. s";
        }
        return operands;
    }() + "\n";
    std::string file = TempPath("memory");
    WriteFile(file, body);
    const long long before = count.bytes;
    count.peak = count.bytes;
    LogCapture capture;
    EXPECT_EQ(Load(script, file), "false");
    std::remove(file.c_str());
    // Refused at the concatenation's line, after the 21 of the growth.
    EXPECT_TRUE(Logged(capture, ":23: the file takes more memory than a configuration file may"));
    const long long bound = static_cast<long long>(Prefvault::FileMemoryLimit(body.size()));
    EXPECT_LE(count.peak - before, bound + 1024 * 1024)
        << "peak " << (count.peak - before) / 1024 << " KiB against a bound of " << bound / 1024 << " KiB";
    EXPECT_LE(count.bytes - before, 1024 * 1024)
        << (count.bytes - before) / 1024 << " KiB still held after the refused load";
    EXPECT_EQ(script.Eval("enc.s"), "a");

    // The host's allocator is back, without the bound: the script may take what it likes.
    void* data = nullptr;
    EXPECT_EQ(lua_getallocf(script.L, &data), &CountingAlloc);
    EXPECT_EQ(data, &count);
    EXPECT_EQ(script.Eval("#string.rep('x', 64 * 1024 * 1024)"), "67108864");
    LuaConfigure::Release("enc");
    lua_setallocf(script.L, host, hostData);  // `count` goes before the state is closed
}

TEST(LoadBounds, CopiesMadeByWritesCountAgainstTheMemoryBound)
{
    // Each write copies the 2 MiB text into the tree, outside the state: 60 copies of a
    // file of less than a kilobyte would take 120 MiB.
    std::string sixty = "s";
    for (int i = 1; i < 60; ++i) {
        sixty += ", s";
    }
    std::string shared = "local t1 = { s }\n";
    for (int i = 2; i <= 7; ++i) {
        shared += "local t" + std::to_string(i) + " = { t" + std::to_string(i - 1) + ", t" +
                  std::to_string(i - 1) + " }\n";
    }
    struct Bomb {
        const char* name;
        std::string body;
    } bombs[] = {
        {"texts",
         [] {
             std::string lines;
             for (int i = 1; i <= 60; ++i) {
                 lines += "enc.a" + std::to_string(i) + " = s\n";
             }
             return lines;
         }()},
        {"a table of texts", "enc.t = { " + sixty + " }\n"},
        {"tables sharing one", shared + "enc.t = t7\n"},  // 64 copies
    };
    for (const Bomb& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        ScriptHost script;
        ASSERT_EQ(script.Run(kTree), "");
        ASSERT_EQ(script.Run("function text_bytes(t) local n = 0 for _, v in next, t do"
                             " if type(v) == 'string' then n = n + #v"
                             " elseif type(v) == 'table' then n = n + text_bytes(v) end end return n end"),
                  "");
        std::string body = Grow(21) + bomb.body;
        ASSERT_LT(body.size(), 1024u);
        std::string file = TempPath("copies");
        WriteFile(file, body);
        LogCapture capture;
        EXPECT_EQ(Load(script, file), "false");
        std::remove(file.c_str());
        EXPECT_TRUE(Logged(capture, ": the file takes more memory than a configuration file may"));
        const long long bound = static_cast<long long>(Prefvault::FileMemoryLimit(body.size()));
        EXPECT_LE(std::stoll(script.Eval("text_bytes(enc:ToTable())")), bound);
        LuaConfigure::Release("enc");
    }
}

TEST(LoadBounds, HostAllocatorIsBackAfterEveryOutcome)
{
    struct Outcome {
        const char* name;
        std::string body;
        const char* result;
    } outcomes[] = {
        {"ran", "enc.w = 5\n", "true"},
        {"raised", "enc.w = 6\nnothing.here = 1\n", "true"},
        {"not compiled", "enc.w = = 7\n", "false"},
        {"refused call", "enc.w = #('x'):rep(9)\n", "false"},
        {"refused memory", Grow(26), "false"},
        {"refused instructions", "::a:: goto a\n", "false"},
    };
    ScriptHost script;
    ASSERT_EQ(script.Run(kTree), "");
    void* hostData = nullptr;
    lua_Alloc host = lua_getallocf(script.L, &hostData);
    for (const Outcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.name);
        std::string file = TempPath("outcome");
        WriteFile(file, outcome.body);
        LogCapture capture;
        EXPECT_EQ(Load(script, file), outcome.result);
        std::remove(file.c_str());
        void* data = nullptr;
        EXPECT_EQ(lua_getallocf(script.L, &data), host);
        EXPECT_EQ(data, hostData);
    }
    EXPECT_EQ(script.Eval("enc.w"), "6");
    LuaConfigure::Release("enc");
}

// ---- size ------------------------------------------------------------------------------------

TEST(LoadBounds, FilesLargerThanTheCapAreRefusedUnread)
{
    ScriptHost script;
    ASSERT_EQ(script.Run(kTree), "");
    // 64 bits: the last row is past what size_t holds on the 32-bit box.
    struct Size {
        std::uint64_t bytes;
        bool refused;
    } sizes[] = {{Prefvault::kMaxFileBytes, false},
                 {std::uint64_t{Prefvault::kMaxFileBytes} + 1, true},
                 {std::uint64_t{1} << 32, true}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.bytes);
        // Sparse: an assignment, then zeros to that length inside a comment.
        std::string file = TempPath("size");
        WriteFile(file, "enc.w = 9 --");
        ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size.bytes)), 0);
        ASSERT_EQ(script.Run("enc.w = 1"), "");
        LogCapture capture;
        std::string result = Load(script, file);
        std::remove(file.c_str());
        std::string refusal = "with errors: the file has " + std::to_string(size.bytes) +
                              " bytes, more than a configuration file may (" +
                              std::to_string(Prefvault::kMaxFileBytes) + ")";
        EXPECT_EQ(Logged(capture, refusal), size.refused);
        EXPECT_EQ(result, size.refused ? "false" : "true");
        EXPECT_EQ(script.Eval("enc.w"), size.refused ? "1" : "9");
    }
    LuaConfigure::Release("enc");
}

TEST(LoadBounds, OnlyRegularFilesAreRead)
{
    // A pipe with no writer would hold the load for ever, one whose writer keeps writing
    // would feed it without end: the load runs in a child that a timer ends.
    std::string fifo = TempPath("fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int status =
        LoadInChild(fifo, 5, [&fifo](ScriptHost&, const std::string& result, const LogCapture& capture) {
            bool told = capture.Has(-1, "Fail to load configure file '" + fifo + "' for object 'enc'.\n");
            return result != "false" ? 1 : !told ? 2 : 0;
        });
    std::remove(fifo.c_str());
    EXPECT_EQ(status, 0) << "1: LoadFile did not answer false, 2: no log line, negative: the load waited "
                            "on the pipe until that signal";

    ScriptHost script;
    ASSERT_EQ(script.Run(kTree), "");
    for (const char* path : {"/dev/zero", "/tmp"}) {
        SCOPED_TRACE(path);
        LogCapture capture;
        EXPECT_EQ(Load(script, path), "false");
        EXPECT_TRUE(
            capture.Has(-1, std::string("Fail to load configure file '") + path + "' for object 'enc'.\n"));
    }
    LuaConfigure::Release("enc");
}

TEST(LoadBounds, AByteOrderMarkAndAFirstCommentLineAreSkippedAsLuaDoes)
{
    ScriptHost script;
    ASSERT_EQ(script.Run(kTree), "");
    std::string file = TempPath("first_line");
    WriteFile(file, "\xEF\xBB\xBF#!/usr/bin/env lua\nenc.w = 3\nenc.s = 'b'\nnothing.here = 1\n");
    LogCapture capture;
    EXPECT_EQ(Load(script, file), "true");
    EXPECT_EQ(script.Eval("enc.w .. enc.s"), "3b");
    // Line numbers are those of the file.
    EXPECT_TRUE(Logged(capture, file + ":4: attempt to index a nil value"));
    WriteFile(file, "enc.w = 4 -- a first line without a mark\n");
    EXPECT_EQ(Load(script, file), "true");
    EXPECT_EQ(script.Eval("enc.w"), "4");
    std::remove(file.c_str());
    LuaConfigure::Release("enc");
}
