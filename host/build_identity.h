// The build identity, fixed when the program is built; readable from any thread.
#pragma once

extern const char buildVersion[];
extern const char buildDate[];
extern const char buildTime[];
