#pragma once

// The WebSocket layer's server side in one include, for the HTTP server
// (tarvik/) that drives it.
//
// The layer has no thread of its own: HTTP workers drive it from their loop
// and pool threads. Lock order: a manager's `lock`, then a record's
// `cleanup`, then its connection's write `lock`; the pools' mutexes are leaves.

#include <websocket/server/config.hpp>
#include <websocket/server/conn.hpp>
#include <websocket/server/conn_manager.hpp>
#include <websocket/server/dispatch.hpp>
#include <websocket/server/handler.hpp>
#include <websocket/server/non_blocking_base.hpp>
#include <websocket/server/peer_address.hpp>
#include <websocket/server/worker.hpp>
#include <websocket/server/worker_state.hpp>
