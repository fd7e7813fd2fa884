/*
 * Carries whatever ended a worker's function over to the thread that joins it, as an exception_ptr
 * that is caught there, then rethrown here and sorted by type into the normal ways to end a run.
 */
#include "failure.h"

#include <new>
#include <stdexcept>

#include "messages.h"

std::exception_ptr RunCapturingFailure(const std::function<void()>& fn)
{
    // The earlier setting is put back rather than cleared, so a nested call leaves its outer call
    // still deferring.
    const bool deferred = KzExitDeferredOnThisThread();
    KzDeferExitOnThisThread(true);
    std::exception_ptr failure;
    try {
        fn();
    } catch (...) {
        failure = std::current_exception();
    }
    KzDeferExitOnThisThread(deferred);
    return failure;
}

void ReportThreadFailure(std::exception_ptr failure)
{
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const KzThreadError& e) {
        ErrorText(e.text);
    } catch (const KzExitError& e) {
        KzExit(e.code);
    } catch (const std::bad_alloc&) {
        kzassume(false, assume_NoMemory);
    } catch (const std::length_error&) {
        kzassume(false, assume_NoMemory);
    }
}

int RunToolMain(int (*toolmain)(int argc, char** argv), int argc, char** argv)
{
    try {
        return toolmain(argc, argv);
    } catch (const std::bad_alloc&) {
        kzassume(false, assume_NoMemory);
    } catch (const std::length_error&) {
        kzassume(false, assume_NoMemory);
    }
    return 1;
}
