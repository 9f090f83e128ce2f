// Records the failures services report, and their texts as the window would show them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/failure.hpp"

namespace lumorel::test {

class FailureLog : public FailureSink {
public:
    // Without a translation, keys stand for their texts.
    explicit FailureLog(Translate translate = {}, std::string error_title = "error")
        : translate_(std::move(translate)), error_title_(std::move(error_title)) {}

    void report(const Failure& failure) override { add(failure, false); }
    void report_now(const Failure& failure) override { add(failure, true); }
    void tell(const Failure& failure) override {
        add(failure, false);
        std::lock_guard lk(mutex_);
        ++told_;
    }

    std::vector<Failure> failures() const {
        std::lock_guard lk(mutex_);
        return failures_;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lk(mutex_);
        return texts_;
    }
    // One error sound per failure.
    int sounds() const {
        std::lock_guard lk(mutex_);
        return static_cast<int>(failures_.size());
    }
    // How many were told (spoken, no box).
    int told() const {
        std::lock_guard lk(mutex_);
        return told_;
    }
    // How many were shown before the report returned.
    int shown_at_once() const {
        std::lock_guard lk(mutex_);
        return at_once_;
    }

private:
    void add(const Failure& failure, bool at_once) {
        std::string text = failure_message(failure, translate_, error_title_);
        std::lock_guard lk(mutex_);
        failures_.push_back(failure);
        texts_.push_back(std::move(text));
        if (at_once) ++at_once_;
    }

    Translate translate_;
    std::string error_title_;
    mutable std::mutex mutex_;
    std::vector<Failure> failures_;
    std::vector<std::string> texts_;
    int at_once_ = 0;
    int told_ = 0;
};

}  // namespace lumorel::test
