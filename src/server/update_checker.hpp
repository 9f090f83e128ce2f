// The program's own release check: asks the release host for the latest release on a worker,
// then, on the UI thread, offers a newer one, says that none is newer (a check the user asked
// for), or tries again 3 hours later.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ui_thread.hpp"
#include "core/workers.hpp"

namespace lumorel {

inline constexpr std::string_view kDefaultReleaseApi = "https://api.github.com";

struct ReleaseOffer {
    std::string version;    // the tag without its leading "v"s
    std::string changelog;  // the release notes, trimmed; may be empty
    std::string asset_url;  // the archive to install
};

// What one reply of the release host leads to.
struct ReleaseVerdict {
    enum class Kind { NoVersion, NoAsset, NotNewer, Newer };
    Kind kind = Kind::NoVersion;
    ReleaseOffer offer;  // version always; changelog and asset for Newer
    std::string tag;
};
// `allow_http_asset`: the release host itself is reached over plain http.
ReleaseVerdict judge_release(const nlohmann::json& release, std::string_view program_version,
                             bool allow_http_asset = false);

// The latest release as the release host describes it. Throws on every failure: no answer,
// an error status, a body that is not a JSON object, a stop.
class ReleaseSource {
public:
    virtual ~ReleaseSource() = default;
    virtual nlohmann::json latest_release(std::stop_token stop) = 0;
    // The host is reached over plain http (only ever a loopback one).
    virtual bool plain_http() const { return false; }
};

struct ReleaseSourceOptions {
    std::string api_base{kDefaultReleaseApi};  // scheme and host of the release interface
    std::string repository;                    // "owner/name"
    std::string program_version;
    std::chrono::milliseconds timeout{15'000};
};

// GET <api_base>/repos/<repository>/releases/latest with User-Agent "Lumorel/<version>";
// a base that is neither https nor a loopback http one is refused.
class HttpReleaseSource final : public ReleaseSource {
public:
    explicit HttpReleaseSource(ReleaseSourceOptions options) : options_(std::move(options)) {}
    std::string url() const;
    nlohmann::json latest_release(std::stop_token stop) override;
    bool plain_http() const override;

private:
    ReleaseSourceOptions options_;
};

// The window's side of the check; UI thread.
class UpdatePrompts {
public:
    virtual ~UpdatePrompts() = default;
    // A check the user asked for found nothing newer.
    virtual void show_no_update() = 0;
    // A check the user asked for could not tell.
    virtual void show_check_failed() = 0;
    // Offers the release and, when taken, installs it. False: declined or not installed,
    // the check runs again later.
    virtual bool offer_update(const ReleaseOffer& offer) = 0;
};

// The window's one-shot timers (UI thread).
class UpdateTimers {
public:
    virtual ~UpdateTimers() = default;
    virtual std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> action) = 0;
    virtual void stop(std::uint64_t timer) = 0;
};

class UpdateChecker {
public:
    static constexpr std::chrono::milliseconds kRetryInterval{std::chrono::hours(3)};

    // Every reference outlives the checker. Its calls are made on the UI thread.
    UpdateChecker(ReleaseSource& source, std::string program_version, UiThread& ui, UpdateTimers& timers,
                  UpdatePrompts& prompts);
    // Stops, and waits for a check under way.
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // One check on a worker.
    void start();
    // One check the user asked for: a pending retry is cancelled, an older check's result is
    // dropped, and the result is always told.
    void force_check();
    // No more checks: the pending retry is cancelled, a check under way is stopped and its
    // result dropped. Does not wait.
    void stop();
    // A check 3 hours from now, replacing a pending one.
    void schedule_retry();
    // Results are held until the window is built; then they are taken in order.
    void set_window_ready();

    bool retry_pending() const { return retry_timer_ != 0; }
    bool force_pending() const { return force_; }

private:
    struct Result {
        std::uint64_t tag = 0;
        bool forced = false;
        bool failed = false;
        ReleaseVerdict verdict;
    };
    void run_check(bool forced);
    void take(Result result);
    void apply(const Result& result);

    ReleaseSource& source_;
    std::string program_version_;
    UiThread& ui_;
    UpdateTimers& timers_;
    UpdatePrompts& prompts_;
    std::stop_source stop_;
    ResultTags tags_;
    std::uint64_t newest_forced_ = 0;
    std::uint64_t retry_timer_ = 0;
    bool force_ = false;
    bool stopped_ = false;
    bool ready_ = false;
    bool prompting_ = false;
    std::deque<Result> held_;
    Lifetime lifetime_;
    Workers workers_;
};

}  // namespace lumorel
