// Failures the services report instead of showing them, and the one place they go.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lumorel {

// What went wrong, as the user is told: the translation key of the message and a detail (an
// error text or a path; may be empty). Each note is a further paragraph of the same message.
struct Failure {
    std::string key;
    std::string detail;
    std::vector<Failure> notes = {};

    bool operator==(const Failure&) const = default;
};

using Translate = std::function<std::string(const std::string& key)>;

// The text of a failure. A "{error}" or "{path}" in the message takes the detail ("{error}"
// the error title when there is none); in a message without either, a detail follows after a
// space. Notes follow, each after an empty line.
std::string failure_message(const Failure& failure, const Translate& translate, const std::string& error_title);

// Where the services report failures; the window shows each in a box with the error sound,
// or speaks it.
class FailureSink {
public:
    virtual ~FailureSink() = default;
    // The sound at once, the box on the UI thread after what is queued there. Any thread.
    virtual void report(const Failure& failure) = 0;
    // The sound and the box before it returns. UI thread only (the start-up waits for the user).
    virtual void report_now(const Failure& failure) = 0;
    // The sound and the message spoken, without a box: what the user just did did not work.
    // Any thread.
    virtual void tell(const Failure& failure) = 0;
};

// Failures written to the log only: for a store whose failures nobody is shown (tests).
FailureSink& logged_failures();

}  // namespace lumorel
