#include "Link.h"

namespace Linkmesh {

VESPERLIB::LuaBinding::RefCountedObjectPtr<k_lua_linkmesh> CreateNew(const char* path)
{
    const std::string device = path == nullptr || *path == '\0' ? "/dev/net/tun" : path;
    return VESPERLIB::LuaBinding::RefCountedObjectPtr<k_lua_linkmesh>(new k_lua_linkmesh(device));
}

void PushList(lua_State* L, const std::vector<int>& list, int count)
{
    // Clamps the count to what the list holds: 3 for a list of two gives 2, and a negative count
    // gives an empty table.
    const int n =
        count < 0 ? 0 : (count > static_cast<int>(list.size()) ? static_cast<int>(list.size()) : count);
    lua_createtable(L, n, 0);
    for (int i = 1; i <= n; ++i) {
        lua_pushinteger(L, list[static_cast<std::size_t>(i - 1)]);
        lua_rawseti(L, -2, i);
    }
}

k_lua_pipe_info_t Snapshot(const std::shared_ptr<k_pipe_info_t>& record)
{
    // Copies the record, so the script's object neither keeps the engine's record alive nor
    // follows its later changes.
    return record ? k_lua_pipe_info_t(*record) : k_lua_pipe_info_t();
}

namespace {

// The engine fills a list that lives outside the calling frame: the table is built with
// Lua calls that may raise (memory), and a raise must not skip a destructor.
std::vector<int>& Scratch()
{
    // One list per thread, emptied on each call but keeping its capacity. The reference is good
    // until the next Scratch call on the same thread, so use one list before asking for another.
    thread_local std::vector<int> list;
    list.clear();
    return list;
}

}  // namespace

}  // namespace Linkmesh

std::string k_lua_linkmesh::lua_create_link(const k_lua_bonding_options_t& options, std::string text)
{
    return create_link(options, text);
}

bool k_lua_linkmesh::lua_destroy_link()
{
    return destroy_link();
}

int k_lua_linkmesh::lua_add_client_pipe(int weight, const char* host, unsigned short port, const char* local)
{
    return bonding().add_client_pipe(weight, host, port, local);
}

bool k_lua_linkmesh::lua_remove_pipe(int pipe)
{
    return bonding().remove_pipe(pipe);
}

int k_lua_linkmesh::lua_add_listener(const char* address, unsigned short port)
{
    return bonding().add_listener(address, port);
}

bool k_lua_linkmesh::lua_remove_listener(int listener)
{
    return bonding().remove_listener(listener);
}

int k_lua_linkmesh::lua_get_connections(lua_State* L)
{
    std::vector<int>& list = Linkmesh::Scratch();
    const int n = bonding().get_connections(list);
    Linkmesh::PushList(L, list, n);
    return 1;
}

int k_lua_linkmesh::lua_get_pipes(lua_State* L)
{
    std::vector<int>& list = Linkmesh::Scratch();
    const int n = bonding().get_pipes(list);
    Linkmesh::PushList(L, list, n);
    return 1;
}

const char* k_lua_linkmesh::lua_get_pipe_state(int pipe)
{
    return Linkmesh::StateName(bonding().get_pipe_state(pipe));
}

k_lua_pipe_info_t k_lua_linkmesh::lua_get_pipe_info(int pipe)
{
    return Linkmesh::Snapshot(bonding().get_pipe_info(pipe));
}

k_lua_pipe_info_t k_lua_linkmesh::lua_get_peer_pipe_info(int pipe)
{
    return Linkmesh::Snapshot(bonding().get_peer_pipe_info(pipe));
}
