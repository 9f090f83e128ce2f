/*
 * Turns a failure and its notes into one message text, and offers a sink that writes that text to
 * the log. failure_message calls itself for the notes, so nested notes come out depth first. The
 * sink passes an empty translator, which leaves the raw key in its log lines.
 */
#include "core/failure.hpp"

#include "core/i18n.hpp"
#include "core/log.hpp"

namespace lumorel {

namespace {

std::string paragraph(const Failure& failure, const Translate& translate, const std::string& error_title) {
    std::string text = translate ? translate(failure.key) : failure.key;
    if (text.find("{error}") != std::string::npos || text.find("{path}") != std::string::npos)
        return format(text, {{"error", failure.detail.empty() ? error_title : failure.detail}, {"path", failure.detail}});
    // Key "save_failed" with detail "disk full" and no translator gives "save_failed disk full".
    if (!failure.detail.empty()) text += " " + failure.detail;
    return text;
}

class LoggedFailures : public FailureSink {
public:
    void report(const Failure& failure) override {
        LOG_WARNING("Failure not shown: " + failure_message(failure, {}, "error"));
    }
    void report_now(const Failure& failure) override { report(failure); }
    void tell(const Failure& failure) override { report(failure); }
};

}  // namespace

std::string failure_message(const Failure& failure, const Translate& translate, const std::string& error_title) {
    std::string text = paragraph(failure, translate, error_title);
    for (const Failure& note : failure.notes) text += "\n\n" + failure_message(note, translate, error_title);
    return text;
}

FailureSink& logged_failures() {
    static LoggedFailures sink;
    return sink;
}

}  // namespace lumorel
