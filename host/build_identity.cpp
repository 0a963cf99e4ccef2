/*
 * Defines the build's version, date and time texts, fixed when it is compiled.
 */
#include "host/build_identity.h"

const char buildVersion[] = "2.0.6";
const char buildDate[] = "Dec 19 2016";
const char buildTime[] = "13:29:24";
