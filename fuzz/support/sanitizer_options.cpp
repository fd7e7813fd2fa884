// Linked into every fuzz target: an UndefinedBehaviorSanitizer report ends
// the run like a crash, so the fuzzer keeps the input and the runner fails,
// instead of printing the report and going on.
extern "C" const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
