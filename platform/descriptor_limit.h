// The process's limit on open descriptors.
#pragma once

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's per-process ceiling
// when the hard limit is unlimited), since every client connection costs a descriptor and
// the usual soft default of 1024 is soon reached. Result: the soft limit in force
// afterwards (LLONG_MAX for unlimited), or -1 when it cannot be read.
long long raise_descriptor_limit();
