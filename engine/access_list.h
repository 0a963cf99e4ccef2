// The `access_control_list` option: "+"/"-" IPv4 subnets, the last match wins.
#pragma once

#include <cstdint>

// Verdict for a client address (host order, first octet in the high byte): 1 allowed,
// 0 denied, -1 the list is malformed. A null list allows everyone. A malformed list
// must be taken as a refusal by the caller: only 1 admits a client.
int check_access_list(const char* list, uint32_t client_address);

// Reads "a.b.c.d" or "a.b.c.d/n" at the start of text into network (as written, not
// masked) and mask. Result: characters read (> 0), or 0 when there is no valid subnet.
int parse_subnet(const char* text, uint32_t* network, uint32_t* mask);
