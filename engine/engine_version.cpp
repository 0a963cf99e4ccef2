// The engine's own version text, for the test driver and the trace file's header.
extern const char engine_version_text[] = "1.0";
