/*
 * Asks a release host for its latest release, turns the reply into one of four verdicts, and that
 * into a prompt or a later retry. A check begins on the UI thread, fetches and judges on a worker,
 * and posts its result back, where take() decides whether it still counts and apply() acts on it.
 * The flags, the held results and the retry timer are used on the UI thread alone and so need no
 * lock. stop() is final: after it no check, prompt or retry begins.
 */
#include "server/update_checker.hpp"

#include <cctype>
#include <stdexcept>

#include "core/failure_report.hpp"
#include "core/log.hpp"
#include "net/rest_client.hpp"
#include "server/release_check.hpp"

namespace lumorel {

namespace {

// A member that is absent, null or of another type gives an empty string, where get<std::string>()
// on it would throw.
std::string text_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `prefix` must be given in lower case, since only `text` is folded.
bool lower_starts_with(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// The order of the tests decides the verdict: a release without an archive is NoAsset even when
// its version is not newer, so apply() treats it as a failed check.
ReleaseVerdict judge_release(const nlohmann::json& release, std::string_view program_version,
                             bool allow_http_asset) {
    using Kind = ReleaseVerdict::Kind;
    ReleaseVerdict verdict;
    if (release.is_object()) verdict.tag = text_member(release, "tag_name");
    verdict.offer.version = version_of_tag(verdict.tag);
    if (verdict.offer.version.empty()) return verdict;
    auto asset = release_zip_asset(release, allow_http_asset);
    if (!asset) {
        verdict.kind = Kind::NoAsset;
        return verdict;
    }
    if (!is_newer_release(verdict.offer.version, program_version)) {
        verdict.kind = Kind::NotNewer;
        return verdict;
    }
    verdict.kind = Kind::Newer;
    verdict.offer.asset_url = *asset;
    verdict.offer.changelog = trimmed(text_member(release, "body"));
    return verdict;
}

std::string HttpReleaseSource::url() const {
    std::string base = options_.api_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/repos/" + options_.repository + "/releases/latest";
}

bool HttpReleaseSource::plain_http() const { return is_loopback_http(options_.api_base); }

nlohmann::json HttpReleaseSource::latest_release(std::stop_token stop) {
    // The scheme is checked before the request, so a refused base is never contacted.
    if (!plain_http() && !lower_starts_with(options_.api_base, "https://"))
        throw std::runtime_error("the release host is not reached over https: " + options_.api_base);
    RestClient client;
    HttpResponse response = client.request("GET", url(), {},
                                           {{"User-Agent", "Lumorel/" + options_.program_version},
                                            {"Accept", "application/vnd.github+json"}},
                                           Timeout(options_.timeout), std::string(), std::move(stop));
    if (response.status < 200 || response.status >= 300)
        throw std::runtime_error("HTTP " + std::to_string(response.status) + " for url: " + url());
    // With exceptions off, bad JSON parses to a discarded value, which is no object either, so the
    // next test catches both cases.
    nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (!body.is_object()) throw std::runtime_error("the release reply is not a JSON object");
    return body;
}

UpdateChecker::UpdateChecker(ReleaseSource& source, std::string program_version, UiThread& ui,
                             UpdateTimers& timers, UpdatePrompts& prompts)
    : source_(source), program_version_(std::move(program_version)), ui_(ui), timers_(timers), prompts_(prompts) {}

UpdateChecker::~UpdateChecker() {
    // The stop request goes out before the wait, so that a check under way can end early.
    stop();
    workers_.stop();
}

void UpdateChecker::start() {
    assert_ui_thread(ui_);
    run_check(false);
}

void UpdateChecker::force_check() {
    assert_ui_thread(ui_);
    force_ = true;
    if (retry_timer_ != 0) timers_.stop(retry_timer_);
    retry_timer_ = 0;
    run_check(true);
}

void UpdateChecker::stop() {
    assert_ui_thread(ui_);
    stopped_ = true;
    stop_.request_stop();
    if (retry_timer_ != 0) timers_.stop(retry_timer_);
    retry_timer_ = 0;
    held_.clear();
}

void UpdateChecker::schedule_retry() {
    assert_ui_thread(ui_);
    if (stopped_) return;
    if (retry_timer_ != 0) timers_.stop(retry_timer_);
    retry_timer_ = timers_.start(kRetryInterval, [this] {
        // The timer has fired, so its id is cleared first; 0 means that none is pending.
        retry_timer_ = 0;
        run_check(false);
    });
}

void UpdateChecker::set_window_ready() {
    assert_ui_thread(ui_);
    // Must be set before the loop: otherwise take() would put each result back into held_ and the
    // loop would not end. stopped_ is tested on each round because a prompt may lead to stop().
    ready_ = true;
    while (!held_.empty() && !stopped_) {
        Result next = std::move(held_.front());
        held_.pop_front();
        take(std::move(next));
    }
}

void UpdateChecker::run_check(bool forced) {
    if (stopped_) return;
    Result result;
    result.tag = tags_.next();
    result.forced = forced;
    // Raised when the check begins, not when it answers. With check 1 under way and a forced check
    // 2 begun, result 1 is dropped whenever it arrives, while a later check 3 still counts.
    if (forced) newest_forced_ = result.tag;
    workers_.run([this, result, stop = stop_.get_token()]() mutable {
        try {
            nlohmann::json release = source_.latest_release(stop);
            result.verdict = judge_release(release, program_version_, source_.plain_http());
            using Kind = ReleaseVerdict::Kind;
            if (result.verdict.kind == Kind::NoVersion)
                LOG_WARNING("Auto-updater: Could not parse version from tag_name='" + result.verdict.tag + "'");
            else if (result.verdict.kind == Kind::NoAsset)
                LOG_WARNING("Auto-updater: No ZIP asset found in release " + result.verdict.tag);
        } catch (...) {
            // Every exception, a stop included, becomes a failed result, so the UI thread hears of
            // each check.
            LOG_ERROR("Auto-updater: Exception checking for updates: " + failure_text());
            result.failed = true;
        }
        ui_.post_for(lifetime_.token(), [this, result = std::move(result)]() mutable { take(std::move(result)); });
    });
}

void UpdateChecker::take(Result result) {
    if (stopped_) return;
    // A check begun before the newest one the user asked for: that one answers instead.
    if (result.tag < newest_forced_) return;
    if (!ready_) {
        held_.push_back(std::move(result));
        return;
    }
    // One prompt at a time; what comes meanwhile is passed over.
    if (prompting_) return;
    prompting_ = true;
    try {
        apply(result);
    } catch (...) {
        // Cleared on a throw too, or every later result would be passed over.
        prompting_ = false;
        throw;
    }
    prompting_ = false;
}

void UpdateChecker::apply(const Result& result) {
    using Kind = ReleaseVerdict::Kind;
    const bool failed = result.failed || result.verdict.kind == Kind::NoVersion || result.verdict.kind == Kind::NoAsset;
    if (result.forced) force_ = false;
    if (failed) {
        if (result.forced) prompts_.show_check_failed();
        schedule_retry();
        return;
    }
    if (result.verdict.kind == Kind::NotNewer) {
        // After a forced check that finds nothing newer, no retry is scheduled; the user has the
        // answer.
        if (result.forced)
            prompts_.show_no_update();
        else
            schedule_retry();
        return;
    }
    force_ = false;
    // Once an offer is taken and installed, no further check is scheduled.
    if (!prompts_.offer_update(result.verdict.offer)) schedule_retry();
}

}  // namespace lumorel
