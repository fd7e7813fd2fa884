// Failures that end a run, wherever they happen: a worker thread captures
// its failure instead of ending the process under the other threads, and
// the thread that joins it reports the failure through the normal error
// path. An allocation failure anywhere becomes assume message 1.
#pragma once
#include <exception>
#include <functional>

// Runs fn with the end of this thread deferred (see KzThreadError in
// messages.h) and returns what ended it early: an Error or kzassume
// (KzThreadError), a KzExit (KzExitError) or any other exception. Null when
// fn returned.
std::exception_ptr RunCapturingFailure(const std::function<void()>& fn);

// Reports a failure captured on another thread, on the calling thread:
// - an Error's text is printed once with "Error: " (standard output, log,
//   error file) and the run ends with code 1;
// - a KzExit ends the run with its code;
// - an allocation failure (std::bad_alloc, or a container asked for more
//   than it can hold: std::length_error) ends the run with assume message 1;
// - any other exception is rethrown here.
// On a deferred thread these throw again, so a failure passes up through
// nested threads to the main one. Does nothing for a null failure.
void ReportThreadFailure(std::exception_ptr failure);

// The body of every tool's main: runs toolmain and turns an allocation
// failure that reaches it into assume message 1 with exit code 1 (an
// uncaught exception would abort the process).
int RunToolMain(int (*toolmain)(int argc, char** argv), int argc, char** argv);
