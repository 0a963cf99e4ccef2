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

int parse_subnet(const char* text, uint32_t* network, uint32_t* mask)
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
    *network = (static_cast<uint32_t>(octets[0]) << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3];
    *mask = prefix == 0 ? 0u : ~0u << (MAX_PREFIX_LENGTH - prefix);
    return static_cast<int>(pos);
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
        while (*item != '\0' && *item != ',')
            item++;
        if (*item == ',')
            item++;
    }
    return verdict == '+' ? 1 : 0;
}
