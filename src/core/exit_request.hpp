// A start-up step that cannot go on ends the process with a set code; not a failure.
#pragma once

namespace lumorel {

struct ExitRequest {
    int code = 0;
};

[[noreturn]] inline void request_exit(int code) { throw ExitRequest{code}; }

}  // namespace lumorel
