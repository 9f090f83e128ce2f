/*
 * Decides at start-up whether the stored token still stands for a usable account, and links a new
 * one by QR code or phone number through the local server's HTTP calls. Both pairing flows settle
 * the token first, then make and connect the event link, and only then ask for start-session. The
 * QR flow runs its requests on the caller's thread and returns a result; the phone flow runs on a
 * worker and posts its outcome through ctx.ui. Workers and posted calls share one Shared object,
 * which outlives PairingFlows while they hold it. WA_token, paired and WA_phone_number in the
 * settings carry the account from one run to the next.
 */
#include "session/pairing.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <utility>


#include "core/app_paths.hpp"
#include "core/log.hpp"

namespace lumorel {

namespace {

using namespace std::chrono_literals;
using PlainJson = nlohmann::json;

constexpr const char* kPrivate = "privateinfo";

// The casts to unsigned char matter: std::isspace is undefined for negative values, which bytes
// above 127 have where char is signed.
std::string trim(std::string_view text) {
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A JSON member as text: strings as they are, numbers and the like in their JSON form.
std::string text_of(const PlainJson& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

// A missing key, a non-object and a non-string value all give an empty string, so replies of
// different shapes can be read side by side with first_non_empty.
std::string string_member(const PlainJson& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The order of the arguments is the order of preference.
std::string first_non_empty(std::initializer_list<std::string> values) {
    for (const auto& v : values)
        if (!v.empty()) return v;
    return {};
}

// Builds a client only for its redact(), for places that have none at hand.
std::string redacted(const std::string& base, const std::string& token, const std::string& api_key,
                     std::string text) {
    return RestClient(base, token, api_key).redact(std::move(text));
}

Timeout ms(std::chrono::milliseconds d) { return Timeout(d); }

}  // namespace

// ---- start-up checks --------------------------------------------------------------------------

namespace {

// The server's folder: where its userDataDir and tokens are (empty: api/ beside the executable).
fs::path server_dir_of(const PairingContext& ctx) {
    // For /srv/api/userDataDir this is /srv/api.
    return ctx.user_data_dir.empty() ? fs::path() : ctx.user_data_dir.parent_path();
}

// The session is closed and its data cleared: the server would start it again at each start.
void discard_old_session(const PairingContext& ctx, Workers& background, const std::string& token) {
    if (!token.empty())
        discard_session_in_background(background, ctx.base(), token, ctx.key(), 5s, server_dir_of(ctx));
}

// `paired` is the flag as the caller has read it, not the value to store: when it is already true
// the settings file is not written again.
void mark_paired(const PairingContext& ctx, bool paired) {
    if (paired) return;
    ctx.settings.set(kPrivate, "paired", true);
    ctx.settings.save_settings();
}

// With "paired" erased, later reads fall back to false. The stored phone number stays.
void drop_token(const PairingContext& ctx) {
    ctx.settings.set(kPrivate, "WA_token", "");
    ctx.settings.erase(kPrivate, "paired");
    ctx.settings.save_settings();
}

// Declared early because check_connection_status needs it; it is defined with the pairing flows.
SessionState session_state_of(const PairingContext& ctx, const std::string& token);

}  // namespace

// True means that the stored account is kept, not that it is connected. The server is asked
// check-connection-session first, and status-session only when that reply is not ok. Where the
// token is judged stale it is dropped from the settings before its session is discarded, so the
// later steps work with the local copy. The calls block, each for up to 5 seconds or the timeout
// session_state_of uses.
bool check_connection_status(const PairingContext& ctx, Workers& background) {
    SettingsStore& settings = ctx.settings;
    const std::string token = trim(settings.get(kPrivate, "WA_token", ""));
    const bool paired = settings.get<bool>(kPrivate, "paired", false);
    if (token.empty()) {
        std::error_code ec;
        // A token in the old file counts as an account, since retrieve_token moves it into the
        // settings. The overload with `ec` turns a file system error into false instead of an
        // exception.
        return std::filesystem::exists(data_path("token.tk"), ec);
    }
    const std::string base = ctx.base();
    const std::string key = ctx.key();
    RestClient client(base, token, key);
    try {
        auto check = client.request("GET", "check-connection-session", {}, wpp_headers(token, key), 5s);
        if (check.ok()) {
            PlainJson body = check.json();
            if (!body.is_object()) throw std::runtime_error("check-connection-session gave no JSON object");
            auto status = body.find("status");
            if (status != body.end() && status->is_boolean() && status->get<bool>()) {
                // True says only that the server holds the account's client (made at a login), not
                // that it is connected: its record's state says that. Without CONNECTED the account
                // is kept but not marked paired; the login report marks it.
                if (session_state_of(ctx, token).state == "CONNECTED") {
                    mark_paired(ctx, paired);
                } else {
                    LOG_WARNING("[check_connection_status] The server holds the session's client, but the session "
                                "is not connected.");
                }
                return true;
            }
            // For an account already marked paired, a false from the server is not enough to give
            // it up; only an unpaired token is dropped below.
            if (paired) return true;
            LOG_WARNING(
                "[check_connection_status] check-connection-session returned false and paired=False. Session is "
                "unlinked or incomplete. Clearing WA_token and wiping local data.");
            drop_token(ctx);
            ctx.data.clear_local_data();
            discard_old_session(ctx, background, token);
            return false;
        }
        auto state_reply = client.request("GET", "status-session", {}, wpp_headers(token, key), 5s);
        // Neither question was answered properly, so the token is left as it is.
        if (!state_reply.ok()) return false;
        PlainJson body = state_reply.json();
        if (!body.is_object()) throw std::runtime_error("status-session gave no JSON object");
        const PlainJson response = body.contains("response") ? body["response"] : PlainJson();
        const std::string state =
            first_non_empty({string_member(body, "status"), string_member(body, "state"), string_member(response, "status")});
        if (state == "CONNECTED") {
            mark_paired(ctx, paired);
            return true;
        }
        // These three states belong to a pairing that was never completed. A paired account in
        // another named state, such as "CLOSED", is kept, while the same account in "QRCODE" or
        // with no state loses its token. An unpaired one loses it in every state but CONNECTED.
        const bool pairing_state = state == "QRCODE" || state == "PHONECODE" || state == "INITIALIZING";
        if (!state.empty() && !pairing_state && paired) return true;
        LOG_WARNING(client.redact("[check_connection_status] Token exists but session status is '" + state +
                                  "' and paired=" + (paired ? "True" : "False") +
                                  " (pairing incomplete). Clearing stale WA_token and wiping local data."));
        drop_token(ctx);
        if (paired) ctx.data.clear_local_data();
        discard_old_session(ctx, background, token);
        return false;
    } catch (const std::exception& e) {
        // Replies that are not JSON objects arrive here as well, through the exceptions thrown
        // above. A paired account survives a server that cannot be reached; an unpaired token is
        // forgotten locally, with no attempt to close its session.
        LOG_WARNING(client.redact(std::string("[check_connection_status] Could not reach API to validate token: ") +
                                  e.what()));
        if (!paired) {
            LOG_WARNING(
                "[check_connection_status] API unreachable and paired=False — clearing stale token and showing "
                "connection dialog.");
            settings.set(kPrivate, "WA_token", "");
            settings.save_settings();
        }
        return paired;
    }
}

// Looks in the settings, then in token.tk, and exchanges a bare session name for a full token.
// When the exchange fails the bare name is returned, so a non-empty result is not necessarily a
// full token; it is empty only when neither place holds one.
std::string retrieve_token(const PairingContext& ctx) {
    SettingsStore& settings = ctx.settings;
    std::string token = trim(settings.get(kPrivate, "WA_token", ""));
    if (token.empty()) {
        std::ifstream in(data_path("token.tk"), std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            // Trimmed because a text file may end in a newline, which would otherwise become part
            // of the token.
            token = trim(text.str());
            if (!token.empty()) {
                settings.set(kPrivate, "WA_token", token);
                settings.save_settings();
            }
        }
    }
    // A token without ":" is only a session name, the form that request_session_token takes to
    // make a full one. The result is stored at once, so the next start skips this request.
    if (!token.empty() && token.find(':') == std::string::npos) {
        try {
            std::string refusal;
            if (auto full = request_session_token(ctx.base(), token, ctx.key(), 10s, &refusal)) {
                token = *full;
                settings.set(kPrivate, "WA_token", token);
                settings.save_settings();
            } else {
                LOG_ERROR("[retrieve_token] The local server refused a session token: " + refusal);
            }
        } catch (const std::exception& e) {
            LOG_ERROR(redacted(ctx.base(), token, ctx.key(),
                               std::string("[retrieve_token] Failed to migrate WPPConnect token: ") + e.what()));
        }
    }
    return token;
}

// One probe with three outcomes: a connected session is reported and its own number fetched, a
// session that is starting or waiting for its code is left alone, and one in another state, or
// with none given, is asked to start. A failed probe changes nothing. Only a connection is ever
// reported here, never a loss of it.
void check_wa_connection_http(const PairingContext& ctx, AccountLink& wa_connected) {
    // A change the event link reports while the probe runs is newer than its answer.
    const auto since = wa_connected.mark();
    const std::string token = ctx.current_token();
    const std::string key = ctx.key();
    RestClient client(ctx.base(), token, key);
    std::string state;
    try {
        auto reply = client.request("GET", "status-session", {}, wpp_headers(token, key), 10s);
        if (!reply.ok()) return;
        PlainJson body = reply.json();
        if (!body.is_object()) throw std::runtime_error("status-session gave no JSON object");
        const PlainJson response = body.contains("response") ? body["response"] : PlainJson();
        state = first_non_empty({string_member(body, "status"), string_member(body, "state"),
                                 string_member(response, "status"), string_member(response, "state")});
    } catch (const std::exception& e) {
        LOG_ERROR(client.redact(std::string("[check_wa_connection_http] Error checking connection state: ") + e.what()));
        return;
    }
    if (state == "CONNECTED" || state == "open") {
        // Reported before the host-device request, so a failure there does not hold back the
        // connected state.
        wa_connected.found(true, since);
        try {
            auto reply = client.request("GET", "host-device", {}, wpp_headers(token, key), 5s);
            if (!reply.ok()) return;
            PlainJson body = reply.json();
            PlainJson number;
            if (body.is_object() && body.contains("response") && body["response"].is_object())
                number = body["response"].value("phoneNumber", PlainJson());
            // The number comes either as an object with a "_serialized" text or as a plain string;
            // other forms give an empty one, and nothing is set.
            std::string jid = number.is_object() ? string_member(number, "_serialized")
                              : number.is_string() ? number.get<std::string>()
                                                   : std::string();
            if (jid.empty()) return;
            // The lambda holds a reference to the data and a copy of the number, not ctx itself,
            // so it does not depend on the caller's context still existing when it runs.
            ctx.ui.post([&data = ctx.data, jid] { data.set_own_jid(jid); });
            mark_paired(ctx, ctx.settings.get<bool>(kPrivate, "paired", false));
        } catch (const std::exception& e) {
            LOG_ERROR(client.redact(std::string("[check_wa_connection_http] Failed to fetch host device JID: ") +
                                    e.what()));
        }
        return;
    }
    // Another start-session could disturb a pairing in progress.
    if (state == "INITIALIZING" || state == "QRCODE" || state == "PHONECODE") return;
    try {
        client.request("POST", "start-session", R"({"waitQrCode":false})", wpp_headers(token, key), 10s);
    } catch (const std::exception& e) {
        LOG_ERROR(client.redact(std::string("[check_wa_connection_http] Failed to auto-start session: ") + e.what()));
    }
}

// The token comes back from the call that forgets the account, and it is what still allows the
// server's session to be closed afterwards. Errors while disconnecting are ignored, because the
// account is gone from the settings either way.
void forget_account(const PairingContext& ctx, Workers& background) {
    const std::string old_token = trim(forget_stored_account(ctx.settings, ctx.account, ctx.data));
    discard_old_session(ctx, background, old_token);
    if (auto link = ctx.account.event_link()) {
        try {
            if (link->connected()) link->disconnect();
        } catch (const std::exception&) {
        }
    }
}

// ---- phone display --------------------------------------------------------------------------

std::string digits_of(std::string_view text) {
    // "+55 (11) 98765" becomes "551198765". Only ASCII digits pass, whatever the locale.
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// Works on partial input too. With cc "55", "5511987654321" gives "+55 11 98765-4321",
// "551133334444" gives "+55 11 3333-4444" and "5511987" gives "+55 11 987". Digits that do not
// begin with cc are taken as the local number.
std::string format_phone_display(std::string_view digits, std::string_view cc) {
    std::string_view local = digits;
    if (!cc.empty() && digits.starts_with(cc)) local.remove_prefix(cc.size());
    const std::string plus = "+" + std::string(cc);
    if (local.empty()) return plus;
    // Only country code 55 is grouped; with cc "1", "15550100" becomes "+1 5550100".
    if (cc != "55") return plus + " " + std::string(local);
    if (local.size() <= 2) return plus + " " + std::string(local);
    std::string area(local.substr(0, 2));
    std::string_view rest = local.substr(2);
    std::string out = plus + " " + area + " ";
    if (rest.size() <= 6) return out + std::string(rest);
    if (rest.size() == 9) return out + std::string(rest.substr(0, 5)) + "-" + std::string(rest.substr(5));
    // The last four digits follow the dash. More than six are left at this point, so the part
    // before it is never empty.
    return out + std::string(rest.substr(0, rest.size() - 4)) + "-" + std::string(rest.substr(rest.size() - 4));
}

// ---- pairing flows --------------------------------------------------------------------------

struct PairingFlows::Shared {
    // Held by shared_ptr in worker calls and posted results, so that the context stays valid for
    // one that runs after PairingFlows is destroyed.
    explicit Shared(PairingContext c) : ctx(std::move(c)) {}
    PairingContext ctx;
    // Counts phone flows from the moment they are queued until run_phone_flow returns.
    std::atomic<int> phone_workers{0};
    // The flows are gone: the results still posted reach no handler.
    std::atomic<bool> closed{false};
    // Asked when the flows end: waits and the phone start are cut short.
    std::stop_source stop;
    // Every background call of the flows; joined when they end.
    Workers workers;
    // Guards phone_number and qr_token. It is held only to read or swap them, never during a
    // request.
    mutable std::mutex mutex;
    std::string phone_number;
    std::string qr_token;  // the token of the started QR attempt

    std::string redact(const std::string& token, std::string text) const {
        return redacted(ctx.base(), token, ctx.key(), std::move(text));
    }
    void set_token(const std::string& token) const { ctx.account.set_token(token); }
};

namespace {

// Runs `wait_step` (a wait of at most the time it is given that tells whether it is over) until
// it tells so, `limit` passes or the flows end.
bool wait_unless_stopped(const PairingFlows::Shared& s, std::chrono::milliseconds limit,
                         const std::function<bool(std::chrono::milliseconds)>& wait_step) {
    // The steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left < 0ms) left = 0ms;
        // Slices of at most 50 ms let a stop be noticed soon: a limit of 120 ms is spent as about
        // 50, 50 and 20, then one last look with 0. The step comes before both checks, so a result
        // that is ready at the deadline still counts, and even a limit of 0 gets one look.
        if (wait_step(std::min(left, std::chrono::milliseconds(50)))) return true;
        if (left == 0ms || s.stop.stop_requested()) return false;
    }
}

// The sessions the server keeps (a browser folder in userDataDir, a stored token file in tokens)
// other than the one of `keep` are abandoned ones. The server started each one with a token file
// when it started: each is closed first, then its data cleared and its files removed. Only names
// of the program's own form are touched.
void cleanup_orphans(const PairingContext& ctx, Workers& background, const std::string& keep) {
    // The folders are listed on the calling thread, before this returns, so a session named
    // afterwards cannot be among the orphans. The requests then run as one background call per
    // name.
    const fs::path server_dir = server_dir_of(ctx);
    const fs::path dir = ctx.user_data_dir.empty() ? resource_path("api", "userDataDir") : ctx.user_data_dir;
    const std::string keep_name = keep.empty() ? std::string() : session_name_of(keep);
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    static constexpr std::string_view kTokenFile = ".data.json";
    ec.clear();
    for (fs::directory_iterator it(dir.parent_path() / "tokens", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        // "abc.data.json" gives "abc"; a file called just ".data.json" has no name and is passed
        // over. The set merges a session found in both folders.
        if (file.size() > kTokenFile.size() && file.ends_with(kTokenFile))
            names.insert(file.substr(0, file.size() - kTokenFile.size()));
    }
    // With an empty `keep` nothing is spared.
    names.erase(keep_name);
    const std::string base = ctx.base();
    const std::string key = ctx.key();
    for (const auto& name : names) {
        if (!is_own_session_name(name)) continue;
        // Captures copies, because the call may run after this function and its arguments are
        // gone. Closing needs a full token; when none is given or the close fails, the data is
        // cleared all the same.
        background.run([base, key, name, server_dir] {
            try {
                if (auto full = request_session_token(base, name, key, 5s)) {
                    RestClient client(base, *full, key);
                    client.request("POST", "close-session", {}, wpp_headers(*full, key), 5s);
                }
            } catch (const std::exception&) {
            }
            clear_session_data(base, name, key, 5s, server_dir);
        });
    }
}

// Does not let a failed request out: an exception or a reply that is not ok leaves both fields
// empty. Callers compare the state with a definite name, so an unknown state counts as neither
// connected nor initializing.
SessionState session_state_of(const PairingContext& ctx, const std::string& token) {
    SessionState result;
    try {
        RestClient client(ctx.base(), token, ctx.key());
        auto reply = client.request("GET", "status-session", {}, wpp_headers(token, ctx.key()),
                                    ms(ctx.timings.qr_status_timeout));
        PlainJson body = reply.json();
        if (!reply.ok() || !body.is_object()) return result;
        const PlainJson response = body.contains("response") ? body["response"] : PlainJson();
        result.state = first_non_empty({string_member(body, "status"), string_member(body, "state"),
                                        string_member(response, "status")});
        result.qrcode = first_non_empty(
            {string_member(body, "qrcode"), string_member(body, "urlcode"), string_member(response, "qrcode")});
    } catch (const std::exception&) {
    }
    return result;
}

// Runs on a worker and ends in one posted handler call, or in none when the flows are stopped. The
// steps depend on each other: settle the token, close the previous run, open the channel, start
// the session, wait for the code. `handlers` is used only inside posted calls after `closed` is
// checked, so it must live as long as the PairingFlows object. The settings are changed in those
// calls even when the handler is no longer reached.
void run_phone_flow(const std::shared_ptr<PairingFlows::Shared>& s, const std::string& number,
                    PhoneFlowHandlers* handlers) {
    const PairingContext& ctx = s->ctx;
    SettingsStore& settings = ctx.settings;
    const std::string base = ctx.base();
    const std::string key = ctx.key();
    // Declared outside the try so that the catch can discard a session that already has a name.
    std::string token;
    try {
        const std::string stored_number = digits_of(settings.get(kPrivate, "WA_phone_number", ""));
        const std::string stored_token = trim(settings.get(kPrivate, "WA_token", ""));
        // A stored session is used again only for the same number. `number` is compared as given,
        // so it has to be digits alone to match.
        const bool reuse = stored_number == number && !stored_token.empty();
        if (!reuse) {
            ctx.ui.post([s] {
                s->ctx.settings.set("status", "messages_set_completed", false);
                s->ctx.data.clear_local_data();
            });
        }
        if (reuse) {
            token = stored_token;
        } else {
            cleanup_orphans(ctx, s->workers, {});
            const std::string name = generate_random_token();
            // The bare name stands in until the full token arrives. If the request throws or gives
            // nothing without a refusal text, the flow goes on with the name; only a refusal ends
            // it.
            token = name;
            std::string refusal;
            try {
                if (auto full = request_session_token(base, name, key, 10s, &refusal)) token = *full;
            } catch (const std::exception&) {
            }
            if (!refusal.empty()) {
                // Every later call would be refused too.
                LOG_ERROR("[_bg_pairing_flow] The local server refused a session token: " + refusal);
                ctx.ui.post([s, handlers, refusal] {
                    s->ctx.settings.set(kPrivate, "WA_token", "");
                    s->ctx.settings.save_settings();
                    if (!s->closed) handlers->on_token_refused(refusal);
                });
                return;
            }
        }
        s->set_token(token);

        // The previous run of this session goes first; its close is awaited only briefly.
        auto closed = std::make_shared<std::promise<void>>();
        auto closed_future = closed->get_future();
        // Runs apart from the flow so that a slow close holds it up for close_before_start_wait at
        // most. The promise is shared because the call may finish after the flow has stopped
        // waiting.
        s->workers.run([base, token, key, closed] {
            try {
                RestClient client(base, token, key);
                client.request("POST", "close-session", {}, wpp_headers(token, key, true), 10s);
            } catch (const std::exception& e) {
                LOG_WARNING(std::string("[_bg_pairing_flow] Failed to close existing session: ") + e.what());
            }
            // Set after a failure too: the flow waits for the end of the attempt, not for its
            // success.
            closed->set_value();
        });
        wait_unless_stopped(*s, ctx.timings.close_before_start_wait, [&](std::chrono::milliseconds step) {
            return closed_future.wait_for(step) == std::future_status::ready;
        });
        if (s->stop.stop_requested()) return;

        std::shared_ptr<EventLink> link = ctx.account.new_event_link(token);
        if (!link) throw std::runtime_error("the event channel could not be made");
        // Emptied before connecting and starting, so that a code found later belongs to this
        // attempt.
        link->phone_code().clear();

        // The channel first, so that no event of the new session (its code, its failure) is missed.
        try {
            // A failed connection is not fatal here, since the code can also come in the
            // start-session reply.
            link->connect();
        } catch (const std::exception&) {
        }

        const auto start_timeout = ctx.timings.phone_start_timeout;
        // The request runs beside the wait below because the code has two ways in: this reply and
        // the event channel. The stop token lets the destructor cut the request short, although
        // its timeout may be long.
        s->workers.run([base, token, key, number, link, start_timeout, stop = s->stop.get_token()] {
            try {
                RestClient client(base, token, key);
                PlainJson body = {{"phone", number}, {"waitQrCode", true}};
                auto reply = client.request("POST", "start-session", body.dump(), wpp_headers(token, key, true),
                                            ms(start_timeout), std::nullopt, stop);
                PlainJson parsed = reply.json();
                if (parsed.is_null()) {
                    link->phone_code().release();
                    return;
                }
                if (parsed.is_object() && parsed.contains("phoneCode")) {
                    // The code may come as a JSON number; text_of turns 12345678 into the text
                    // "12345678".
                    std::string code = text_of(parsed["phoneCode"]);
                    if (!code.empty()) link->phone_code().offer(code);
                }
            } catch (const std::exception&) {
                link->phone_code().release();
            }
        });

        std::string code;
        wait_unless_stopped(*s, ctx.timings.phone_code_wait, [&](std::chrono::milliseconds step) {
            auto value = link->phone_code().wait_for(step);
            if (value) code = *value;
            return value.has_value();
        });
        if (s->stop.stop_requested()) return;
        // Without a code, a reported failure or a session still initializing after the whole wait
        // means that the server could not start it. The status is requested only when failed() is
        // false. Any other state leads to on_no_code below.
        if (code.empty() && (link->phone_code().failed() || session_state_of(ctx, token).state == "INITIALIZING")) {
            LOG_WARNING("[_bg_pairing_flow] The local server could not start the session.");
            discard_session_in_background(s->workers, base, token, key, 5s, server_dir_of(ctx));
            ctx.ui.post([s, handlers] {
                s->ctx.settings.set(kPrivate, "WA_token", "");
                s->ctx.settings.save_settings();
                if (!s->closed) handlers->on_session_failed();
            });
            return;
        }
        if (!code.empty()) {
            // Number and token are stored together, and only once a code exists, so a later run
            // reuses only a session that got this far. "paired" is not set here: a code shown is
            // not yet a linked account.
            ctx.ui.post([s, number, token, code, handlers] {
                s->ctx.settings.set(kPrivate, "WA_phone_number", number);
                s->ctx.settings.set(kPrivate, "WA_token", token);
                s->ctx.settings.save_settings();
                if (!s->closed) handlers->on_code(code);
            });
        } else {
            // The session is given up even when it was a reused one. With WA_token emptied, the
            // next run for this number begins a new session.
            discard_session_in_background(s->workers, base, token, key, 5s, server_dir_of(ctx));
            ctx.ui.post([s, handlers] {
                s->ctx.settings.set(kPrivate, "WA_token", "");
                s->ctx.settings.save_settings();
                if (!s->closed) handlers->on_no_code();
            });
        }
    } catch (const std::exception& e) {
        if (!token.empty()) discard_session_in_background(s->workers, base, token, key, 5s, server_dir_of(ctx));
        // Exception texts can carry the token or the key, so they are redacted before they reach a
        // handler.
        std::string error = s->redact(token, e.what());
        ctx.ui.post([s, handlers, error] {
            s->ctx.settings.set(kPrivate, "WA_token", "");
            s->ctx.settings.save_settings();
            if (!s->closed) handlers->on_failure(error);
        });
    }
}

}  // namespace

PairingFlows::PairingFlows(PairingContext ctx) : shared_(std::make_shared<Shared>(std::move(ctx))) {}
// The order matters: `closed` first, so that results posted from here on reach no handler; then
// the stop request, which ends the waits and the phone start early; then the workers, which would
// otherwise be waited for through their full timeouts.
PairingFlows::~PairingFlows() {
    shared_->closed = true;
    shared_->stop.request_stop();
    shared_->workers.stop();
}

Workers& PairingFlows::background() { return shared_->workers; }

const PairingContext& PairingFlows::context() const { return shared_->ctx; }

// Compared with the current token, so an attempt stops counting once another token has taken its
// place, without qr_token being cleared.
bool PairingFlows::qrcode_connection_started() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->qr_token.empty() && shared_->qr_token == shared_->ctx.current_token();
}

void PairingFlows::session_failed() {
    const auto& ctx = shared_->ctx;
    std::string token;
    {
        std::lock_guard lock(shared_->mutex);
        // Taken and emptied in one step under the lock, so two calls cannot both get the attempt's
        // token; the second falls back to the current one. The lock is released before the
        // settings and the server are touched.
        token = std::exchange(shared_->qr_token, std::string());
    }
    if (token.empty()) token = ctx.current_token();
    LOG_WARNING("[start_qrcode_connection] The local server could not start the session.");
    ctx.settings.set(kPrivate, "WA_token", "");
    ctx.settings.save_settings();
    if (!token.empty())
        discard_session_in_background(shared_->workers, ctx.base(), token, ctx.key(), 5s, server_dir_of(ctx));
}

// Blocks the caller for up to qr_status_timeout; session_state_later asks the same from a worker.
SessionState PairingFlows::session_state() { return session_state_of(shared_->ctx, shared_->ctx.current_token()); }

std::string PairingFlows::phone_number() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->phone_number;
}

bool PairingFlows::phone_flow_running() const { return shared_->phone_workers.load() > 0; }

// Returns normally when the session is running or counts as running, and throws a redacted text
// otherwise. It does not wait for the QR code.
void PairingFlows::create_instance(const std::string& token) {
    const auto& ctx = shared_->ctx;
    std::string failure;
    try {
        RestClient client(ctx.base(), token, ctx.key());
        auto reply = client.request("POST", "start-session", R"({"waitQrCode":false})",
                                    wpp_headers(token, ctx.key(), true), 15s);
        // Status 400 is accepted like a success.
        if (reply.ok() || reply.status == 400) return;
        PlainJson body = reply.json();
        failure = "HTTP " + std::to_string(reply.status) + ": " + (body.is_null() ? reply.body : body.dump());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The words are looked for in replies and exception texts alike: "HTTP 500: Session already
    // started" counts as running.
    std::string folded = lower(failure);
    if (folded.find("already") != std::string::npos || folded.find("active") != std::string::npos) return;
    throw std::runtime_error(shared_->redact(token, failure));
}

// Blocks through its requests. Refused means that the server gave no token for a new session,
// Failed that the session was not started, and ChannelFailed that it was started but its events
// will not arrive.
QrFlowResult PairingFlows::start_qrcode_connection() {
    const auto& ctx = shared_->ctx;
    SettingsStore& settings = ctx.settings;
    std::string token = trim(settings.get(kPrivate, "WA_token", ""));
    std::shared_ptr<EventLink> link;
    try {
        if (!token.empty()) {
            // A bare name from an earlier run. When the exchange fails the flow goes on with it as
            // it is.
            if (token.find(':') == std::string::npos) {
                try {
                    auto full = request_session_token(ctx.base(), token, ctx.key(), 10s);
                    if (!full) throw std::runtime_error("generate-token gave no token");
                    token = *full;
                } catch (const std::exception& e) {
                    LOG_WARNING(shared_->redact(
                        token, std::string("[start_qrcode_connection] Could not refresh token hash: ") + e.what()));
                }
            }
            shared_->set_token(token);
        } else {
            // No stored token means a new account, so the previous account's local data and
            // sessions are removed before the new name is made.
            settings.set("status", "messages_set_completed", false);
            settings.save_settings();
            ctx.data.clear_local_data();
            cleanup_orphans(ctx, shared_->workers, {});
            const std::string name = generate_random_token();
            std::string refusal;
            auto full = request_session_token(ctx.base(), name, ctx.key(), 10s, &refusal);
            // Unlike the phone flow, this one does not go on with the bare name. Nothing of the
            // new session has been stored yet.
            if (!full) {
                LOG_ERROR("[start_qrcode_connection] The local server refused a session token: " + refusal);
                return {QrFlowResult::Kind::Refused, refusal};
            }
            token = *full;
            shared_->set_token(token);
            settings.set(kPrivate, "WA_token", token);
        }
        // The channel first, so that no event of the new session (its QR code, its failure) is missed.
        link = ctx.account.new_event_link(token);
        if (!link) throw std::runtime_error("the event channel could not be made");
    } catch (const std::exception& e) {
        return {QrFlowResult::Kind::Failed, shared_->redact(token, e.what())};
    }
    std::optional<std::string> channel_failure;
    try {
        link->connect();
    } catch (const std::exception& e) {
        // Remembered rather than returned: the session is started all the same, and its QR code
        // can still be fetched with first_qrcode_image.
        channel_failure = shared_->redact(token, e.what());
    }
    try {
        create_instance(token);
    } catch (const std::exception& e) {
        return {QrFlowResult::Kind::Failed, shared_->redact(token, e.what())};
    }
    settings.save_settings();
    {
        std::lock_guard lock(shared_->mutex);
        // Set only after the session has started, so qrcode_connection_started stays false for a
        // failed attempt.
        shared_->qr_token = token;
    }
    if (channel_failure) return {QrFlowResult::Kind::ChannelFailed, *channel_failure};
    return {};
}

// Asks the server once; nothing is returned when the request fails or no code is ready yet.
std::optional<std::string> PairingFlows::first_qrcode_image() {
    std::string image = session_state().qrcode;
    if (image.empty()) return std::nullopt;
    return image;
}

// Connects the existing link again instead of making a new one, and passes a failure on with its
// text redacted.
void PairingFlows::reconnect_websocket() {
    const auto& ctx = shared_->ctx;
    auto link = ctx.account.event_link();
    if (!link) throw std::runtime_error("there is no event channel");
    try {
        link->connect();
    } catch (const std::exception& e) {
        throw std::runtime_error(shared_->redact(ctx.current_token(), e.what()));
    }
}

// Does nothing without a link or a connection, and a failing disconnect is ignored, so callers can
// go on with their own steps.
void PairingFlows::disconnect_event_link() {
    const auto& ctx = shared_->ctx;
    auto link = ctx.account.event_link();
    if (!link) return;
    try {
        if (link->connected()) link->disconnect();
    } catch (const std::exception&) {
    }
}

// The token is read when the worker runs, not when this is called. `done` runs through ctx.ui, and
// not at all once the flows are gone.
void PairingFlows::session_state_later(std::function<void(const SessionState&)> done) {
    auto s = shared_;
    s->workers.run([s, done = std::move(done)] {
        SessionState state = session_state_of(s->ctx, s->ctx.current_token());
        s->ctx.ui.post([s, done, state] {
            if (!s->closed) done(state);
        });
    });
}

void PairingFlows::cleanup_orphan_sessions(const std::string& keep) {
    cleanup_orphans(shared_->ctx, shared_->workers, keep);
}

void PairingFlows::start_phone_flow(const std::string& phone_number, PhoneFlowHandlers& handlers) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->phone_number = phone_number;
    }
    auto s = shared_;
    // Raised before the work is queued, so phone_flow_running is true as soon as this returns.
    ++s->phone_workers;
    s->workers.run([s, phone_number, handlers = &handlers] {
        run_phone_flow(s, phone_number, handlers);
        // The flow's result has only been posted by now; its handler may still run later.
        --s->phone_workers;
    });
}

// The link goes first, so that the closing session's events no longer arrive. The session is only
// closed: the stored WA_token is left alone, unlike in session_failed.
void PairingFlows::abandon_attempt() {
    disconnect_event_link();
    const auto& ctx = shared_->ctx;
    const std::string token = ctx.current_token();
    if (!token.empty()) close_session_in_background(shared_->workers, ctx.base(), token, ctx.key(), 5s);
}

}  // namespace lumorel
