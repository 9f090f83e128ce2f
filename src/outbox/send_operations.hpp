// The sends to the local server (text, voice, file, contact card, reaction, edit, delete for
// everyone), the steps they share, and the handling of the queue's final results.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/event_link.hpp"
#include "net/server_api.hpp"
#include "outbox/message_queue.hpp"
#include "store/chat_store.hpp"
#include "store/own_account.hpp"
#include "store/own_sent_ids.hpp"

namespace lumorel {

class SendOperations : public MessageSender {
public:
    // `wa_connected`: the window's account-link flag (found up after a send the server took,
    // down when the server reports the connection closed).
    // `rows`: the conversations view's rows of the messages sent.
    SendOperations(ChatStore& store, OwnAccount& identity, ServerApi& api, AccountLink& wa_connected,
                   MessageRowUpdates& rows);

    // Message sends (queue worker; the text send also from other workers).
    SendResult send_text_message(const std::string& jid, const std::string& text, const Json* quoted = nullptr,
                                 const std::vector<std::string>* mentioned_jids = nullptr) override;
    SendResult send_audio_message(const std::string& jid, const std::string& audio_path, const Json* quoted = nullptr) override;
    SendResult send_media_attachment(const std::string& jid, const std::string& media_path, const std::string& media_type,
                                     const std::string& caption, const Json* quoted = nullptr) override;
    // A card goes without a quote: the server reads none.
    SendResult send_contact_attachment(const std::string& jid, const Json& contact_info) override;

    // `key`: the message's key (remoteJid, when missing, is `jid`); sent by its whole serialized id.
    bool send_reaction(const std::string& jid, const Json& key, const std::string& emoji);
    // True when the server took the change; otherwise a failure record {ok false, error, retry false}.
    SendResult edit_message(const std::string& jid, const std::string& message_id, const std::string& new_text);
    // `participant`: the author of a group message as its record names it (the record may be gone
    // from the store by now); empty: looked up in the store.
    SendResult delete_message_for_everyone(const std::string& jid, const std::string& message_id, bool from_me,
                                           const std::string& participant = {});

    // The queue's reports, on the UI thread. A failure with `show_dialog` is reported to the
    // store's failures. A voice note's recording (`audio_path`) and its Opus are removed; the
    // note stays as one file of the voice cache, the Opus when it was made.
    void on_message_sent(const std::string& local_id, const std::string& audio_path, const std::string& server_id);
    // Any other failure is told, with the message's text, once its row is marked.
    void on_message_failed(const std::string& local_id, const std::string& audio_path, const std::string& error,
                           bool show_dialog);
    // A note deleted while its send was under way: its recording goes, and so does the copy filed
    // under the id the send got.
    void on_send_withdrawn(const std::string& audio_path, bool sent, const std::string& server_id);
    // The recording of a note and its Opus, once no send needs them.
    static void remove_recording(const std::string& audio_path);
    // Where the Opus made from a recording is kept until its note's send ends.
    static std::filesystem::path opus_of(const std::filesystem::path& wav);
    // The record goes on without its quote (the text is sent again without it): its rows follow.
    void on_message_unquoted(const std::string& local_id);

    // The quoted start of the unconfirmed record `local_id` ("" for one without text), or
    // nothing when it is gone or was confirmed meanwhile.
    std::optional<std::string> failed_text(const std::string& local_id) const;

    // Shared steps.
    std::string resolve_jid_for_send(const std::string& jid);
    std::optional<std::string> serialize_quoted_id(const Json* quoted) const;
    std::vector<std::string> canonical_mention_jids(const std::vector<std::string>& jids) const;
    // The link is marked down when `body` reports the connection closed, unless the flag was
    // written since `since` (a mark of wa_connected taken before the send).
    void check_wa_connection_closed(const std::string& body, std::uint64_t since);
    static bool reports_connection_closed(const std::string& body);
    std::optional<std::filesystem::path> find_api_ffmpeg() const;
    std::optional<std::filesystem::path> convert_wav_to_ogg(const std::filesystem::path& wav) const;

    // The id of a success reply: rule A (text, voice, card) or, with `whole_body_fallback`,
    // rule B (file). A cleaned id text, or true.
    static SendResult reply_id(const std::string& body, bool whole_body_fallback);
    // One second per 100 KiB, at least 120 and at most 1800.
    static std::chrono::seconds media_timeout(std::uintmax_t size);
    // The longest JSON body the server reads (its body parser's limit, 50 MB); it answers 413 to a
    // longer one. A voice note travels in one, as base64 text (4/3 of its bytes).
    static constexpr std::uintmax_t kServerJsonLimit = 50u * 1024u * 1024u;
    // The error of a voice note too long for that body: it is not sent, and told as such.
    static constexpr std::string_view kVoiceTooLong = "voice note too long for the server's 50 MB JSON limit";
    static std::string mime_type_for(const std::filesystem::path& file);

    // Where the server's bundled FFmpeg is looked for (default: api/node_modules/@ffmpeg-installer
    // beside the executable) and the environment whose PATH is searched next (empty: the program's).
    std::filesystem::path ffmpeg_search_dir;
    std::vector<std::string> ffmpeg_env;
    std::chrono::milliseconds ffmpeg_timeout{std::chrono::seconds(60)};
    // Tests shorten the upload time-out.
    std::optional<std::chrono::milliseconds> media_timeout_override;
    // The ids of the messages the queue sent (may be null): a reply found among a chat's latest
    // messages is none of them.
    const OwnSentIds* own_sent_ids = nullptr;

private:
    // The encrypted note as it was sent, filed under the server's id unless a file is there;
    // false when it could not be written.
    bool file_sent_voice(const std::string& server_id, const std::string& bytes);
    // `file` encrypted as the note's own copy (voice_messages/<local id>.msv), replacing it.
    void keep_as_own_copy(const std::string& local_id, const std::filesystem::path& file);
    // The key of the held record of `chat_jid` with that id, or an empty object.
    Json held_key(const std::string& chat_jid, const std::string& message_id) const;
    // A reply the server refused with a 500, looked for among the latest messages of `chat_jid`:
    // the user's own `text` quoting `quoted_id`, sent since `asked` (Unix seconds) and none of
    // `held_before` (the same words sent from the phone). `looked`: those messages were read.
    struct SentReply {
        bool looked = false;
        std::optional<std::string> id;
    };
    SentReply find_sent_reply(const std::string& chat_jid, const std::string& text, const std::string& quoted_id,
                              std::int64_t asked, const std::set<std::string>& held_before) const;
    // The ids of the user's own messages of `chat_jid` in the store, sent since `since` (Unix seconds).
    std::set<std::string> own_messages_since(const std::string& chat_jid, std::int64_t since) const;
    // The phone's clock and this one may differ a little.
    static constexpr std::int64_t kReplyClockSlack = 120;
    // Runs a text or voice request: the reply's id, or a failure (retried when the request
    // itself failed) logged under `op`.
    SendResult sent_or_failed(const char* op, const std::string& target, const std::function<HttpResponse()>& request);

    ChatStore& store_;
    OwnAccount& identity_;
    MessageRowUpdates& rows_;
    ServerApi& api_;
    AccountLink& wa_connected_;
};

}  // namespace lumorel
