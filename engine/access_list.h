// The `access_control_list` option: "+"/"-" IPv4 subnets, the last match wins.
#pragma once

#include <cstddef>
#include <cstdint>

// Verdict for a client address (host order, first octet in the high byte): 1 allowed,
// 0 denied, -1 the list is malformed. A null list allows everyone. A malformed list
// must be taken as a refusal by the caller: only 1 admits a client.
int check_access_list(const char* list, uint32_t client_address);

// Reads "a.b.c.d" or "a.b.c.d/n" at the start of text into network (the address with
// the bits below its prefix cleared) and mask. Result: characters read (> 0), or 0 when
// there is no valid subnet.
int parse_subnet(const char* text, uint32_t* network, uint32_t* mask);

// An item whose address has bits below its prefix ("-127.0.0.1/8"). It is taken as its
// network ("-127.0.0.0/8"), which may not be what its writer meant: worth a warning.
struct LooseAccessItem {
    const char* item;        // inside the list, as written: its sign up to its ',' or the end
    size_t length;
    uint32_t network;        // what the item is taken as
    unsigned prefix_length;
    const char* rest;        // the start of the next item, where a further search begins
};

// Finds the first loose item at or after `from`, the start of an item of a list. Result:
// 1 with `found` filled; 0 when no later item is loose, or at a malformed item.
int find_loose_access_item(const char* from, LooseAccessItem* found);
