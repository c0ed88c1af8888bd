// k_lua_linkmesh: the engine's VPN link object, counted so that scripts can hold it. It
// adds no data; its destructor is the engine's.
#pragma once

#include <string>

#include <bonding/bonding.h>
#include <vesper_luabind/LuaBind.h>

#include "Options.h"
#include "PipeInfo.h"

class k_lua_linkmesh : public k_linkmesh, public VESPERLIB::LuaBinding::RefCountedObjectType<int> {
public:
    explicit k_lua_linkmesh(const std::string& path) : k_linkmesh(path) {}
    ~k_lua_linkmesh() override = default;

    std::string lua_create_link(const k_lua_bonding_options_t& options, std::string text);
    bool lua_destroy_link();
    int lua_add_client_pipe(int weight, const char* host, unsigned short port, const char* local);
    bool lua_remove_pipe(int pipe);
    int lua_add_listener(const char* address, unsigned short port);
    bool lua_remove_listener(int listener);
    int lua_get_connections(lua_State* L);
    int lua_get_pipes(lua_State* L);
    const char* lua_get_pipe_state(int pipe);
    k_lua_pipe_info_t lua_get_pipe_info(int pipe);
    k_lua_pipe_info_t lua_get_peer_pipe_info(int pipe);
};

namespace Linkmesh {

// `create_new`: nil or "" means "/dev/net/tun".
VESPERLIB::LuaBinding::RefCountedObjectPtr<k_lua_linkmesh> CreateNew(const char* path);

// A new table holding the first `count` numbers of the list under 1..count.
void PushList(lua_State* L, const std::vector<int>& list, int count);

// The snapshot of a record, all zero when there is none.
k_lua_pipe_info_t Snapshot(const std::shared_ptr<k_pipe_info_t>& record);

}  // namespace Linkmesh
