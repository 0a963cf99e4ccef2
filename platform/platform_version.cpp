// Placeholder translation unit so the platform library always has one source.
extern const char platform_layer_name[] = "posix";
