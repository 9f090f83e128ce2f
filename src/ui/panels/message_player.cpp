/*
 * Connects the playback logic to the panel's speed button, progress label and slider. Clicks,
 * slider moves and keys go to the playback object, which answers through two adapters: one changes
 * the controls, the other finds, downloads and opens the media files. A third helper gives the
 * slider its accessible name and is told whether a change came from playback or from the user. The
 * construction order counts: the adapters and the slider helper come before the playback object
 * that uses them, and the speed is shown only once that exists.
 */
#include "ui/panels/message_player.hpp"

#include <wx/button.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include "core/i18n.hpp"
#include "media/media_cache.hpp"
#include "media/sound_system.hpp"
#include "platform/accessibility.hpp"
#include "present/message_playback.hpp"
#include "present/message_rows.hpp"
#include "ui/accessible.hpp"
#include "ui/panels/panel_host.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/widgets/wx_timers.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

// The playback object's way to the widgets. It is built before the slider helper exists, so its
// constructor only stores references, and the helper is reached through the player at each call.
class MessagePlayer::Controls final : public PlaybackControls {
public:
    explicit Controls(MessagePlayer& player) : parts_(player.parts_), player_(player) {}

    void show_audio_controls(bool show) override {
        player_.slider_name_->refresh();
        // The speed button stands for all three controls, as they are shown and hidden together.
        // Hiding them when they are already hidden skips the layout and leaves the focus alone.
        if (!show && !parts_.speed_button.IsShown()) return;
        // The focus on a control that goes would fall to the window's first control: back to the list.
        const wxWindow* focus = wxWindow::FindFocus();
        // Worked out before anything is hidden, since hiding a focused control can move the focus.
        // The label is not tested because static text does not take it.
        const bool focus_goes = !show && focus && (focus == &parts_.speed_button || focus == &parts_.slider);
        for (wxWindow* w : {static_cast<wxWindow*>(&parts_.speed_button),
                            static_cast<wxWindow*>(&parts_.progress_label), static_cast<wxWindow*>(&parts_.slider)})
            w->Show(show);
        parts_.conversation_panel.Layout();
        if (focus_goes) parts_.messages_list.SetFocus();
    }
    void set_speed_label(const std::string& text) override {
        parts_.speed_button.SetLabel(wxString::FromUTF8(text));
        // The button shows the speed; its name says what it sets.
        platform::set_accessible_name(parts_.speed_button.GetHandle(),
                                      format(parts_.host.t("audio_speed_button"), {{"speed", text}}));
    }
    // The change is made inside the helper's playback call, which marks it as progress of the
    // audio and not as a move by the user.
    void set_slider(int value) override {
        player_.slider_name_->follow_playback([this, value] {
            parts_.slider.SetValue(value);
            parts_.slider.Refresh();
        });
    }
    bool slider_focused() const override { return wxWindow::FindFocus() == &parts_.slider; }

private:
    const Parts& parts_;
    MessagePlayer& player_;
};

// The media cache's files, played on the sound system's output. Outlives the panel while a
// download runs; the cache and the sound system outlive both.
class MessagePlayer::Media final : public PlaybackMedia {
public:
    Media(MediaCache& cache, SoundSystem& sounds) : cache_(cache), sounds_(sounds) {}

    // Voice notes and other media have separate lookups in the cache; the download below makes the
    // same split, so both need the same flag for a record.
    std::optional<std::filesystem::path> file_of(const Json& record, bool voice) const override {
        return voice ? cache_.voice_file(record) : cache_.media_file(record);
    }
    void download(const Json& record, bool voice) override {
        if (voice) cache_.handle_audio_message(record);
        else cache_.handle_media_message(record);
    }
    std::filesystem::path decrypted_copy(const std::filesystem::path& file, std::string_view extension) override {
        return cache_.decrypted_copy(file, extension);
    }
    // Without an output device this throws instead of returning an empty track, so the caller must
    // be ready for an audio error.
    std::unique_ptr<AudioTrack> open_track(const std::filesystem::path& file, double tempo_percent) override {
        if (!sounds_.output()) throw audio::AudioError("no audio output");
        return std::make_unique<StreamTrack>(*sounds_.output(), file, tempo_percent);
    }

private:
    MediaCache& cache_;
    SoundSystem& sounds_;
};

MessagePlayer::MessagePlayer(Parts parts)
    : parts_(parts), controls_(std::make_unique<Controls>(*this)), timers_(std::make_unique<WxTimers>()) {
    // The helper asks for the playback state, a formatted time and the joining word whenever it
    // needs them, so it holds no copies. Fractions of a second are cut off before formatting: 61.9
    // is formatted as 61.
    slider_name_ = std::make_unique<ui::AccessibleAudioSlider>(ui::AccessibleAudioSlider::Panel{
        [this] {
            ui::AccessibleAudioSlider::Playback now;
            // The helper is made before the playback object and the destructor clears that object
            // first, so the pointer is tested. Without loaded audio the state goes back as it was
            // built.
            if (!playback_ || !playback_->audio_loaded()) return now;
            now.has_stream = true;
            now.duration = static_cast<double>(playback_->duration());
            now.position_and_length = playback_->source_position_and_length();
            return now;
        },
        [this](double seconds) { return parts_.rows.format_duration(static_cast<std::int64_t>(seconds)); },
        [this] { return parts_.host.t("of"); }});
    const ConversationServices& services = parts_.services;
    // The media adapter is shared, so that a running download can keep it. The worker callback
    // captures the host and not this object, and so does not depend on the player's life.
    playback_ = std::make_unique<MessagePlayback>(PlaybackParties{
        parts_.state, parts_.messages_list, *controls_, *timers_, services.settings, services.feedback, parts_.host,
        std::make_shared<Media>(services.media, services.sound_system), std::make_shared<WxUiThread>(),
        [&host = parts_.host](std::function<void()> work) { host.run_worker("audio_download", std::move(work)); }});
    slider_name_->attach(&parts_.slider);
    show_speed();
    parts_.speed_button.Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { playback_->on_audio_speed_btn(); });
    // Playback moves first, and the helper is told afterwards that the new place is the user's.
    parts_.slider.Bind(wxEVT_SLIDER, [this](wxCommandEvent& event) {
        playback_->on_audio_slider(event.GetInt());
        slider_name_->follow_user_move();
    });
    // Keys that are not handled are skipped, which passes them on to the slider's normal
    // processing.
    parts_.slider.Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        if (!on_slider_key(event)) event.Skip();
    });
}

// Returns true only when the key moved the playback. Up and Page Up go forward like Right, Down
// and Page Down back like Left, and the number pad keys do the same. With a modifier held, the key
// is left alone.
bool MessagePlayer::on_slider_key(const wxKeyEvent& event) {
    if (event.HasAnyModifiers()) return false;
    SliderMove move = SliderMove::Forward;
    switch (event.GetKeyCode()) {
        case WXK_LEFT:
        case WXK_DOWN:
        case WXK_NUMPAD_LEFT:
        case WXK_NUMPAD_DOWN: move = SliderMove::Back; break;
        case WXK_RIGHT:
        case WXK_UP:
        case WXK_NUMPAD_RIGHT:
        case WXK_NUMPAD_UP: move = SliderMove::Forward; break;
        case WXK_PAGEDOWN:
        case WXK_NUMPAD_PAGEDOWN: move = SliderMove::PageBack; break;
        case WXK_PAGEUP:
        case WXK_NUMPAD_PAGEUP: move = SliderMove::PageForward; break;
        case WXK_HOME:
        case WXK_NUMPAD_HOME: move = SliderMove::Start; break;
        case WXK_END:
        case WXK_NUMPAD_END: move = SliderMove::End; break;
        default: return false;
    }
    const auto value = playback_->move_slider(move);
    // This tests whether a place came back, not its number, so a place of 0 still counts as
    // handled. With none, the key goes on to the slider.
    if (!value) return false;
    // Set as the user's move: the value-changed event reads the new place, once.
    slider_name_->follow_user_move();
    // Setting the value in code raises no slider event, so the handler bound in the constructor
    // does not move the playback a second time.
    parts_.slider.SetValue(*value);
    return true;
}

MessagePlayer::~MessagePlayer() {
    // The player stops before its timers go.
    playback_.reset();
}

void MessagePlayer::toggle_row(int row) { playback_->toggle_row(row); }
bool MessagePlayer::audio_loaded() const { return playback_->audio_loaded(); }
void MessagePlayer::show_audio_controls(bool show) { controls_->show_audio_controls(show); }
void MessagePlayer::_on_audio_speed_decrease() { playback_->on_audio_speed_decrease(); }
void MessagePlayer::_on_audio_speed_increase() { playback_->on_audio_speed_increase(); }
void MessagePlayer::on_conversation_switch() { playback_->on_conversation_switch(); }
std::string MessagePlayer::_format_speed() const { return playback_->format_speed(); }
// The text comes from the playback object, so this may be called only once that has been made.
void MessagePlayer::show_speed() { controls_->set_speed_label(playback_->format_speed()); }

}  // namespace lumorel
