#pragma once
// A helper process that must not outlive the program that started it (a test runner that dies
// without stopping it would leave it behind).
namespace qel::platform {

// From now on, this process ends when its parent does: Linux sends it SIGTERM (which it may
// handle); on Windows a thread waits for the parent and then ends this process. Best effort:
// nothing happens when the parent cannot be found.
void end_with_parent();

}  // namespace qel::platform
