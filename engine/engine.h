// The engine's public interface for a host: create a server with an event handler, set
// its options, share its listeners with a second server, poll it from a thread of its
// own, and answer requests with the reply calls.
#pragma once

#include "engine/http_records.h"  // RequestInfo, HttpEvent codes, EventHandler
#include "engine/http_server.h"   // new_http_server, apply_option, share_listeners
#include "engine/reply.h"         // reply_status, reply_header, reply_send_chunk, ...
#include "engine/socket_layer.h"  // poll_sockets, start_worker_thread
#include "engine/text_helpers.h"  // find_header, match_pattern
