// Checking a client address against the access control list.
#include "engine/access_list.h"

#include <cstddef>

static const unsigned MAX_OCTET = 255;
static const unsigned MAX_PREFIX_LENGTH = 32;

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips blanks, then reads decimal digits up to `limit`. Refuses a sign, an empty
// number and any value above the limit, before it could overflow.
static bool read_bounded_number(const char* text, size_t* pos, unsigned limit, unsigned* out)
{
    size_t i = *pos;
    while (is_blank(text[i]))
        i++;
    if (text[i] < '0' || text[i] > '9')
        return false;
    unsigned value = 0;
    while (text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > limit)
            return false;
        i++;
    }
    *pos = i;
    *out = value;
    return true;
}

// The subnet at the start of text: its address as written, its prefix length and the
// characters read (0: no valid subnet).
static int read_subnet(const char* text, uint32_t* address, unsigned* prefix_length)
{
    unsigned octets[4];
    size_t pos = 0;
    for (int k = 0; k < 4; k++) {
        if (k > 0) {
            if (text[pos] != '.')
                return 0;
            pos++;
        }
        if (!read_bounded_number(text, &pos, MAX_OCTET, &octets[k]))
            return 0;
    }
    unsigned prefix = MAX_PREFIX_LENGTH;
    if (text[pos] == '/') {
        size_t after_slash = pos + 1;
        while (is_blank(text[after_slash]))
            after_slash++;
        char c = text[after_slash];
        bool signed_number = (c == '+' || c == '-') && text[after_slash + 1] >= '0' && text[after_slash + 1] <= '9';
        if (signed_number)
            return 0;
        // Without a number after the slash the text is a single address; a number
        // that is there must be a valid prefix length.
        if (c >= '0' && c <= '9') {
            if (!read_bounded_number(text, &after_slash, MAX_PREFIX_LENGTH, &prefix))
                return 0;
            pos = after_slash;
        }
    }
    *address = (static_cast<uint32_t>(octets[0]) << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3];
    *prefix_length = prefix;
    return static_cast<int>(pos);
}

static uint32_t mask_of(unsigned prefix_length)
{
    return prefix_length == 0 ? 0u : ~0u << (MAX_PREFIX_LENGTH - prefix_length);
}

int parse_subnet(const char* text, uint32_t* network, uint32_t* mask)
{
    uint32_t address = 0;
    unsigned prefix = 0;
    const int used = read_subnet(text, &address, &prefix);
    if (used == 0)
        return 0;
    *mask = mask_of(prefix);
    // Bits below the prefix can never match an address's masked bits: compared as
    // written, "-127.0.0.1/8" would deny nobody and "+10.1.2.3/8" admit nobody. The
    // item means its network, as other servers read it.
    *network = address & *mask;
    return used;
}

// The end of the item that starts at `item`: its ',' or the end of the list.
static const char* item_end(const char* item)
{
    while (*item != '\0' && *item != ',')
        item++;
    return item;
}

// Where the item after the one that ends at `end` starts.
static const char* next_item(const char* end)
{
    return *end == ',' ? end + 1 : end;
}

int find_loose_access_item(const char* from, LooseAccessItem* found)
{
    if (from == nullptr)
        return 0;
    for (const char* item = from; *item != '\0';) {
        const char* end = item_end(item);
        uint32_t address = 0;
        unsigned prefix = 0;
        if ((*item != '+' && *item != '-') || read_subnet(item + 1, &address, &prefix) == 0)
            return 0;
        if ((address & ~mask_of(prefix)) != 0) {
            found->item = item;
            found->length = static_cast<size_t>(end - item);
            found->network = address & mask_of(prefix);
            found->prefix_length = prefix;
            found->rest = next_item(end);
            return 1;
        }
        item = next_item(end);
    }
    return 0;
}

int check_access_list(const char* list, uint32_t client_address)
{
    if (list == nullptr)
        return 1;
    char verdict = '-';
    const char* item = list;
    while (*item != '\0') {
        char sign = *item;
        if (sign != '+' && sign != '-')
            return -1;
        uint32_t network = 0;
        uint32_t mask = 0;
        if (parse_subnet(item + 1, &network, &mask) == 0)
            return -1;
        if ((client_address & mask) == network)
            verdict = sign;
        // Whatever follows the subnet inside the item is ignored.
        item = next_item(item_end(item));
    }
    return verdict == '+' ? 1 : 0;
}
