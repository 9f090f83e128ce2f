// The selected message in process: the controls of its type, its links, its option buttons, its
// text copied and its data window, in the real panel against a fake window, from the keyboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <wx/base64.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/statbmp.h>
#include <wx/timer.h>
#include <wx/textctrl.h>

#include "panel_fixture.hpp"
#include "stand_in_opener.hpp"
#include "ui/panels/message_selection.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("message_selection_test"));

// A JPEG of `w` x `h` pixels as base64.
std::string jpeg_base64(int w, int h) {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG)) wxImage::AddHandler(new wxJPEGHandler);
    wxImage image(w, h);
    image.SetRGB(wxRect(0, 0, w, h), 200, 40, 40);
    wxMemoryOutputStream out;
    image.SaveFile(out, wxBITMAP_TYPE_JPEG);
    wxMemoryBuffer bytes(out.GetSize());
    out.CopyTo(bytes.GetWriteBuf(out.GetSize()), out.GetSize());
    bytes.UngetWriteBuf(out.GetSize());
    return wxBase64Encode(bytes).utf8_string();
}

const std::string kVcard = "BEGIN:VCARD\nFN:Caio\nTEL;type=CELL;waid=5511933330003:+55 11 93333-0003\nEND:VCARD";

// Rows: 0 text with links, 1 document not cached, 2 document cached, 3 image, 4 sticker, 5 GIF,
// 6 video, 7 buttons, 8 list, 9 contact card, 10 voice note.
std::vector<Json> ana_messages() {
    const std::string thumb = jpeg_base64(300, 150);
    return {text_msg(kAna, "T1", kNoon + 1, "veja (https://exemplo.com/a). e www.site.org, https://exemplo.com/a"),
            media_msg("D1", kNoon + 2, "documentMessage", {{"fileName", "a.pdf"}, {"mimetype", "application/pdf"}}),
            media_msg("D2", kNoon + 3, "documentMessage", {{"fileName", "b.pdf"}, {"mimetype", "application/pdf"}}),
            media_msg("I1", kNoon + 4, "imageMessage", {{"mimetype", "image/jpeg"}, {"jpegThumbnail", thumb}}),
            media_msg("S1", kNoon + 5, "stickerMessage", {{"jpegThumbnail", jpeg_base64(64, 64)}}),
            media_msg("G1", kNoon + 6, "videoMessage", {{"gifPlayback", true}, {"jpegThumbnail", thumb}}),
            media_msg("V1", kNoon + 7, "videoMessage", {{"seconds", 4}, {"jpegThumbnail", "não é base64"}}),
            media_msg("K1", kNoon + 8, "buttonsMessage",
                      {{"contentText", "Confirma?"},
                       {"buttons", Json::array({{{"buttonText", {{"displayText", " Sim "}}}},
                                                {{"buttonText", {{"displayText", "Não"}}}}})}}),
            media_msg("L1", kNoon + 9, "listMessage",
                      {{"title", "Menu"}, {"sections", Json::array({{{"rows", Json::array({{{"title", "Pizza"}}})}}})}}),
            media_msg("C1", kNoon + 10, "contactMessage", {{"displayName", "Caio"}, {"vcard", kVcard}}),
            media_msg("A1", kNoon + 11, "audioMessage", {{"seconds", 3}, {"ptt", true}})};
}

// The panel with every message type in Ana's chat, twenty messages a page; the server has
// nothing older.
class MessageSelectionTest : public PanelFixture {
protected:
    MessageSelectionTest() : PanelFixture({"Conversations panel test", 20}) {}
    std::vector<PanelChat> chats() override {
        return ana_and_bia(ana_messages());
    }
};

}  // namespace

namespace {

// The fixture with Ana's chat open and the cursor on the message list.
class SelectedMessageTest : public MessageSelectionTest {
protected:
    void SetUp() override {
        MessageSelectionTest::SetUp();
        ui::RowList& chats = *panel->conversations_list;
        chats.set_keyboard_focus();
        chats.set_focused_row(0);
        ASSERT_TRUE(focus_is(&chats));
        press(WXK_RETURN);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == 11; })) << panel->messages_list->count();
        press('2', wxMOD_ALT);
        ASSERT_TRUE(focus_is(panel->messages_list));
    }
    // The cursor moved to `row` with the arrow keys.
    void go_to(int row) {
        ui::RowList& list = *panel->messages_list;
        for (int i = 0; i < 20 && list.focused_row() != row; ++i) {
            press(list.focused_row() < row ? WXK_DOWN : WXK_UP);
            pump_until([&, before = list.focused_row()] { return list.focused_row() != before; });
        }
        ASSERT_EQ(list.focused_row(), row);
        pump();
    }
    // The shown option buttons' labels.
    std::vector<std::string> option_buttons() {
        std::vector<std::string> labels;
        if (!panel->_buttons_container->IsShown()) return labels;
        for (wxWindow* child : panel->_buttons_container->GetChildren())
            if (auto* b = dynamic_cast<wxButton*>(child)) labels.push_back(b->GetLabel().utf8_string());
        return labels;
    }
    std::vector<std::string> link_controls() {
        std::vector<std::string> urls;
        if (!panel->_links_panel->IsShown()) return urls;
        for (wxWindow* child : panel->_links_panel->GetChildren())
            if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(child)) urls.push_back(link->GetURL().utf8_string());
        return urls;
    }
    void cache_media(const std::string& id) {
        Json record = media_msg(id, 0, "documentMessage", Json::object());
        const auto file = media.media_file(record);
        ASSERT_TRUE(file);
        fs::create_directories(file->parent_path());
        std::ofstream(*file) << "cifrado";
    }
};

}  // namespace

TEST_F(SelectedMessageTest, EachTypeShowsItsControls) {
    cache_media("D2");
    cache_media("V1");
    struct Shown {
        int row;
        bool thumbnail;
        std::string open;  // the Open button's label, empty: hidden
        bool save_as, download;
        std::vector<std::string> options;
        bool converse;
    };
    const std::vector<Shown> table = {
        {10, false, "", false, false, {}, false},                 // voice note
        {9, false, "", false, false, {}, true},                   // contact card
        {8, false, "", false, false, {"Pizza"}, false},           // list
        {7, false, "", false, false, {"Sim", "Não"}, false},      // buttons
        {6, false, "open", true, false, {}, false},               // video, cached, thumbnail not decodable
        {5, true, "", false, false, {}, false},                   // GIF
        {4, true, "", false, false, {}, false},                   // sticker
        {3, true, "open_image", true, false, {}, false},          // image, not cached
        {2, false, "open", true, false, {}, false},               // document, cached
        {1, false, "", false, true, {}, false},                   // document, not cached
        {0, false, "", false, false, {}, false},                  // text
    };
    for (const Shown& s : table) {
        go_to(s.row);
        const std::string row = panel->messages_list->item(static_cast<std::size_t>(s.row));
        EXPECT_EQ(panel->_media_bitmap->IsShown(), s.thumbnail) << row;
        EXPECT_EQ(panel->_action_open_btn->IsShown(), !s.open.empty()) << row;
        if (!s.open.empty()) {
            EXPECT_EQ(panel->_action_open_btn->GetLabel().utf8_string(), s.open) << row;
        }
        EXPECT_EQ(panel->_action_save_as_btn->IsShown(), s.save_as) << row;
        EXPECT_EQ(panel->_action_download_btn->IsShown(), s.download) << row;
        EXPECT_EQ(option_buttons(), s.options) << row;
        EXPECT_EQ(panel->_contact_converse_btn->IsShown(), s.converse) << row;
        EXPECT_FALSE(panel->_mentions_panel->IsShown()) << row;
        const std::optional<std::string> person =
            s.row == 9 ? std::optional<std::string>("5511933330003@s.whatsapp.net") : std::nullopt;
        EXPECT_EQ(panel->selection()._contact_msg_jid(), person) << row;
        // The image's 300 x 150 thumbnail is scaled to fit 200 pixels.
        if (s.row == 3) {
            pump();
            std::system(("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                         std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/selected_image.png")
                            .c_str());
            EXPECT_EQ(panel->_media_bitmap->GetBitmap().GetWidth(), 200);
            EXPECT_EQ(panel->_media_bitmap->GetBitmap().GetHeight(), 100);
        }
        if (s.row == 4) {
            EXPECT_EQ(panel->_media_bitmap->GetBitmap().GetWidth(), 64);
        }
    }
}

// A thumbnail is decoded on a worker, never on the UI thread; what a worker gives back after the
// cursor moved on is dropped; one of too many pixels is not decoded.
TEST_F(SelectedMessageTest, ThumbnailsAreDecodedOnAWorkerAndLateOnesAreDropped) {
    std::vector<std::function<void()>> held;
    window->worker_runner = [&](const std::string& name, std::function<void()> work) {
        if (name == "thumbnail") held.push_back(std::move(work));
        else work();
    };
    auto decode_elsewhere = [&](std::vector<std::size_t> order) {
        std::thread worker([&] {
            for (std::size_t i : order) held[i]();
        });
        worker.join();
        held.clear();
        pump();
    };
    go_to(4);
    held.clear();
    // The image, then the sticker: nothing shown until decoded.
    go_to(3);
    go_to(4);
    pump();
    EXPECT_FALSE(panel->_media_bitmap->IsShown());
    ASSERT_EQ(held.size(), 2u);
    // The sticker's comes back first, the image's late: the sticker's stays.
    decode_elsewhere({1, 0});
    EXPECT_TRUE(panel->_media_bitmap->IsShown());
    EXPECT_EQ(panel->_media_bitmap->GetBitmap().GetWidth(), 64);

    // Moved to a document before the image's came back: none shown.
    go_to(3);
    go_to(2);
    decode_elsewhere({0});
    EXPECT_FALSE(panel->_media_bitmap->IsShown());

    // Back on the image: shown, fitted to 200 pixels.
    go_to(3);
    decode_elsewhere({0});
    EXPECT_TRUE(panel->_media_bitmap->IsShown());
    EXPECT_EQ(panel->_media_bitmap->GetBitmap().GetWidth(), 200);

    // A thumbnail of 3000 x 3000 pixels is not decoded.
    const std::string large = jpeg_base64(3000, 3000);
    {
        auto lock = store.lock();
        (*panel->record_at(3))["message"]["imageMessage"]["jpegThumbnail"] = large;
    }
    go_to(2);
    go_to(3);
    ASSERT_EQ(held.size(), 1u);
    decode_elsewhere({0});
    EXPECT_FALSE(panel->_media_bitmap->IsShown());
}

TEST_F(SelectedMessageTest, LinksAreReachedWithTabAndOpenedWithEnterOrSpace) {
    const StandInOpener opener(pump);
    go_to(0);
    EXPECT_EQ(link_controls(), (std::vector<std::string>{"https://exemplo.com/a", "www.site.org"}));
    EXPECT_EQ(panel->selection()._current_links(), (std::vector<std::string>{"https://exemplo.com/a", "www.site.org"}));

    press(WXK_TAB);
    ASSERT_TRUE(pump_until([] { return dynamic_cast<wxHyperlinkCtrl*>(wxWindow::FindFocus()) != nullptr; }));
    EXPECT_EQ(static_cast<wxHyperlinkCtrl*>(wxWindow::FindFocus())->GetURL(), "https://exemplo.com/a");
    press(WXK_RETURN);
    EXPECT_EQ(opener.opened(1), "https://exemplo.com/a\n");
    press(WXK_TAB);
    ASSERT_TRUE(pump_until([] {
        auto* link = dynamic_cast<wxHyperlinkCtrl*>(wxWindow::FindFocus());
        return link && link->GetURL() == "www.site.org";
    }));
    press(WXK_SPACE);
    // A link without scheme opens as http.
    EXPECT_EQ(opener.opened(2), "https://exemplo.com/a\nhttp://www.site.org\n");

    // Enter on the text row opens its first link; a row without links hides the panel.
    panel->messages_list->set_keyboard_focus();
    ASSERT_TRUE(focus_is(panel->messages_list));
    press(WXK_RETURN);
    EXPECT_EQ(opener.opened(3), "https://exemplo.com/a\nhttp://www.site.org\nhttps://exemplo.com/a\n");
    go_to(1);
    EXPECT_FALSE(panel->_links_panel->IsShown());
    EXPECT_TRUE(panel->selection()._current_links().empty());
}

TEST_F(SelectedMessageTest, AnOptionButtonSendsItsLabelAsATypedMessage) {
    go_to(7);
    ASSERT_EQ(option_buttons(), (std::vector<std::string>{"Sim", "Não"}));
    // Tab from the list reaches the first option.
    press(WXK_TAB);
    ASSERT_TRUE(focus_is(panel->_buttons_container->GetChildren()[0]));
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == 12; })) << panel->messages_list->count();
    EXPECT_EQ(panel->messages_list->item(11), "You: Sim, " + hhmm(kNow) + ", pending");
    ASSERT_EQ(window->queued.size(), 1u);
    EXPECT_EQ(window->queued[0].jid, kAna);
    EXPECT_EQ(window->queued[0].text, "Sim");
    EXPECT_FALSE(window->queued[0].local_id.empty());
    EXPECT_EQ(window->list_rebuilds, 1);
}

TEST_F(SelectedMessageTest, CtrlCCopiesTheTextOrSaysItCannot) {
    go_to(0);
    press('C', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return !window->spoken.empty(); }));
    EXPECT_EQ(window->spoken, (std::vector<std::string>{"msg_copied"}));
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    EXPECT_TRUE(wxTheClipboard->GetData(data));
    wxTheClipboard->Close();
    EXPECT_EQ(data.GetText().utf8_string(), "veja (https://exemplo.com/a). e www.site.org, https://exemplo.com/a");

    // A voice note has no text to copy.
    go_to(10);
    press('C', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return window->spoken.size() == 2; }));
    EXPECT_EQ(window->spoken[1], "msg_copy_error");
}

TEST_F(SelectedMessageTest, AltShiftDShowsTheMessageData) {
    go_to(1);
    std::string title, text;
    bool text_focused = false;
    wxSize size;
    wxTimer probe;
    probe.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* top : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(top);
            if (!dialog || !dialog->IsModal()) continue;
            title = dialog->GetTitle().utf8_string();
            size = dialog->GetSize();
            for (wxWindow* child : dialog->GetChildren())
                if (auto* field = dynamic_cast<wxTextCtrl*>(child)) {
                    text = field->GetValue().utf8_string();
                    text_focused = wxWindow::FindFocus() == field;
                }
            if (!text_focused) return;  // the focus comes a moment later
            probe.Stop();
            dialog->EndModal(wxID_CANCEL);
        }
    });
    probe.Start(50);
    press('D', wxMOD_ALT | wxMOD_SHIFT);
    ASSERT_TRUE(pump_until([&] { return !probe.IsRunning(); }));
    EXPECT_EQ(title, "message_data");
    EXPECT_EQ(text, "Ana: document, a.pdf\n" + hhmm(kNoon + 2));
    EXPECT_TRUE(text_focused);
    EXPECT_GE(size.GetWidth(), 420);
}

TEST_F(MessageSelectionTest, TheContextMenuOpensForAMessageNotForTheSeparator) {
    // Two unread messages: the separator row comes before them.
    {
        auto lock = store.lock();
        (*store.chats().find(kAna))->fields["unreadCount"] = 2;
    }
    ui::RowList& chats = *panel->conversations_list;
    chats.set_keyboard_focus();
    chats.set_focused_row(0);
    ASSERT_TRUE(focus_is(&chats));
    press(WXK_RETURN);
    ui::RowList& messages = *panel->messages_list;
    ASSERT_TRUE(pump_until([&] { return messages.count() == 12; })) << messages.count();
    ASSERT_EQ(panel->state.unread_sep_idx, 9);

    // A menu that opens is noted and closed again with Escape.
    int opened = 0;
    panel->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
        if (!event.IsPopup()) return;
        ++opened;
        panel->CallAfter([this] { press(WXK_ESCAPE); });
    });
    auto menu_on = [&](int row) {
        messages.set_keyboard_focus();
        messages.set_focused_row(row);
        messages.select_row(row);
        pump();
        const int before = opened;
        panel->selection().on_messages_context_menu();
        pump();
        return opened > before;
    };
    EXPECT_FALSE(menu_on(9));
    EXPECT_TRUE(menu_on(10));
    EXPECT_TRUE(menu_on(0));
}
