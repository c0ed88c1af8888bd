// The script interface of the scaler controller: VPROC.createNew, the class WrapVPROC and
// the global format constants. Every method forwards to one controller operation; the
// objects carry no state of their own, all share the one process-global controller.
#include <stdio.h>

#include <exception>

#include <vesper_luabind/LuaBind.h>
#include <vesper_luabind/Module.h>

#include "Constants.h"
#include "Controller.h"
#include "Osd.h"

using VESPERLIB::LuaBinding::RefCountedObjectPtr;
using VESPERLIB::LuaBinding::RefCountedObjectType;

namespace {

// Cuts a script integer to the width of an operation's int argument without letting a
// value outside int's range wrap into a valid one: such values become -1 (never valid).
int IntArgument(lua_Integer v)
{
    return v < INT32_MIN || v > INT32_MAX ? -1 : static_cast<int>(v);
}

class WrapVPROC : public RefCountedObjectType<int> {
public:
    int Care() { return VPROC_Care(); }
    int SetSourceFormat(lua_Integer f) { return VPROC_SetSourceFormat(IntArgument(f)); }
    int SetSourcePixelRepeat(double r) { return VPROC_SetSourcePixelRepeat(r); }
    int SetDestFormat(lua_Integer f) { return VPROC_SetDestFormat(IntArgument(f)); }
    int SetSourceCrop(double x, double y, double w, double h) { return VPROC_SetSourceCrop(x, y, w, h); }
    int ResetSourceCrop() { return VPROC_SetSourceCrop(0, 0, 0, 0); }
    int SetDestWindow(double w, double h) { return VPROC_SetDestWindow(w, h); }
    int ResetDestWindow() { return VPROC_SetDestWindow(1.0, 1.0); }

    int GetSourceCrop(lua_State* L)
    {
        unsigned short x = 0, y = 0, w = 0, h = 0;
        VPROC_GetSourceCrop(&x, &y, &w, &h);
        PushFields(L, {{"cropX", x}, {"cropY", y}, {"cropW", w}, {"cropH", h}});
        return 1;
    }

    int GetDestWindow(lua_State* L)
    {
        unsigned short x = 0, y = 0, w = 0, h = 0;
        VPROC_GetDestWindow(&x, &y, &w, &h);
        PushFields(L, {{"offsetX", x}, {"offsetY", y}, {"destW", w}, {"destH", h}});
        return 1;
    }

    int GetOutputInfo(lua_State* L)
    {
        unsigned short w = 0, h = 0;
        double rate = 0;
        VPROC_GetOutputInfo(&w, &h, &rate);
        PushFields(L, {{"width", w}, {"height", h}});
        lua_pushstring(L, "frameRate");
        lua_pushnumber(L, rate);
        lua_rawset(L, -3);
        return 1;
    }

    // ShowPrompt{title = ..., message = ..., lock = ...}: the last argument is the options
    // table; without one, or without a message, nothing is shown.
    int ShowPrompt(lua_State* L)
    {
        const int options = lua_gettop(L);
        if (options < 2 || lua_type(L, options) != LUA_TTABLE) {
            return 0;
        }
        const char* title = TextField(L, options, "title", "HDMI/VGA ENCODER");
        const char* message = TextField(L, options, "message", nullptr);
        lua_getfield(L, options, "lock");
        lua_Integer lock = 0;
        if (!lua_isnil(L, -1)) {
            int isInteger = 0;
            lock = lua_tointegerx(L, -1, &isInteger);
            if (!isInteger) {
                return luaL_error(L, "bad field 'lock' in options (integer expected, got %s)",
                                  lua_type(L, -1) == LUA_TNUMBER ? "number with a fraction"
                                                                 : luaL_typename(L, -1));
            }
        }
        if (message != nullptr) {
            // A lock outside int's range still locks.
            VPROC_ShowPrompt(title, message,
                             lock == 0 ? 0
                                       : (lock < INT32_MIN || lock > INT32_MAX ? 1 : static_cast<int>(lock)));
        }
        return 0;
    }

    int HidePrompt() { return VPROC_HidePrompt(); }
    int SetBluePattern(int p) { return VPROC_SetBluePattern(p); }
    int SetBluePatternColor(lua_Integer r, lua_Integer g, lua_Integer b, lua_Integer a)
    {
        return VPROC_SetBluePatternColor(Low16(r), Low16(g), Low16(b), Low16(a));
    }
    int ShowBlue() { return VPROC_ShowBlue(); }
    int HideBlue() { return VPROC_HideBlue(); }
    int IsBlue() { return VPROC_IsBlue(); }
    int SetBrightness(lua_Integer v) { return VPROC_SetBrightness(Low8(v)); }
    int SetContrast(lua_Integer v) { return VPROC_SetContrast(Low8(v)); }
    int SetSaturation(lua_Integer v) { return VPROC_SetSaturation(Low8(v)); }
    int SetHue(lua_Integer v) { return VPROC_SetHue(Low8(v)); }
    int SetSourceMode(lua_Integer m) { return VPROC_SetSourceMode(Low8(m)); }
    int SetOutMode(lua_Integer m) { return VPROC_SetOutMode(Low16(m)); }
    int SetOutAtLeftTopCorner(lua_Integer v) { return VPROC_SetOutAtLeftTopCorner(Low8(v)); }
    int SetFreeze(bool on) { return VPROC_FreezeMain(on ? 1 : 0); }
    int SetSourceYCOffset(lua_Integer off)
    {
        return VPROC_SetSrcYCOffset(off < -3 || off > 3 ? 0 : static_cast<int>(off));  // outside: code 0
    }
    int SetSourceCbCrSwap(bool on) { return VPROC_SetSrcCbCrSwap(on ? 1 : 0); }

private:
    struct Field {
        const char* name;
        lua_Integer value;
    };

    static void PushFields(lua_State* L, std::initializer_list<Field> fields)
    {
        lua_createtable(L, 0, static_cast<int>(fields.size()) + 1);
        for (const Field& f : fields) {
            lua_pushstring(L, f.name);
            lua_pushinteger(L, f.value);
            lua_rawset(L, -3);
        }
    }

    // A text field of the options table: a string, a number (converted) or absent.
    static const char* TextField(lua_State* L, int options, const char* name, const char* fallback)
    {
        lua_getfield(L, options, name);
        const int type = lua_type(L, -1);
        if (type == LUA_TNIL) {
            lua_pop(L, 1);
            return fallback;
        }
        if (type != LUA_TSTRING && type != LUA_TNUMBER) {
            luaL_error(L, "bad field '%s' in options (string expected, got %s)", name, luaL_typename(L, -1));
            return nullptr;
        }
        // Left on the stack (converted in place for a number) so that the text lives until
        // the call returns.
        return lua_tostring(L, -1);
    }

    static unsigned char Low8(lua_Integer v)
    {
        return static_cast<unsigned char>(static_cast<lua_Unsigned>(v) & 0xFFu);
    }
    static unsigned short Low16(lua_Integer v)
    {
        return static_cast<unsigned short>(static_cast<lua_Unsigned>(v) & 0xFFFFu);
    }
};

// VPROC.createNew(device, busAddress): brings the chip up; a new object, or nil when the
// bus cannot be opened or the chip does not come up (the reason is printed). A nil
// device passes no path.
int createNew(lua_State* L)
{
    // The whole string: a zero byte in it is refused by the open, not cut off here.
    size_t deviceLength = 0;
    const char* device = VESPERLIB::LuaBinding::optString(L, 1, nullptr, &deviceLength);
    // An address outside int's range becomes -1, which the open refuses as it refuses every
    // address outside the bus's range: never cut to another, valid one.
    const int address = IntArgument(VESPERLIB::LuaBinding::checkInteger(L, 2));
    // No C++ exception may leave this raw function: the message is kept and raised once
    // the handler is gone.
    char failure[128] = {0};
    int status = -1;
    WrapVPROC* object = nullptr;
    try {
        status = Vproc::InitOnDevice(device, deviceLength, address);
        if (status == 0) {
            object = new WrapVPROC();
        }
    } catch (const std::exception& e) {
        snprintf(failure, sizeof failure, "%s", e.what());
    }
    if (failure[0] != '\0') {
        return luaL_error(L, "%s", failure);
    }
    if (object == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    // A push that runs out of memory lets the object go before its error is raised.
    return VESPERLIB::LuaBinding::pushCounted(L, object);
}

int Register(lua_State* L)
{
    using namespace VESPERLIB::LuaBinding;
    // clang-format off
    getGlobalNamespace(L)
        .beginNamespace("VPROC")
            .beginClass<WrapVPROC>("WrapVPROC")
                .addFunction("Care", &WrapVPROC::Care)
                .addFunction("SetSourceFormat", &WrapVPROC::SetSourceFormat)
                .addFunction("SetSourcePixelRepeat", &WrapVPROC::SetSourcePixelRepeat)
                .addFunction("SetDestFormat", &WrapVPROC::SetDestFormat)
                .addFunction("SetSourceCrop", &WrapVPROC::SetSourceCrop)
                .addFunction("ResetSourceCrop", &WrapVPROC::ResetSourceCrop)
                .addFunction("SetDestWindow", &WrapVPROC::SetDestWindow)
                .addFunction("ResetDestWindow", &WrapVPROC::ResetDestWindow)
                .addCFunction("GetSourceCrop", &WrapVPROC::GetSourceCrop)
                .addCFunction("GetDestWindow", &WrapVPROC::GetDestWindow)
                .addCFunction("GetOutputInfo", &WrapVPROC::GetOutputInfo)
                .addCFunction("ShowPrompt", &WrapVPROC::ShowPrompt)
                .addFunction("HidePrompt", &WrapVPROC::HidePrompt)
                .addFunction("SetBluePattern", &WrapVPROC::SetBluePattern)
                .addFunction("SetBluePatternColor", &WrapVPROC::SetBluePatternColor)
                .addFunction("ShowBlue", &WrapVPROC::ShowBlue)
                .addFunction("HideBlue", &WrapVPROC::HideBlue)
                .addFunction("IsBlue", &WrapVPROC::IsBlue)
                .addFunction("SetBrightness", &WrapVPROC::SetBrightness)
                .addFunction("SetContrast", &WrapVPROC::SetContrast)
                .addFunction("SetSaturation", &WrapVPROC::SetSaturation)
                .addFunction("SetHue", &WrapVPROC::SetHue)
                .addFunction("SetSourceMode", &WrapVPROC::SetSourceMode)
                .addFunction("SetOutMode", &WrapVPROC::SetOutMode)
                .addFunction("SetOutAtLeftTopCorner", &WrapVPROC::SetOutAtLeftTopCorner)
                .addFunction("SetFreeze", &WrapVPROC::SetFreeze)
                .addFunction("SetSourceYCOffset", &WrapVPROC::SetSourceYCOffset)
                .addFunction("SetSourceCbCrSwap", &WrapVPROC::SetSourceCbCrSwap)
            .endClass()
            .addCFunction("createNew", &createNew)
        .endNamespace();
    // clang-format on
    for (const Vproc::ConstantTable& table : Vproc::kConstantTables) {
        for (size_t i = 0; i < table.count; ++i) {
            lua_pushinteger(L, table.rows[i].value);
            lua_setglobal(L, table.rows[i].name);
        }
    }
    lua_getglobal(L, "VPROC");  // for `require`
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(vproc, Register)
