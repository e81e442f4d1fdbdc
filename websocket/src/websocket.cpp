#include <websocket/websocket.hpp>
