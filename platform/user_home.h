// The user's home directory as the password database gives it.
#pragma once

#include <string>

// The home directory of the user the process runs as; empty when there is none.
std::string user_home_directory();
