#pragma once
// The action and query globals of the scripts: action_<name> for each row of the action list
// and query_<name> for each row of the query list, calling the same entries as the routes.
struct lua_State;

// Write the globals (raw); they run in the queries and actions registration slots.
void lua_register_queries(lua_State* L);
void lua_register_actions(lua_State* L);
// Installs both into their slots.
void lua_api_install();
