/*
 * Keeps what surrounds the message list in step with its cursor: a selection first clears what the
 * previous row showed, then copies the record under the store's lock and shows the controls, links
 * and mentions that fit it. Activation, the context menu, the data window and copying begin with
 * the same copy, and do nothing when the row has no message. Thumbnails are decoded on a worker
 * and posted back, where a counter raised by each clearing tells whether the result is still
 * wanted. Layout is held back during a selection and done once at its end.
 */
#include "ui/panels/message_selection.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <wx/base64.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "core/feedback.hpp"
#include "media/media_cache.hpp"
#include "platform/desktop_open.hpp"
#include "present/message_kinds.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "present/message_selection_model.hpp"
#include "store/chat_store.hpp"
#include "ui/accessible.hpp"
#include "ui/dialogs/message_data_dialog.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/media_actions.hpp"
#include "ui/panels/mentions.hpp"
#include "ui/panels/message_player.hpp"
#include "ui/panels/reactions.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

namespace {


// Longest side of a shown thumbnail in pixels; larger images are shrunk to it in proportion,
// smaller ones keep their size.
constexpr int kThumbnailSide = 200;
// The largest thumbnail decoded: its JPEG bytes and pixels. Larger ones are not shown.
constexpr std::size_t kThumbnailMaxBytes = 1u << 20;
constexpr long long kThumbnailMaxPixels = 2048LL * 2048LL;

// The width and height a JPEG's frame header gives, or nothing when none is found.
std::optional<std::pair<int, int>> jpeg_dimensions(const unsigned char* p, std::size_t n) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    // Each step needs four bytes, the marker's two and the length's two, so p[i + 3] stays inside
    // the buffer.
    while (i + 3 < n) {
        if (p[i] != 0xFF) return std::nullopt;
        const unsigned char marker = p[i + 1];
        if (marker == 0xFF) {  // fill byte
            // Moves one byte only, so that the next FF is taken as the marker's start: FF FF C0 is
            // read as FF C0.
            ++i;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            i += 2;
            continue;
        }
        // The length is big-endian and counts its own two bytes but not the marker: 00 11 is 17,
        // and the next marker is at i + 19. A value below 2 would not even cover the length field.
        const std::size_t length = static_cast<std::size_t>(p[i + 2]) << 8 | p[i + 3];
        if (length < 2) return std::nullopt;
        // C4, C8 and CC lie in the frame range but are no frame headers, so they are skipped like
        // other segments.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // The last byte read below is p[i + 8], and a length of 7 is the least that covers
            // length, precision, height and width.
            if (i + 9 > n || length < 7) return std::nullopt;
            // Height comes before width in the header, while the pair gives width first: the bytes
            // 00 C8 01 2C become (300, 200).
            const int h = p[i + 5] << 8 | p[i + 6];
            const int w = p[i + 7] << 8 | p[i + 8];
            return std::make_pair(w, h);
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or the scan before a frame
        // As the length is at least 2, this moves on by four bytes or more, so the loop comes to
        // an end on any input.
        i += 2 + length;
    }
    return std::nullopt;
}

// Decoded pixels, handed from a worker to the UI thread (a wxImage shares its data).
struct ThumbnailPixels {
    int width = 0, height = 0;
    // Three bytes a pixel, width * height * 3 in all; empty when there is no thumbnail to show.
    std::vector<unsigned char> rgb;
};

// The thumbnail scaled to fit kThumbnailSide, or an empty image when it is not a JPEG, is too
// large or does not decode. Any thread (the JPEG handler is added beforehand).
ThumbnailPixels decode_thumbnail(const std::string& base64) {
    // Four base64 characters carry three bytes, so the size is judged before anything is decoded:
    // 1,398,100 characters give 1,048,575 and pass, 1,398,104 give 1,048,578 and do not.
    if (base64.size() / 4 * 3 > kThumbnailMaxBytes) return {};
    const wxMemoryBuffer bytes = wxBase64Decode(base64.data(), base64.size());
    if (bytes.GetDataLen() == 0) return {};
    const auto size = jpeg_dimensions(static_cast<const unsigned char*>(bytes.GetData()), bytes.GetDataLen());
    // The header's size is checked before the decoder runs, since a few bytes can announce a huge
    // image. The product is taken in long long because two 16-bit sides can exceed a 32-bit int.
    if (!size || size->first <= 0 || size->second <= 0 ||
        static_cast<long long>(size->first) * size->second > kThumbnailMaxPixels)
        return {};
    wxMemoryInputStream in(bytes.GetData(), bytes.GetDataLen());
    // Silences wx's own error messages while it lives; a thumbnail that fails to decode simply
    // gives an empty result.
    wxLogNull quiet;
    wxImage image;
    if (!image.LoadFile(in, wxBITMAP_TYPE_JPEG) || !image.IsOk()) return {};
    const int w = image.GetWidth(), h = image.GetHeight();
    if (w > kThumbnailSide || h > kThumbnailSide) {
        // The smaller ratio makes both sides fit: 800 x 400 gives 0.25 and 0.5, so the image
        // becomes 200 x 100. The floor of 1 keeps a thin image from losing a side: 2000 x 5
        // becomes 200 x 1, not 200 x 0.
        const double ratio = std::min(double(kThumbnailSide) / w, double(kThumbnailSide) / h);
        const int nw = std::max(1, static_cast<int>(w * ratio)), nh = std::max(1, static_cast<int>(h * ratio));
        image.Rescale(nw, nh, wxIMAGE_QUALITY_HIGH);
    }
    ThumbnailPixels out{image.GetWidth(), image.GetHeight(), {}};
    const unsigned char* data = image.GetData();
    // The pixels are copied out because the image frees its own data when this function returns.
    out.rgb.assign(data, data + static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
    return out;
}

// The types whose file Ctrl+C copies and whose cached state the context menu is told; audio is not
// among them.
bool media_type(const std::string& type) {
    return type == "imageMessage" || type == "videoMessage" || type == "documentMessage";
}

// Every child of `panel` but `keep` destroyed, and the layout entries after it dropped.
void empty_panel(wxWindow* panel, wxWindow* keep) {
    // Entry 0 is the label give_sizer put there. Remove only detaches a window from the sizer, so
    // the windows themselves are destroyed in the loop below, which walks a copy of the list
    // because Destroy changes the original.
    if (wxSizer* sizer = panel->GetSizer())
        while (sizer->GetItemCount() > 1) sizer->Remove(static_cast<int>(sizer->GetItemCount()) - 1);
    for (wxWindow* child : wxWindowList(panel->GetChildren()))
        if (child != keep) child->Destroy();
}

// Makes the label the sizer's first entry, the one empty_panel leaves in place; a panel that
// already has a sizer is left as it is.
void give_sizer(wxWindow* panel, wxWindow* label) {
    if (panel->GetSizer()) return;
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(label, 0, wxALL, 3);
    panel->SetSizer(sizer);
}

// A panel that had nothing to focus when its parent's keyboard order was worked out is left out
// of it: the order is worked out again, the panel keeping its place.
void refresh_tab_order(wxWindow* box) {
    const wxWindowList& siblings = box->GetParent()->GetChildren();
    if (const auto* node = siblings.Find(box); node && node->GetPrevious())
        box->MoveAfterInTabOrder(node->GetPrevious()->GetData());
}

}  // namespace

// The links panel needs its sizer before the first selection, since _update_links_panel adds to it
// without a check.
MessageSelection::MessageSelection(ConversationsPanel& panel) : panel_(panel) {
    give_sizer(panel_._links_panel, panel_._links_label);
    give_sizer(panel_._mentions_panel, panel_._mentions_label);
}

MessageSelection::~MessageSelection() = default;

RecordPtr MessageSelection::message_at(int row) const {
    const RecordPtr record = panel_.record_at(row);
    if (!record) return nullptr;
    auto lock = panel_.services.store.lock();
    if (is_separator(record)) return nullptr;
    // Copied while the lock is held, so that callers can go on reading the record after it is
    // released, even through a modal dialog.
    return std::make_shared<Json>(*record);
}

bool MessageSelection::is_cached(const Json& record) const {
    const auto file = panel_.services.media.media_file(record);
    // With an error code the file check does not throw; a file that cannot be examined counts as
    // not cached.
    std::error_code ec;
    return file && std::filesystem::is_regular_file(*file, ec);
}

void MessageSelection::relayout() {
    if (!batching_ && panel_.conversation_panel->IsShown()) panel_.conversation_panel->Layout();
}

void MessageSelection::_hide_all_media_controls() {
    // Raised before anything else, so a thumbnail still being decoded for the previous row no
    // longer matches and is dropped.
    ++thumbnail_asked_;
    for (wxWindow* w : std::initializer_list<wxWindow*>{panel_._media_bitmap, panel_._action_open_btn,
                                                        panel_._action_save_as_btn, panel_._action_download_btn,
                                                        panel_._buttons_container, panel_._contact_converse_btn})
        w->Hide();
    contact_msg_jid_.reset();
    _update_links_panel({});
    panel_.mentions()._update_mentions_panel(-1);
    relayout();
}

void MessageSelection::on_message_selected(int row) {
    // One layout at the end, however many controls change.
    batching_ = true;
    show_controls_of(row);
    // Cleared before the call below, since relayout does nothing while it is set.
    batching_ = false;
    relayout();
}

void MessageSelection::show_controls_of(int row) {
    // Everything starts hidden, so a separator or a missing row leaves nothing of the row before
    // it.
    _hide_all_media_controls();
    const RecordPtr record = message_at(row);
    if (!record) return;
    const SelectionControls controls = selection_controls(*record, is_cached(*record));
    if (controls.thumbnail) _try_show_thumbnail(*record);
    if (!controls.open_key.empty()) {
        panel_._action_open_btn->SetLabel(W(panel_.host.t(controls.open_key)));
        panel_._action_open_btn->Show();
    }
    panel_._action_save_as_btn->Show(controls.save_as);
    panel_._action_download_btn->Show(controls.download);
    if (!controls.options.empty()) show_option_buttons(controls.options);
    contact_msg_jid_ = controls.contact_jid;
    // Its press opens the person's chat.
    panel_._contact_converse_btn->Show(contact_msg_jid_.has_value());
    // Links come from the row's text as the list shows it, the same source _do_activate_message
    // uses, so Enter opens the first link listed here.
    _update_links_panel(extract_links(panel_.messages_list->item(static_cast<std::size_t>(row))));
    panel_.mentions()._update_mentions_panel(row);
}

void MessageSelection::_try_show_thumbnail(const Json& record) {
    const std::string type = message_type_of(record);
    const Json& thumbnail = json_field(json_field(json_field(record, "message"), type), "jpegThumbnail");
    if (!thumbnail.is_string() || thumbnail.get_ref<const std::string&>().empty()) return;
    // The handler is added before the worker starts, since decoding depends on it, and only if
    // none is registered; wxImage then owns it.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG)) wxImage::AddHandler(new wxJPEGHandler);
    // The counter's value for this selection. If row A asked at 7 and moving to row B raised it to
    // 8, A's pixels come back with 7 and are not shown.
    const std::uint64_t asked = thumbnail_asked_;
    // The worker gets its own copy of the base64 text and reads no member; the panel is touched
    // only in the step posted to the UI thread.
    panel_.host.run_worker("thumbnail", [this, owner = life_.token(), asked, base64 = thumbnail.get<std::string>()] {
        auto pixels = std::make_shared<ThumbnailPixels>(decode_thumbnail(base64));
        if (pixels->rgb.empty()) return;
        WxUiThread().post_for(owner, [this, asked, pixels] {
            if (asked != thumbnail_asked_) return;
            // The last argument tells wxImage that it does not own the pixels; the shared pointer
            // held by this step keeps them until the bitmap is made.
            wxImage image(pixels->width, pixels->height, pixels->rgb.data(), true);
            panel_._media_bitmap->SetBitmap(wxBitmap(image));
            panel_._media_bitmap->Show();
            relayout();
        });
    });
}

void MessageSelection::show_option_buttons(const std::vector<std::string>& labels) {
    wxWindow* box = panel_._buttons_container;
    // Drops the sizer's entries and destroys the previous message's buttons with them; the
    // container must already have a sizer.
    box->GetSizer()->Clear(true);
    for (const std::string& label : labels) {
        auto* button = new wxButton(box, wxID_ANY, W(label));
        box->GetSizer()->Add(button, 0, wxALL, 4);
        // Sent as if typed in the chat; after the press, since the send may rebuild the buttons.
        button->Bind(wxEVT_BUTTON, [this, label](wxCommandEvent&) {
            panel_.post([this, label] {
                // The chat is looked up when the posted step runs, not when the button is made;
                // with no chat open nothing is sent.
                const std::string chat = panel_.state.open_jid();
                if (!chat.empty()) panel_.message_list().send_reply_text(chat, label);
            });
        });
    }
    box->Show();
    box->Layout();
    refresh_tab_order(box);
}

void MessageSelection::_update_links_panel(const std::vector<std::string>& links) {
    wxWindow* box = panel_._links_panel;
    empty_panel(box, panel_._links_label);
    // Kept in step with the panel, also when the list is empty and the panel hides.
    current_links_ = links;
    if (links.empty()) {
        box->Hide();
        relayout();
        return;
    }
    for (const std::string& link : links) {
        auto* control = new wxHyperlinkCtrl(box, wxID_ANY, W(link), W(link));
        box->GetSizer()->Add(control, 0, wxLEFT | wxBOTTOM, 3);
        // The handler does not skip the event, so the control does not launch the browser itself
        // and the link goes through open_link alone.
        control->Bind(wxEVT_HYPERLINK, [this, link](wxHyperlinkEvent&) { open_link(link); });
        control->Bind(wxEVT_KEY_DOWN, [this, link](wxKeyEvent& event) {
            const int key = event.GetKeyCode();
            if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER || key == WXK_SPACE) && !event.HasAnyModifiers()) {
                open_link(link);
                return;
            }
            // Other keys, and these with a modifier, go on to the control's usual handling, such
            // as Tab.
            event.Skip();
        });
    }
    box->Show();
    box->Layout();
    refresh_tab_order(box);
    relayout();
}

void MessageSelection::open_link(const std::string& link) {
    // The target may differ from the link's text, and a link without one is not opened. The wx
    // browser launch is tried only when the platform call reports failure.
    const auto target = link_open_target(link);
    if (!target) return;
    if (!platform::open_url(*target)) wxLaunchDefaultBrowser(W(*target));
}

// Text opens its first link, sound and video go to the player, images and documents to the media
// actions; other types do nothing.
void MessageSelection::_do_activate_message(int row) {
    const RecordPtr record = message_at(row);
    if (!record) return;
    const std::string type = message_type_of(*record);
    if (type == "conversation" || type == "extendedTextMessage") {
        const auto links = extract_links(panel_.messages_list->item(static_cast<std::size_t>(row)));
        if (!links.empty()) open_link(links.front());
    } else if (type == "audioMessage" || type == "videoMessage") {
        // A GIF has no sound to play.
        if (!is_gif_video(*record)) panel_.player().toggle_row(row);
    } else if (type == "imageMessage" || type == "documentMessage") {
        panel_.media_actions()._on_action_open(row);
    }
}

// Gathers facts about the message, lets message_menu choose the entries from them, and ties each
// entry's new id to an action in a map that the menu's one handler looks up.
void MessageSelection::on_messages_context_menu() {
    const int row = panel_.selected_message_row();
    const RecordPtr record = message_at(row);
    if (!record) return;
    MessageMenuFacts facts;
    facts.type = message_type_of(*record);
    facts.has_reply_context = panel_.rows().get_context_info(*record) != nullptr;
    facts.group_chat = panel_.state.is_group();
    const Json& key = json_field(*record, "key");
    const Json& from_me = json_field(key, "fromMe");
    // Only a JSON true counts; a missing or differently typed field means the message is not the
    // user's own.
    facts.from_me = from_me.is_boolean() && from_me.get<bool>();
    facts.has_participant = !json_str(key, "participant").empty() || !json_str(*record, "participant").empty();
    facts.media_cached = media_type(facts.type) && is_cached(*record);
    facts.timestamp = extract_timestamp(*record);
    facts.now = static_cast<std::int64_t>(std::time(nullptr));
    facts.reactions = most_used_reactions(panel_.state.reaction_map);

    wxMenu menu;
    std::map<int, std::function<void()>> run;
    for (const MessageMenuEntry& entry : message_menu(facts, true)) {
        switch (entry.kind) {
            case MessageMenuEntry::Kind::Separator: menu.AppendSeparator(); break;
            case MessageMenuEntry::Kind::Reactions: {
                auto* sub = new wxMenu();
                for (const std::string& emoji : facts.reactions) {
                    const int id = wxWindow::NewControlId();
                    sub->Append(id, W(emoji));
                    run[id] = [this, row, emoji] { panel_.reactions()._send_reaction(row, emoji); };
                }
                menu.AppendSubMenu(sub, W(panel_.host.t(entry.key)));
                break;
            }
            case MessageMenuEntry::Kind::Item: {
                wxString label = W(panel_.host.t(entry.key));
                // wx shows what follows the tab as the item's shortcut.
                if (!entry.shortcut.empty()) label += "\t" + W(entry.shortcut);
                const int id = wxWindow::NewControlId();
                menu.Append(id, label);
                if (entry.command) run[id] = [this, command = *entry.command] { panel_.run_command(command); };
                break;
            }
        }
    }
    // The map is captured by reference, which holds because PopupMenu returns only after the menu
    // has closed and its choice was handled.
    menu.Bind(wxEVT_MENU, [&run](wxCommandEvent& event) {
        auto it = run.find(event.GetId());
        if (it != run.end()) it->second();
    });
    ui::name_context_menu(&menu, panel_.host.t("message_menu_name"));
    panel_.PopupMenu(&menu);
}

void MessageSelection::_on_menu_message_data(int row) {
    const RecordPtr record = message_at(row);
    if (!record) return;
    MessageRows& rows = panel_.rows();
    std::string time;
    // A missing or zero timestamp leaves the time empty rather than showing the epoch's date.
    if (const auto ts = extract_timestamp(*record); ts && *ts != 0) time = rows.format_date(*ts);
    const std::string text =
        message_data_text(rows.sender_label(*record), rows.get_message_content(*record), time, rows.map_status(*record));
    ui::MessageDataDialog dialog(&panel_, W(panel_.host.t("message_data")), W(text), W(panel_.host.t("close")));
    dialog.ShowModal();
}

void MessageSelection::_on_accel_copy_message(int row) {
    const RecordPtr record = message_at(row);
    if (!record) return;
    if (media_type(message_type_of(*record))) panel_.media_actions()._on_menu_copy_file(row);
    else _on_menu_copy_message(row);
}

void MessageSelection::_on_menu_copy_message(int row) {
    const RecordPtr record = message_at(row);
    if (!record) return;
    const std::string text = stored_message_text(*record);
    // Stays false for an empty text or a clipboard that cannot be opened, so the error text is
    // spoken in those cases too.
    bool copied = false;
    if (!text.empty() && wxTheClipboard->Open()) {
        // The clipboard takes ownership of the data object; Flush then keeps the text available
        // after the program ends.
        copied = wxTheClipboard->SetData(new wxTextDataObject(W(text)));
        wxTheClipboard->Flush();
        wxTheClipboard->Close();
    }
    panel_.services.feedback.speak(panel_.host.t(copied ? "msg_copied" : "msg_copy_error"), false);
}

}  // namespace lumorel
