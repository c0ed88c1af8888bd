// Faults that a hostile peer, a native thread or a long-running script met, each with the
// fixture that showed it: code run from a parameter key, counts corrupted by a native
// dump, native recursion without a bound, replaced sub-trees piling up, a lock left held
// by a Lua error.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Registry.h"
#include "support/ScriptHost.h"
#include "Support.h"
#include "vesper_support/testing/LogCapture.h"
#include "vesper_support/testing/LogSink.h"

using PrefvaultTest::ScriptHost;
using VESPERLIB::LuaConfigure;
using VESPERLIB::SmartValue;
using VESPERLIB::LuaBinding::LogCapture;
using VESPERLIB::Prefvault::IntOf;
using VESPERLIB::Prefvault::StringOf;
using VESPERLIB::Prefvault::Text;
using VESPERLIB::Prefvault::ValueOf;
using Params = std::map<std::string, SmartValue>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Part of the sanitizer runtimes (sanitizer/allocator_interface.h, not installed with gcc).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Heap bytes in use (the sanitizers keep freed blocks in quarantine, so resident memory
// says nothing there; their allocator counts what is live).
std::size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // mallinfo2 counts in size_t, where the older mallinfo counts in int and would wrap on a large
    // heap.
    return mallinfo2().uordblks;
#endif
}

// Table writes of the flat-memory test: the figure of the report, fewer under the
// sanitizers, whose every lock and count is many times slower (a sub-tree left behind per
// write still shows as megabytes there).
#if defined(__SANITIZE_THREAD__)
const int kFlatWrites = 40000;
#elif defined(__SANITIZE_ADDRESS__)
const int kFlatWrites = 100000;
#else
const int kFlatWrites = 500000;
#endif

// The key of the report: its bracket step holds a double quote and "]]", so that a
// long-bracket literal after "r[" ended early and the tail ran.
const std::string kHostileKey = "hk.s['x\"]];end;os.execute(\"id\");function g() --']";
// Run as code, the part after "]]" would set the global hacked to 'text'. The tests therefore look
// for "nil" in hacked, and compare the stored text with this one to see that nothing was cut or
// altered.
const std::string kHostileText = "x\"]];hacked='text';--[==[ ]=] '";

// os.execute is replaced by a function that only notes the call in hacked, so a key that did run
// would start no command and would still be seen. The hk tree gives the tests an integer, a text
// and an array instance to reach next to the hostile key.
const char* const kHostileTree = R"(
    hacked = nil
    os.execute = function() hacked = "os.execute" end
    hk = CONFIGS.InstanceOf({ type = "object", members = {
        video = { type = "object", members = { width = { type = "int", value = 1280 } } },
        name = "box",
        streams = { type = "array", instances = { 1, "main" },
                    item = { type = "object", members = { port = 554 } } },
    } }, "hk")
)";

// Runs `work` on a thread with a stack of `bytes`; false when it did not end in time.
bool RunOnStack(std::size_t bytes, const std::function<void()>& work, int seconds)
{
    // Owned by the caller and the thread together. After a timeout the caller returns while the
    // thread may still be running, and the promise must then outlive the caller's frame.
    struct Job {
        std::function<void()> work;
        std::promise<void> done;
    };
    auto job = std::make_shared<Job>();
    job->work = work;
    std::future<void> finished = job->done.get_future();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    // pthread_create passes a single void*, so the thread's share of the job travels in a heap
    // copy of the pointer. Exactly one side deletes that copy: the thread once it has taken its
    // own share, or the caller below when no thread was started.
    auto* held = new std::shared_ptr<Job>(job);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::shared_ptr<Job> own = *static_cast<std::shared_ptr<Job>*>(arg);
            delete static_cast<std::shared_ptr<Job>*>(arg);
            own->work();
            own->done.set_value();
            return nullptr;
        },
        held);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete held;
        return false;
    }
    if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        pthread_detach(thread);  // hung: left behind, the test fails
        return false;
    }
    // The future is ready by now, so the join waits only for the thread's last steps, among them
    // the release of its share of the job.
    pthread_join(thread, nullptr);
    return true;
}

// A native dump on its own thread; -1 when it did not return within the time.
int DumpWithin(int seconds)
{
    // Shared with the detached thread for the same reason as the job above: on a timeout this
    // function returns first, and a late set_value still needs a living promise.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> answer = result->get_future();
    std::thread([result]() {
        Params out;
        // Detached, because a std::thread that is destroyed while joinable ends the process, and
        // joining a dump that hangs would hang the test with it.
        result->set_value(LuaConfigure::DumpConfiguresToParameters("", out, false));
    }).detach();
    if (answer.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        return -1;
    }
    return answer.get();
}

}  // namespace

// ---- no request key or name becomes code ---------------------------------------------------

TEST(Hardening, HostileKeyRunsNoCodeThroughTheReadExchange)
{
    ScriptHost script;
    ASSERT_EQ(script.Run(kHostileTree), "");
    // The values sent differ from those in the tree, 0 against 1280 and an empty text against
    // "box", so a result that only echoed the request would not pass.
    Params request = {{kHostileKey, ValueOf("d")},
                      {"hk.video.width", ValueOf(0)},
                      {"hk.name", ValueOf("")},
                      {"hk.streams['main'].port", ValueOf(0)}};
    Params result;
    LogCapture capture;
    // Three of the four keys name real properties and have to be answered. The lower bound leaves
    // open whether the hostile key is counted as well.
    EXPECT_GE(LuaConfigure::GetToParameters(script.L, request, result), 3);
    EXPECT_EQ(script.Eval("hacked"), "nil");
    EXPECT_EQ(IntOf(result["hk.video.width"]), 1280);
    EXPECT_EQ(StringOf(result["hk.name"]), "box");
    EXPECT_EQ(IntOf(result["hk.streams['main'].port"]), 554);
    // googletest evaluates the streamed part only when the check fails, so element 0 is read only
    // if there is at least one text.
    EXPECT_TRUE(capture.Texts(-1).empty()) << capture.Texts(-1)[0];
    LuaConfigure::Release("hk");
}

TEST(Hardening, HostileKeyAndValueRunNoCodeThroughTheWriteExchange)
{
    ScriptHost script;
    ASSERT_EQ(script.Run(kHostileTree), "");
    Params values = {
        {kHostileKey, ValueOf("v")}, {"hk.video.width", ValueOf(640)}, {"hk.name", ValueOf(kHostileText)}};
    LogCapture capture;
    // Three keys go in and three must be counted, the hostile one included.
    EXPECT_EQ(LuaConfigure::SetFromParameters(script.L, values), 3);
    EXPECT_EQ(script.Eval("hacked"), "nil");
    EXPECT_EQ(script.Eval("hk.video.width"), "640");
    // Read back through the native dump and not through Eval, so the text is compared byte for
    // byte without having to pass through another piece of Lua source.
    Params out;
    LuaConfigure::DumpConfiguresToParameters("hk.name", out, false);
    EXPECT_EQ(StringOf(out["hk.name"]), kHostileText);
    EXPECT_TRUE(capture.Texts(-1).empty()) << capture.Texts(-1)[0];
    LuaConfigure::Release("hk");
}

TEST(Hardening, HostileMemberAndInstanceNamesRunNoCodeThroughTheSavedFile)
{
    ScriptHost script;
    // The process id in the name keeps test processes that run at the same time from writing to
    // each other's file.
    std::string file = "/tmp/prefvault_hostile_" + std::to_string(::getpid()) + ".lua";
    // Names with both quotes and "]]", and a line feed, broke the whole file before: every
    // value came back as its default at the next start.
    std::string code = R"(
        local file = ...
        hacked = nil
        local bad = 'x"]];hacked="member";--'
        local lf = "line\nfeed ]] '\""
        local inst = "y'\"]]; hacked = 'instance' --"
        local function declaration()
            return { type = "object", members = {
                [bad] = "a", [lf] = "b", plain = 1,
                streams = { type = "array", instances = { inst, "main" },
                            item = { type = "object", members = { port = 554 } } },
            } }
        end
        hf = CONFIGS.InstanceOf(declaration(), "hf")
        hf[bad] = "A"
        hf[lf] = "B"
        hf.plain = 2
        hf.streams[inst].port = 80
        assert(hf:SaveTo(file))
        CONFIGS.Release("hf")
        hf = CONFIGS.InstanceOf(declaration(), "hf")
        assert(hf:LoadFile(file))
        return table.concat({ hf[bad], hf[lf], tostring(hf.plain), tostring(hf.streams[inst].port),
                              tostring(hf.streams.main.port), tostring(hacked) }, "|")
    )";
    LogCapture capture;
    ASSERT_EQ(luaL_loadstring(script.L, code.c_str()), LUA_OK);
    // The path becomes the chunk's "..." argument, so it needs no quoting inside the Lua source.
    lua_pushstring(script.L, file.c_str());
    ASSERT_EQ(lua_pcall(script.L, 1, 1, 0), LUA_OK) << lua_tostring(script.L, -1);
    // The tree is released and declared anew before the load, so A, B, 2.0 and 80.0 can only come
    // from the file; the declaration alone would give a, b, 1.0 and 554.0. The port of "main" was
    // never changed and stays 554.0. Members declared by a plain number hold doubles, hence the
    // ".0". The closing nil shows that no name ran as code.
    EXPECT_EQ(std::string(lua_tostring(script.L, -1)), "A|B|2.0|80.0|554.0|nil");
    lua_pop(script.L, 1);
    EXPECT_TRUE(capture.Texts(-1).empty()) << capture.Texts(-1)[0];
    LuaConfigure::Release("hf");
    std::remove(file.c_str());
}

// ---- native threads cannot corrupt the counts ----------------------------------------------

TEST(Hardening, NativeDumpWhileTheScriptWritesWithCallbacksAndWalksTheTree)
{
    ScriptHost script;
    ASSERT_EQ(script.Run(R"(
        th = CONFIGS.InstanceOf({ type = "object", members = {
            video = { type = "object", members = {
                width = { type = "int", value = 1, onWrite = function(o, p, v)
                    p:InternalSetInt(v)
                    local parent, root = p:Parent(), p:Root()
                    return parent ~= nil and root ~= nil
                end },
                height = 2,
            } },
            streams = { type = "array", instances = { 1, 2, 3 },
                        item = { type = "object", members = { port = 554 } } },
        } }, "th")
        function work(n)
            for i = 1, n do
                th.video.width = i
                th.video.height = i
                local a, b = th.streams[1]:Parent(), th.streams[2]:Root()
                th.streams[3].port = i
                if i % 1000 == 0 then collectgarbage() end
            end
        end
    )"),
              "");
    // started holds the script back until one dump has finished, so the dumper is known to be
    // running when the writes begin. stop ends its loop.
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::atomic<int> dumps{0};
    std::atomic<int> wrongSizes{0};
    std::thread dumper([&]() {
        while (!stop.load()) {
            Params out;
            // Five properties: video.width, video.height and one port for each of the three stream
            // instances. The script changes values but adds and removes nothing, so each dump must
            // find the same number however it overlaps with the writes.
            if (LuaConfigure::DumpConfiguresToParameters("th", out, false) != 5) {
                ++wrongSizes;
            }
            ++dumps;
            started.store(true);
        }
    });
    while (!started.load()) {
        std::this_thread::yield();
    }
    // Each pass asks for Parent and Root handles, in the width callback and in the loop, and every
    // 1000th pass collects the garbage, five times in all. Handles are thus made and dropped on
    // this thread while the other one walks the same tree.
    EXPECT_EQ(script.Run("work(5000)"), "");
    stop.store(true);
    // The dumper uses locals of this test by reference, so it must have ended before they go.
    // After the join the counters are final too.
    dumper.join();
    EXPECT_GT(dumps.load(), 0);
    EXPECT_EQ(wrongSizes.load(), 0);
    EXPECT_EQ(script.Eval("th.streams[3].port"), "5000.0");  // declared by a number: a double
    LuaConfigure::Release("th");
}

// ---- no native recursion without a bound ---------------------------------------------------

TEST(Hardening, CyclesAndDeepChainsAreRefusedOnASmallStack)
{
    std::string outcome;
    std::size_t refusedWrites = 0;
    // 256 KiB is small on purpose: at only 100 bytes of stack a level, recursion through the 50000
    // nested tables below would need about 5 MB and overflow it.
    bool ended = RunOnStack(
        256 * 1024,
        [&]() {
            ScriptHost script;
            LogCapture capture;
            // Each refusal adds one word to the outcome: an object that is its own member, an
            // array that is its own item, a declaration 50000 levels deep, and a chain grown by
            // reading node.a. That chain ends with node at level 32, so the table then written to
            // node.n lies below the limit. chain.x comes last, to show that the tree still
            // answers.
            outcome = script.Eval(R"((function()
                local out = {}
                local d = { type = "object", members = {} }
                d.members.again = d
                local ok, e = pcall(CONFIGS.InstanceOf, d, "cyc1")
                out[#out + 1] = tostring(ok) .. ":" .. tostring(e):match("contains itself") 
                local a = { type = "array", instances = { 1 } }
                a.item = a
                ok, e = pcall(CONFIGS.InstanceOf, { type = "object", members = { arr = a } }, "cyc2")
                out[#out + 1] = tostring(ok) .. ":" .. tostring(e):match("contains itself")
                local deep = { type = "object", members = {} }
                local cur = deep
                for i = 1, 50000 do
                    local n = { type = "object", members = {} }
                    cur.members.x = n
                    cur = n
                end
                ok, e = pcall(CONFIGS.InstanceOf, deep, "deep")
                out[#out + 1] = tostring(ok) .. ":" .. tostring(e):match("deeper than 32 levels")
                chain = CONFIGS.InstanceOf({ type = "object", members = { x = 1 } }, "chain")
                local node, levels = chain, 0
                ok, e = pcall(function()
                    for i = 1, 40000 do node = node.a; levels = levels + 1 end
                end)
                out[#out + 1] = tostring(ok) .. ":" .. tostring(e):match("deeper than 32 levels") .. ":" .. levels
                CONFIGS.Submit()
                local nest = {}
                local c = nest
                for i = 1, 50000 do c.n = {}; c = c.n end
                node.n = nest
                chain.loop = nest
                CONFIGS.Submit()
                out[#out + 1] = chain.x
                return table.concat(out, " ")
            end)())");
            refusedWrites = 0;
            // Writes that reach too deep raise no Lua error; they are dropped with a log message,
            // so the messages are counted here.
            for (const std::string& text : capture.Texts(0)) {
                refusedWrites += text.find("would lie deeper than 32 levels, ignored") != std::string::npos;
            }
            // Releasing the tree inside the job holds its teardown to the small stack as well. The
            // script host is closed there too, when the lambda ends.
            LuaConfigure::Release("chain");
        },
        60);
    ASSERT_TRUE(ended);
    // The 32 is the number of node.a steps that worked before the 33rd was refused. The last word
    // is the value of chain.x, 1.0 because a plain number declares a double.
    EXPECT_EQ(outcome, "false:contains itself false:contains itself false:deeper than 32 levels "
                       "false:deeper than 32 levels:32 1.0");
    EXPECT_GE(refusedWrites, 1u);
}

// ---- replaced sub-trees do not pile up -----------------------------------------------------

TEST(Hardening, TableWritesWithoutSubmitKeepMemoryFlat)
{
    // The progress notes of every freed item would make this test about standard error.
    struct Quiet {
        // The member initialiser runs before the constructor body, so the old level is saved
        // before it is set to 0. quiet is declared ahead of script and so destroyed after it,
        // which keeps the closing of the script host silent too.
        int saved = VESPERLIB::LuaBinding::GetLogLevel();
        Quiet() { VESPERLIB::LuaBinding::SetLogLevel(0); }
        ~Quiet() { VESPERLIB::LuaBinding::SetLogLevel(saved); }
    } quiet;
    ScriptHost script;
    ASSERT_EQ(script.Run(R"(
        flat = CONFIGS.InstanceOf({ type = "object", members = {
            status = { type = "object", members = { state = "idle" } } } }, "flat")
        function writes(n)
            for i = 1, n do
                flat.status = { state = "run", detail = { step = i, note = { text = "x" } } }
            end
        end
        writes(1)
        held = flat.status.detail   -- a replaced sub-tree the script still holds keeps working
    )"),
              "");
    // A first tenth of the writes lets the heap reach its usual size before it is measured. With
    // 500000 writes, 50000 run here and 450000 are measured.
    const int warmUp = kFlatWrites / 10;
    ASSERT_EQ(script.Run("writes(" + std::to_string(warmUp) + ") collectgarbage()"), "");
    // The check below allows 4 MiB of growth, or 4194304 bytes. Over 450000 measured writes that
    // is about 9 bytes a write, and over the 36000 of the smallest setting about 116, so a
    // sub-tree kept for every write would go past it in each build.
    std::size_t before = HeapInUse();
    ASSERT_EQ(script.Run("writes(" + std::to_string(kFlatWrites - warmUp) + ") collectgarbage()"), "");
    std::size_t after = HeapInUse();
    EXPECT_LT(VESPERLIB::Prefvault::WaitingTrees(), 1000u);
    // Before, every write left its replaced sub-tree behind: about 700 bytes each.
    EXPECT_LT(after, before + 4 * 1024 * 1024) << "heap bytes before " << before << ", after " << after;
    // held was taken after the first write and has been replaced many times since. It must still
    // give its own values, step 1 and not that of a later write, and the path it had in the tree.
    EXPECT_EQ(script.Eval("held.note.text .. held.step"), "x1.0");
    EXPECT_EQ(script.Eval("held.note:WhoAmI()"), "flat.status.detail.note");
    LuaConfigure::Release("flat");
}

// ---- no lock is left held by a Lua error ---------------------------------------------------

TEST(Hardening, CallbackChangingTheAppliedTableLeavesNoLockHeld)
{
    ScriptHost script;
    // Setting the visited slot to nil and then adding 64 keys makes Lua rebuild the table without
    // that slot, so the next traversal step no longer finds its key. The error thus rises in the
    // middle of applying the table, after a callback has returned.
    ASSERT_EQ(script.Run(R"(
        -- Each write empties the slot being visited and grows the table: the traversal of
        -- the table being applied then fails with "invalid key to 'next'".
        local function meddle(o, p, v)
            victim[p:Name()] = nil
            for i = 1, 64 do victim["n" .. i] = i end
            p:InternalSetInt(v)
            return true
        end
        lk = CONFIGS.InstanceOf({ type = "object", members = { obj = { type = "object", members = {
            a = { type = "int", value = 0, onWrite = meddle },
            b = { type = "int", value = 0, onWrite = meddle },
            c = { type = "int", value = 0, onWrite = meddle },
        } } } }, "lk")
    )"),
              "");
    struct Door {
        const char* name;
        const char* write;
    } doors[] = {
        {"write hook", "lk.obj = victim"},
        {"FromTable", "lk.obj:FromTable(victim)"},
    };
    // victim is built anew for each way of writing, since the callback has emptied slots and added
    // keys in the one before.
    for (const Door& door : doors) {
        SCOPED_TRACE(door.name);
        std::string error = script.Run(std::string("victim = { a = 1, b = 2, c = 3 } ") + door.write);
        EXPECT_NE(error.find("invalid key to 'next'"), std::string::npos) << error;
        // Three is the count of a, b and c. A lock still held after the error would keep the dump
        // waiting, and DumpWithin would return -1 after ten seconds.
        EXPECT_EQ(DumpWithin(10), 3) << "a native dump after the error did not return";
    }
    // The callback runs here as well, but it changes victim and not the table being applied, so
    // this traversal reaches its end and the value is stored.
    EXPECT_EQ(script.Run("lk.obj = { a = 7 }"), "");
    EXPECT_EQ(script.Eval("lk.obj.a"), "7");
    LuaConfigure::Release("lk");
}
