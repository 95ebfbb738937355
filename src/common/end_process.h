#pragma once

// Ends the process at once, after flushing standard output and error, running no
// library's teardown: what must be kept is written by then, and a worker that
// still runs is abandoned.
[[noreturn]] void end_process(int code);
