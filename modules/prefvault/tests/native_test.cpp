// The native interface as code of the host process uses it.
#include <gtest/gtest.h>

#include <malloc.h>

#include <lua.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "prefvault/LuaConfigure.h"
#include "Support.h"
#include "support/ScriptHost.h"
#include "vesper_support/testing/LogCapture.h"
#include "vesper_support/testing/LogSink.h"

using VESPERLIB::LuaConfigure;
using VESPERLIB::SmartValue;
using VESPERLIB::LuaBinding::LogCapture;
using VESPERLIB::Prefvault::IntOf;
using VESPERLIB::Prefvault::StringOf;
using VESPERLIB::Prefvault::Text;
using VESPERLIB::Prefvault::ValueOf;
using Params = std::map<std::string, SmartValue>;

namespace {

// The shared host, with a chunk that must run.
class Script : public PrefvaultTest::ScriptHost {
public:
    // The base version returns the error text, empty on success. ASSERT_EQ leaves only this
    // function, so after a failed chunk the calling test still goes on with its next line.
    void Run(const std::string& code) { ASSERT_EQ(ScriptHost::Run(code), ""); }
};

// Records what the change callback delivers, and on which thread it ran.
struct Changes {
    std::map<std::string, int> last;
    int calls = 0;
    std::thread::id thread;
    // The user pointer is the one given to RegisterChangedCallback, so the recorder must stay
    // alive while it is registered and Submit can run. The map is copied because it belongs to the
    // caller.
    static void Receive(std::map<std::string, int>& changes, void* user)
    {
        Changes* self = static_cast<Changes*>(user);
        self->last = changes;
        ++self->calls;
        self->thread = std::this_thread::get_id();
    }
};

// The expectations of the tests rest on these values. width and height carry different change
// marks, x and port carry none; codec, x and port are declared by a bare value without a type. The
// streams array has one numeric and one named instance, which gives the paths nat.streams[1] and
// nat.streams['main'].
const char* kTree = R"(
    nat = CONFIGS.InstanceOf({ type = "object", members = {
        video = { type = "object", members = {
            width = { type = "int", value = 1280, changeMark = 2 },
            height = { type = "int", value = 720, changeMark = 5 },
            codec = "h264",
            live = { type = "bool", value = 1 },
        } },
        inner = { type = "object", onChanged = function(o) inner_calls = (inner_calls or 0) + 1 end,
                  members = { x = 1 } },
        streams = { type = "array", instances = { 1, "main" }, item = { type = "object", members = { port = 554 } } },
        ro = { type = "int", value = 3, writeEnable = false },
    } }, "nat")
)";

class Native : public ::testing::Test {
protected:
    void SetUp() override { script.Run(kTree); }
    void TearDown() override
    {
        // A test's Changes object is a local and already gone here, so its pointer is dropped
        // first. The script member is destroyed only after TearDown, so its Lua state still exists
        // during Release.
        LuaConfigure::RegisterChangedCallback(nullptr, nullptr);
        LuaConfigure::Release("nat");
    }
    Script script;
};

}  // namespace

TEST_F(Native, SubmitTellsTheSubscriberWhichObjectsChanged)
{
    Changes changes;
    LuaConfigure::RegisterChangedCallback(&Changes::Receive, &changes);
    script.Run("nat.video.width = 1 nat.video.height = 2 nat.inner.x = 5 nat.streams.main.port = 80");
    LuaConfigure::Submit();
    EXPECT_EQ(changes.calls, 1);
    // One entry per object, not per property. nat.video reports 5 for the marks 2 and 5, neither
    // their sum nor their bitwise or, which would both be 7. x and port declare no mark and report
    // 1.
    std::map<std::string, int> expected = {{"nat.video", 5}, {"nat.inner", 1}, {"nat.streams['main']", 1}};
    EXPECT_EQ(changes.last, expected);
    EXPECT_EQ(script.Eval("inner_calls"), "1");
    // Submit resets the changed flag, which is why the second Submit has nothing to report.
    EXPECT_EQ(script.Eval("nat.video:GetPropertyObject('width'):InternalGetChanged()"), "false");

    LuaConfigure::Submit();  // nothing changed: still called, with an empty map
    EXPECT_EQ(changes.calls, 2);
    EXPECT_TRUE(changes.last.empty());

    LuaConfigure::RegisterChangedCallback(nullptr, nullptr);
    script.Run("nat.video.width = 3");
    LuaConfigure::Submit();
    EXPECT_EQ(changes.calls, 2);
}

TEST_F(Native, DumpFillsTheMapAndCountsWhatWasThere)
{
    Params out;
    // An entry from elsewhere that the dump must leave alone. It explains the expected 5: the four
    // members of nat.video plus this one, so the count is the size of the map and not the number
    // added.
    out["other.entry"] = 1;
    int count = LuaConfigure::DumpConfiguresToParameters("nat.video", out, false);
    EXPECT_EQ(count, 5);
    EXPECT_TRUE(out["nat.video.width"].IsInt());
    EXPECT_EQ(static_cast<int>(out["nat.video.width"]), 1280);
    EXPECT_STREQ(Text(out["nat.video.codec"]), "h264");
    EXPECT_EQ(static_cast<int>(out["nat.video.live"]), 1);

    Params objects;
    LuaConfigure::DumpConfiguresToParameters("nat", objects, true);
    EXPECT_STREQ(Text(objects["nat.streams['main']"]), "~object~");
    // With the last argument true, the map gets objects, marked by a fixed text, and no plain
    // values. count is used because operator[] would insert the missing key.
    EXPECT_EQ(objects.count("nat.video.width"), 0u);
}

TEST_F(Native, GetReadsValuesOrDefaults)
{
    script.Run("nat.video.live = false");
    // Maps each path to its default. The defaults differ from the values in the tree, so one used
    // by mistake would show. Of the existing members only live, which is false here, falls back,
    // to 7.
    Params request = {
        {"nat.video.width", ValueOf(0)},      {"nat.video.live", ValueOf(7)},
        {"nat.video.codec", ValueOf("none")}, {"nat.streams['main'].port", ValueOf(0)},
        {"nat.streams[1].port", ValueOf(0)},  {"nat.video.missing", ValueOf("d'\"]]\\x")},
    };
    Params result;
    int count = LuaConfigure::GetToParameters(script.L, request, result);
    EXPECT_EQ(count, 5);  // the missing member reads as a dummy object, which is no value
    EXPECT_EQ(static_cast<int>(result["nat.video.width"]), 1280);
    EXPECT_EQ(static_cast<int>(result["nat.video.live"]), 7);
    EXPECT_STREQ(Text(result["nat.video.codec"]), "h264");
    EXPECT_EQ(static_cast<int>(result["nat.streams['main'].port"]), 554);
    EXPECT_EQ(static_cast<int>(result["nat.streams[1].port"]), 554);
}

TEST_F(Native, GetUsesTheDefaultTextExactly)
{
    script.Run("nat.video.live = false");  // a boolean false reads as missing
    Params request = {{"nat.video.live", ValueOf("q\"'\n]=] ]] \\ end")}};
    Params result;
    ASSERT_EQ(LuaConfigure::GetToParameters(script.L, request, result), 1);
    EXPECT_STREQ(Text(result["nat.video.live"]), "q\"'\n]=] ]] \\ end");
}

TEST_F(Native, GetStopsAtARootThatIsNoGlobalAndKeepsEarlierReads)
{
    // A std::map is walked in key order: "aaa.x" comes before "nat.video.width", so the call stops
    // before it has stored anything. In the second request the nat path sorts first, and its value
    // is kept.
    Params request = {{"aaa.x", ValueOf(1)}, {"nat.video.width", ValueOf(0)}, {"zzz.missing", ValueOf(1)}};
    Params result;
    int count = LuaConfigure::GetToParameters(script.L, request, result);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(result.empty());
    Params ordered = {{"nat.video.width", ValueOf(0)}, {"zzz.missing.x", ValueOf(1)}};
    count = LuaConfigure::GetToParameters(script.L, ordered, result);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(static_cast<int>(result["nat.video.width"]), 1280);
}

TEST_F(Native, SetWritesThroughTheScriptEnvironment)
{
    Params values = {
        {"nat.video.width", ValueOf("640")},
        {"nat.video.codec", ValueOf("a\"b'c]]d]=]e\\n\nf")},
        {"nat.streams['main'].port", ValueOf(8080)},
        {"nat.video.height", ValueOf(2.5)},
        {"nat.ro", ValueOf(9)},
    };
    // Must exist before the write, which logs the read-only message checked at the end.
    LogCapture capture;
    // nat.ro counts as well, although its write is ignored and the value stays 3. The result tells
    // how many entries were processed, not how many took effect.
    EXPECT_EQ(LuaConfigure::SetFromParameters(script.L, values), 5);
    EXPECT_EQ(script.Eval("nat.video.width"), "640");
    EXPECT_EQ(script.Eval("nat.video.codec == 'a\"b\\'c]]d]=]e\\\\n\\nf'"), "true");
    EXPECT_EQ(script.Eval("nat.streams.main.port"), "8080.0");  // declared as a number: a double
    // height is declared as int, so 2.5 loses its fraction.
    EXPECT_EQ(script.Eval("nat.video.height"), "2");
    EXPECT_EQ(script.Eval("nat.ro"), "3");
    EXPECT_TRUE(capture.Has(0, "Write readonly property of 'ro', ignored.\n"));
}

TEST_F(Native, MembersTheExchangeMakesComeAfterTheOthersInPairs)
{
    script.Run("nat.video.zz = 1");
    // mm is listed first, but the map hands out aa before mm, hence the "aa mm" at the end of the
    // expected names. width is already declared, so writing it adds no member and does not move
    // it.
    Params values = {
        {"nat.video.mm", ValueOf(2)}, {"nat.video.aa", ValueOf(3)}, {"nat.video.width", ValueOf(4)}};
    LogCapture capture;
    ASSERT_EQ(LuaConfigure::SetFromParameters(script.L, values), 3);
    script.Run("names = {} for k in pairs(nat.video) do names[#names + 1] = k end");
    // The declared members, then the script's, then the exchange's in the order it wrote them.
    EXPECT_EQ(script.Eval("table.concat(names, ' ')"), "codec height live width zz aa mm");
}

TEST_F(Native, SetFailsAtARootThatIsNoGlobalAfterEarlierEntries)
{
    Params values = {{"nat.video.width", ValueOf(100)}, {"zz_missing.x", ValueOf(1)}};
    LogCapture capture;
    // Unlike GetToParameters, which returns the number of its earlier reads, this gives 0 even
    // though width was written before the bad root was met. A result of 0 therefore does not mean
    // that the tree is unchanged.
    EXPECT_EQ(LuaConfigure::SetFromParameters(script.L, values), 0);
    EXPECT_EQ(script.Eval("nat.video.width"), "100");
    bool logged = false;
    for (const std::string& text : capture.Texts(-1)) {
        // Only the start of the message is compared; what follows the colon is left open.
        logged = logged || text.rfind("Fail set configures:", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

TEST_F(Native, HostileKeysAndValuesCannotRunCode)
{
    script.Run("pwned = false");
    // Pasted into a chunk as plain text, several of these keys would run their own assignment to
    // pwned. As item paths they must neither run nor yield an entry, not even the default from the
    // request.
    const char* keys[] = {
        "nat.video.width = 1 pwned = true --",
        "nat.video.width; pwned = true",
        "nat[(function() pwned = true end)()]",
        "nat.streams['x'] or (function() pwned = true end)() or nat['y']",
        "nat.streams['\\'); pwned = true --']",
        "nat.video.width\npwned = true",
        "nat.video.width--[[",
        "nat.streams[1]];pwned=true;--",
    };
    LogCapture capture;
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        Params values = {{key, ValueOf(1)}};
        LuaConfigure::SetFromParameters(script.L, values);
        Params request = {{key, ValueOf(1)}};
        Params result;
        LuaConfigure::GetToParameters(script.L, request, result);
        EXPECT_EQ(script.Eval("pwned"), "false");
        EXPECT_EQ(result.count(key), 0u);
    }
    const char* values[] = {
        "\" pwned = true --",   "' pwned = true --", "]] pwned = true --[[", "]=] pwned = true --[=[",
        "\\\" pwned = true --", "\n pwned = true",   "\r\" pwned = true --",
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        // Each text crosses the exchange twice: here as a value to be written, and below as the
        // default for live, which is set to false so that the default is used.
        Params set = {{"nat.video.codec", ValueOf(value)}};
        EXPECT_EQ(LuaConfigure::SetFromParameters(script.L, set), 1);
        EXPECT_EQ(script.Eval("pwned"), "false");
        Params request = {{"nat.video.live", ValueOf(value)}};
        Params result;
        script.Run("nat.video.live = false");
        LuaConfigure::GetToParameters(script.L, request, result);
        EXPECT_EQ(script.Eval("pwned"), "false");
        EXPECT_STREQ(Text(result["nat.video.live"]), value);
        // Reads codec through the C API, so the text needs no quoting in the test itself. Three
        // values are pushed and popped together, after the comparison, because the pointer from
        // lua_tostring is only good while the string is on the stack.
        lua_getglobal(script.L, "nat");
        lua_getfield(script.L, -1, "video");
        lua_getfield(script.L, -1, "codec");
        EXPECT_STREQ(lua_tostring(script.L, -1), value);
        lua_pop(script.L, 3);
    }
}

TEST_F(Native, NumbersCrossTheExchangeExactly)
{
    // any is made by the script and has no declared type, so a double is not cut down as it is in
    // an int member.
    script.Run("nat.any = 0");
    // Six significant digits would not be enough: 123456789 would come back as 123457000, and 1/3
    // would differ as well.
    const double doubles[] = {0.1, 1.0 / 3.0, 1e300, -2.5e-300, 123456789.0};
    for (double value : doubles) {
        Params set = {{"nat.any", ValueOf(value)}};
        ASSERT_EQ(LuaConfigure::SetFromParameters(script.L, set), 1);
        Params request = {{"nat.any", ValueOf(0)}};
        Params result;
        LuaConfigure::GetToParameters(script.L, request, result);
        EXPECT_EQ(static_cast<double>(result["nat.any"]), value);
    }
}

TEST_F(Native, ASecondThreadDrivesTheTreeWhileTheScriptThreadIsIdle)
{
    Changes changes;
    LuaConfigure::RegisterChangedCallback(&Changes::Receive, &changes);
    std::atomic<int> got{0};
    std::thread::id workerId;
    // The script thread only waits in join meanwhile, so the Lua state is never used by two
    // threads at once.
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        Params set = {{"nat.video.width", ValueOf(333)}};
        LuaConfigure::SetFromParameters(script.L, set);
        LuaConfigure::Submit();
        Params out;
        LuaConfigure::DumpConfiguresToParameters("nat.video.width", out, false);
        got = static_cast<int>(out["nat.video.width"]);
    });
    // changes and workerId are plain variables; join makes the worker's writes to them visible
    // here.
    worker.join();
    EXPECT_EQ(got.load(), 333);
    EXPECT_EQ(changes.calls, 1);
    // The subscriber runs on the thread that calls Submit, not on the one that registered it or
    // loaded the script.
    EXPECT_EQ(changes.thread, workerId);
    EXPECT_EQ(changes.last.count("nat.video"), 1u);
    EXPECT_EQ(script.Eval("nat.video.width"), "333");
}

TEST(NativeMemory, InstanceOfAndReleaseCyclesLeaveTheHeapFlat)
{
    Script script;
    // Each cycle builds a tree of 100 properties, writes one and releases it. The collector runs
    // twice because Lua frees an object with a finalizer only in a cycle after the one that ran
    // the finalizer. The last Release finds the name already released by the loop.
    script.Run(R"(
        decl = { type = "object", members = {} }
        for i = 1, 100 do decl.members["p" .. i] = { type = "int", value = i } end
        function cycle(n)
            for _ = 1, n do
                local root = CONFIGS.InstanceOf(decl, "mem")
                root.p1 = 5
                CONFIGS.Release("mem")
            end
            collectgarbage() collectgarbage()
            CONFIGS.Release("mem")
        end
    )");
    VESPERLIB::LuaBinding::SetLogLevel(1);  // keep the Destroy lines off the test output
    // A warm-up, so that memory allocated once and then kept is already part of the first
    // measurement.
    script.Run("cycle(50) collectgarbage()");
    // Counts the bytes in allocated blocks, not the size of the process, so freed memory that
    // malloc keeps for reuse is not taken for growth.
    std::size_t before = mallinfo2().uordblks;
    script.Run("cycle(1000) collectgarbage()");
    std::size_t after = mallinfo2().uordblks;
    VESPERLIB::LuaBinding::SetLogLevel(3);
    // Converted before subtracting: the counters are unsigned, and a heap that shrank would
    // otherwise wrap to a huge number.
    long growth = static_cast<long>(after) - static_cast<long>(before);
    // A tree of 100 properties is about 25 KB; 1,000 kept trees would be 25 MB.
    std::printf("heap growth over 1000 cycles: %ld bytes\n", growth);
    // 64 KiB over 1000 cycles is about 65 bytes a cycle, so even one small block lost per tree can
    // fail the test, while a little noise passes.
    EXPECT_LT(growth, 64 * 1024) << "heap grew by " << growth << " bytes";
}
