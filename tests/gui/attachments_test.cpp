// Files and contact cards sent from the conversations view: the real panel in a real frame
// against a fake window, driven by key presses; the pickers' choices are handed in as the file
// dialog would return them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "panel_fixture.hpp"
#include "present/message_kinds.hpp"
#include "ui/dialogs/attach_contact_dialog.hpp"
#include "ui/panels/attachments.hpp"
#include "ui/panels/message_selection.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;
namespace fs = std::filesystem;

namespace {

// Registered during static initialisation, so the toolkit environment exists before the tests run.
// gtest owns and deletes the object; the variable is there only to make the call happen.
[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("attachments_test"));

// Builds a received card (`fromMe` is false). The vCard text goes in untouched, so the caller
// decides whether the phone line carries a `waid` or just a written number.
Json card_msg(const std::string& chat, const std::string& id, std::int64_t t, const std::string& name,
              const std::string& vcard) {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", false}, {"id", id}}},
                {"messageType", "contactMessage"},
                {"message", {{"contactMessage", {{"displayName", name}, {"vcard", vcard}}}}},
                {"messageTimestamp", t}};
}

// A sparse file of `size` bytes, as `truncate -s` makes it.
fs::path sparse_file(const fs::path& path, std::uintmax_t size) {
    { std::ofstream(path.string()); }
    // resize_file needs an existing file, hence the empty one created and closed just before. Only
    // the length grows and no data is written, so even the 1 GiB cases cost little disk where the
    // file system supports holes.
    fs::resize_file(path, size);
    return path;
}

// Ana's two texts; Bia's text and two contact cards, Ana's (who has a chat) and Caio's (who has
// none). The refusal boxes are kept.
class AttachmentsTest : public PanelFixture {
protected:
    AttachmentsTest() : PanelFixture({"Attachments test", 5}) {}
    // Bia's record deliberately holds a `remoteJid` that differs from the key it is stored under;
    // the contact dialog test depends on that difference to show which of the two is used.
    std::vector<std::pair<std::string, Json>> contacts() override {
        return {{kAna, Json{{"name", "Ana"}, {"pushName", "Aninha"}}},
                {kBia, Json{{"pushName", "Bia"}, {"remoteJid", "5511911110002@c.us"}}}};
    }
    // The order matters: tests open Ana as row 0 (2 messages) and Bia as row 1 (3 messages). Ana's
    // card names her account in `waid`, while Caio's has only a written number, so his address has
    // to be worked out from its digits.
    std::vector<PanelChat> chats() override {
        return {{kAna, "Ana", {text_msg(kAna, "A1", kNoon, "oi"), text_msg(kAna, "A2", kNoon + 60, "tudo bem?")}},
                {kBia,
                 "Bia",
                 {text_msg(kBia, "B1", kNoon, "oi"),
                  card_msg(kBia, "B2", kNoon + 60, "Ana",
                           "BEGIN:VCARD\nTEL;type=CELL;waid=5511911110001:+55 11 91111-0001\nEND:VCARD"),
                  card_msg(kBia, "B3", kNoon + 120, "Caio",
                           "BEGIN:VCARD\nTEL;type=CELL:+55 (11) 93333-0003\nEND:VCARD")}}};
    }
    // Replaces the refusal box with a recorder, so that no modal box stops a test and the texts
    // can be compared. The {size} in the template is filled in by the code under test.
    void panel_made() override {
        window->texts.emplace("media_too_large", "Above {size} MB");
        panel->attachments().set_refusal_box([this](const std::string& text) { boxes.push_back(text); });
    }

    // Enter on a chat of the list: its rows, the composer focused.
    void open_chat(int index, std::size_t rows) {
        // The focus is checked before the key press because the press goes to whatever holds the
        // focus. The ASSERT macros need a function returning void, and a failure here leaves only
        // this helper, not the calling test.
        panel->conversations_list->set_keyboard_focus();
        panel->conversations_list->set_focused_row(index);
        ASSERT_TRUE(focus_is(panel->conversations_list));
        press(WXK_RETURN);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == rows; }));
        ASSERT_TRUE(focus_is(panel->message_field));
    }
    // Collects the buttons afresh from the panel's children, skipping anything else there. Call it
    // again after a removal instead of keeping the pointers, since the set of buttons changes with
    // the staged files.
    std::vector<wxButton*> remove_buttons() {
        std::vector<wxButton*> out;
        for (wxWindow* w : panel->_attachments_list_panel->GetChildren())
            if (auto* b = dynamic_cast<wxButton*>(w)) out.push_back(b);
        return out;
    }
    // The chat must already be in the store: the result of find is dereferenced without a check.
    std::size_t stored_count(const std::string& chat) {
        auto lock = store.lock();
        return (*store.chats().find(chat))->records().size();
    }

    // Texts of the refusals in the order they came. Nothing clears it within a test, so a later
    // comparison also lists the earlier boxes.
    std::vector<std::string> boxes;
};

}  // namespace

// Both files are staged, the oversized one included, and each gets its remove button. The limit
// shows its effect on sending: the video is dropped with a box while the photo goes on to the
// queue.
TEST_F(AttachmentsTest, AFileAboveItsKindsLimitIsRefusedWithOneBoxAndTheOthersAreQueued) {
    open_chat(0, 2);
    // 80,000,000 bytes is about 76.3 MB in units of 1,048,576 and 80 MB in decimal units, so it is
    // above 70 whichever way it is counted.
    const fs::path video = sparse_file(dir.path / "video.mp4", 80'000'000);
    const fs::path photo = sparse_file(dir.path / "foto.jpg", 1000);
    panel->attachments().stage_files("photos", {video.string(), photo.string()});
    ASSERT_TRUE(focus_is(panel->_caption_field)) << "the staging panel takes the focus";
    EXPECT_TRUE(panel->_attachment_panel->IsShown());
    for (wxWindow* w : std::initializer_list<wxWindow*>{panel->message_field, panel->message_label,
                                                        panel->record_voice_message_btn, panel->_add_attachment_btn})
        EXPECT_FALSE(w->IsShown());
    std::vector<std::string> labels;
    for (wxButton* b : remove_buttons()) labels.push_back(b->GetLabel().utf8_string());
    EXPECT_EQ(labels, (std::vector<std::string>{"remove_attachment video.mp4", "remove_attachment foto.jpg"}));

    // The spaces are there to show that the sent caption is trimmed while the field itself keeps
    // what was typed. ChangeValue sets the text without raising a text event.
    panel->_caption_field->ChangeValue("  olha  ");
    const int rebuilds = window->list_rebuilds;
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 1; }));
    EXPECT_EQ(boxes, (std::vector<std::string>{"Above 70 MB"})) << "one box, for the video";
    const PendingMessage& sent = window->queued[0];
    EXPECT_EQ(sent.jid, kAna);
    EXPECT_EQ(sent.media_path, photo.string());
    EXPECT_EQ(sent.media_type, "image");
    EXPECT_EQ(sent.caption, "olha");
    EXPECT_FALSE(sent.quoted.has_value());
    ASSERT_EQ(panel->messages_list->count(), 3u);
    // Ana's two texts are rows 0 and 1, so the first file sent is row 2.
    const RecordPtr row = panel->record_at(2);
    EXPECT_EQ(json_str(*row, "messageType"), "imageMessage");
    // The file holds nothing but zero bytes, so the MIME type can only come from the extension.
    // The row keeps the bare file name; the full path is only in the queued message.
    EXPECT_EQ((*row)["message"]["imageMessage"],
              (Json{{"caption", "olha"}, {"fileName", "foto.jpg"}, {"mimetype", "image/jpeg"}}));
    // The local id ties the row on screen to its queued send; marking a send as failed later finds
    // the row by this id.
    EXPECT_EQ(json_str(*row, "_local_id"), sent.local_id);
    EXPECT_GT(window->list_rebuilds, rebuilds);
    EXPECT_FALSE(panel->_attachment_panel->IsShown());
    EXPECT_TRUE(panel->attachments()._staged_attachments().empty());
    ASSERT_TRUE(focus_is(panel->message_field));
    EXPECT_TRUE(panel->record_voice_message_btn->IsShown());
    EXPECT_TRUE(panel->_add_attachment_btn->IsShown());

    // Documents: exactly 1 GiB goes, one byte more does not.
    const fs::path exact = sparse_file(dir.path / "exato.bin", 1'073'741'824);
    const fs::path above = sparse_file(dir.path / "grande.bin", 1'073'741'825);
    // The refused file comes first, so the test also shows that a refusal does not end the loop
    // over the remaining files.
    panel->attachments().stage_files("document", {above.string(), exact.string()});
    ASSERT_TRUE(focus_is(panel->_caption_field));
    EXPECT_EQ(panel->_caption_field->GetValue(), "  olha  ") << "the caption stays for the next staging";
    panel->_caption_field->ChangeValue("");
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 2; }));
    EXPECT_EQ(boxes, (std::vector<std::string>{"Above 70 MB", "Above 1024 MB"}));
    EXPECT_EQ(window->queued[1].media_path, exact.string());
    EXPECT_EQ(window->queued[1].media_type, "document");
    EXPECT_EQ(json_str(*panel->record_at(3), "messageType"), "documentMessage");
}

// The destination has to be settled before the refusal box appears. If it were read from the open
// chat after the box, the photo would land in Bia's chat.
TEST_F(AttachmentsTest, FilesLeftAfterARefusalGoToTheirChatThoughAnotherOpenedDuringTheBox) {
    open_chat(0, 2);
    // Bia's chat opens while the refusal box is up.
    panel->attachments().set_refusal_box([this](const std::string& text) {
        boxes.push_back(text);
        // Runs inside the send, between the refusal of the video and the queuing of the photo;
        // this is how the open chat changes halfway through.
        panel->navigate_to_conversation(window->chats[1].chat);
    });
    const fs::path video = sparse_file(dir.path / "video.mp4", 80'000'000);
    const fs::path photo = sparse_file(dir.path / "foto.jpg", 1000);
    panel->attachments().stage_files("photos", {video.string(), photo.string()});
    ASSERT_TRUE(focus_is(panel->_caption_field));
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 1; }));
    EXPECT_EQ(boxes, (std::vector<std::string>{"Above 70 MB"}));
    EXPECT_EQ(window->queued[0].jid, kAna);
    EXPECT_EQ(window->queued[0].media_path, photo.string());
    EXPECT_EQ(panel->state.open_jid(), kBia);
    EXPECT_EQ(panel->messages_list->count(), 3u) << "no row in Bia's chat";
    // Two texts plus the photo make three. Bia's three are the messages she started with, so
    // nothing was added there.
    EXPECT_EQ(stored_count(kAna), 3u) << "the photo is kept in Ana's chat";
    EXPECT_EQ(stored_count(kBia), 3u);
}

TEST_F(AttachmentsTest, AFileWhoseNameIsNotUtf8IsStagedUnderAReadableNameAndSentByItsNameOnDisk) {
    open_chat(0, 2);
    // The byte E9 is an e with an acute accent in Latin-1, but followed by a dot it is not valid
    // UTF-8. The label and the record show U+FFFD in its place, while the queued path must keep
    // the raw byte or the file could not be found on disk.
    const std::string raw = (dir.path / "caf\xe9.pdf").string();
    sparse_file(raw, 1000);
    panel->attachments().stage_files("document", {raw});
    ASSERT_TRUE(focus_is(panel->_caption_field));
    const auto buttons = remove_buttons();
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons[0]->GetLabel().utf8_string(), "remove_attachment caf\uFFFD.pdf");
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 1; }));
    EXPECT_EQ(window->queued[0].media_path, raw);
    EXPECT_TRUE(boxes.empty());
    const RecordPtr row = panel->record_at(2);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["message"]["documentMessage"]["fileName"], "caf\uFFFD.pdf");
    EXPECT_NO_THROW((void)row->dump()) << "the record is valid JSON text";
}

TEST_F(AttachmentsTest, ThreePhotosWithOneCaptionAreThreeRepliesKeptInTheStoreAFailedOneStaysAfterReopening) {
    open_chat(0, 2);
    // Setting the quoted message directly stands for entering reply mode on row 1, the message
    // with id A2.
    panel->state.quoted_message = panel->record_at(1);
    std::vector<std::string> photos;
    for (const char* name : {"um.jpg", "dois.PNG", "tres.webp"})
        photos.push_back(sparse_file(dir.path / name, 2000).string());
    panel->attachments().stage_files("photos", photos);
    ASSERT_TRUE(focus_is(panel->_caption_field));
    panel->_caption_field->ChangeValue("praia");
    // Sends through the button with the space key, where the other tests press Enter in the
    // caption field.
    panel->_send_attachment_btn->SetFocus();
    ASSERT_TRUE(focus_is(panel->_send_attachment_btn));
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 3; }));
    for (std::size_t i = 0; i < 3; ++i) {
        const PendingMessage& m = window->queued[i];
        EXPECT_EQ(m.media_path, photos[i]);
        EXPECT_EQ(m.media_type, "image");
        EXPECT_EQ(m.caption, "praia");
        ASSERT_TRUE(m.quoted.has_value()) << "every file answers the quoted message";
        EXPECT_EQ(json_str((*m.quoted)["key"], "id"), "A2");
        // Photo i is at row 2 + i, after the two texts, so the rows keep the order in which the
        // files were picked.
        const RecordPtr row = panel->record_at(static_cast<int>(2 + i));
        EXPECT_EQ(json_str(row->value("contextInfo", Json::object()), "stanzaId"), "A2");
    }
    EXPECT_FALSE(panel->state.quoted_message) << "reply mode is left";
    EXPECT_EQ(stored_count(kAna), 5u) << "the pending records are kept in the chat's store";

    // The queue gives up on the second: it stays failed in the chat after it was closed and opened.
    const std::string failed = window->queued[1].local_id;
    panel->_mark_message_failed(failed);
    panel->close_conversation();
    pump();
    // Five rows are the two texts and three photos. The second photo is therefore row 3, and its
    // failed flag must have come back with the stored record.
    open_chat(0, 5);
    const RecordPtr row = panel->record_at(3);
    ASSERT_TRUE(row);
    EXPECT_EQ(json_str(*row, "_local_id"), failed);
    EXPECT_EQ((*row)["_send_failed"], true);
    EXPECT_EQ((*row)["message"]["imageMessage"]["fileName"], "dois.PNG");
}

// Removal goes by path, not by position: pressing the first button takes out both entries for the
// photo and leaves the audio, so three entries become one.
TEST_F(AttachmentsTest, RemovingAFileStagedTwiceRemovesBothAndClosesThePanel) {
    open_chat(0, 2);
    const std::string photo = sparse_file(dir.path / "FOTO.JPG", 10).string();
    const std::string audio = sparse_file(dir.path / "nota.ogg", 10).string();
    panel->attachments().stage_files("photos", {photo});
    panel->attachments().stage_files("photos", {photo});
    panel->attachments().stage_files("audio", {audio});
    // A reference to the live list, not a copy; the later checks on `staged` see each removal and
    // the closing of the chat.
    const auto& staged = panel->attachments()._staged_attachments();
    ASSERT_EQ(staged.size(), 3u);
    EXPECT_EQ(staged[0].media_type, "image") << "capitals are read as the extension";
    EXPECT_EQ(staged[2].media_type, "audio");
    ASSERT_EQ(remove_buttons().size(), 3u);

    remove_buttons()[0]->SetFocus();
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return remove_buttons().size() == 1; }));
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].path, audio);
    remove_buttons()[0]->SetFocus();
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return !panel->_attachment_panel->IsShown(); }));
    EXPECT_TRUE(staged.empty());
    EXPECT_TRUE(panel->message_field->IsShown());
    EXPECT_TRUE(window->queued.empty());

    // Closing the chat drops what is staged.
    panel->attachments().stage_files("document", {photo});
    panel->close_conversation();
    pump();
    EXPECT_TRUE(staged.empty());
    EXPECT_FALSE(panel->_attachment_panel->IsShown());
}

TEST_F(AttachmentsTest, ContactDialogListsTheStoreAndEnterChoosesTheFirst) {
    {
        ui::AttachContactDialog empty(frame, *window, {});
        EXPECT_EQ(empty.list()->count(), 1u);
        EXPECT_EQ(empty.list()->item(0), "no_contacts");
        // An empty contact list still shows one placeholder row. Selecting and confirming it must
        // yield no contact, which is why the row count alone cannot tell whether there are
        // contacts.
        empty.list()->select_row(0);
        empty._on_ok();
        EXPECT_FALSE(empty.selected_contact()) << "the no-contacts row is not a contact";
    }
    std::vector<std::pair<std::string, Json>> contacts;
    {
        // The records are copied under the lock and the lock is released before the dialogs open,
        // so it is not held while their event loops run.
        auto lock = store.lock();
        for (const auto& [key, record] : store.contacts) contacts.emplace_back(key, *record);
    }
    {
        ui::AttachContactDialog dialog(frame, *window, contacts);
        // Ana also has a push name, "Aninha"; the saved name wins over it. Bia has only a push
        // name, so that is shown.
        EXPECT_EQ(dialog.list()->item(0), "Ana, +55 11 91111-0001");
        EXPECT_EQ(dialog.list()->item(1), "Bia, +55 11 91111-0002");
        dialog.list()->select_row(1);
        // Queued before ShowModal so that it runs inside the modal loop. If confirming does not
        // close the dialog, it is ended with wxID_ABORT, which fails the check on the result
        // instead of hanging the test.
        dialog.CallAfter([&] {
            dialog._on_ok();
            if (dialog.IsModal()) dialog.EndModal(wxID_ABORT);
        });
        ASSERT_EQ(dialog.ShowModal(), wxID_OK);
        ASSERT_TRUE(dialog.selected_contact());
        EXPECT_EQ(json_str(*dialog.selected_contact(), "remoteJid"), kBia) << "the store's key, not the record's own";
        EXPECT_EQ(json_str(*dialog.selected_contact(), "pushName"), "Bia");
    }
    {
        ui::AttachContactDialog dialog(frame, *window, contacts);
        EXPECT_EQ(dialog.list()->selected_rows(), (std::vector<int>{0})) << "the first contact is selected";
        bool focused = false;
        // No row is chosen here: Enter has to act on the selection the dialog opened with.
        // `focused` is captured by reference and reported on failure, to tell a missing focus from
        // an Enter that did nothing.
        dialog.CallAfter([&] {
            focused = focus_is(dialog.list());
            if (focused) press(WXK_RETURN);
            if (!pump_until([&] { return !dialog.IsModal(); })) dialog.EndModal(wxID_ABORT);
        });
        ASSERT_EQ(dialog.ShowModal(), wxID_OK) << "focused: " << focused;
        ASSERT_TRUE(dialog.selected_contact());
        EXPECT_EQ(json_str(*dialog.selected_contact(), "remoteJid"), kAna);
    }
}

TEST_F(AttachmentsTest, AContactCardIsQueuedAtOnceWithoutTheQuoteAndKeptInTheStore) {
    open_chat(0, 2);
    panel->state.quoted_message = panel->record_at(0);
    const int rebuilds = window->list_rebuilds;
    // The card goes straight to the queue within this call, with no staging panel or caption, so
    // the checks follow without pumping events.
    panel->attachments().send_contact_card(Json{{"pushName", "Bia"}, {"remoteJid", kBia}});
    ASSERT_EQ(window->queued.size(), 1u);
    const PendingMessage& m = window->queued[0];
    EXPECT_EQ(m.jid, kAna);
    ASSERT_TRUE(m.contact_info.has_value());
    EXPECT_EQ(json_str(*m.contact_info, "remoteJid"), kBia);
    // The server sends a card without a quote: neither the send nor the row has one.
    EXPECT_FALSE(m.quoted.has_value());
    EXPECT_FALSE(panel->state.quoted_message);
    ASSERT_EQ(panel->messages_list->count(), 3u);
    const RecordPtr row = panel->record_at(2);
    EXPECT_FALSE(row->contains("contextInfo")) << row->dump();
    EXPECT_EQ(json_str(*row, "messageType"), "contactMessage");
    EXPECT_EQ((*row)["message"]["contactMessage"], (Json{{"displayName", "Bia"}, {"vcard", ""}}));
    EXPECT_EQ(stored_count(kAna), 3u);
    EXPECT_EQ(window->list_rebuilds, rebuilds) << "a card does not rebuild the chat list";

    // Without a push name the card shows the formatted number.
    panel->attachments().send_contact_card(Json{{"remoteJid", kBia}});
    // The second card is row 3, after the two texts and the first card.
    EXPECT_EQ((*panel->record_at(3))["message"]["contactMessage"]["displayName"], "+55 11 91111-0002");
}

TEST_F(AttachmentsTest, ConverseOpensTheStoredChatOrANewOneNotKept) {
    open_chat(1, 3);
    // Selecting a card row is what brings up the converse button, so the helper waits for it
    // before giving it the focus. The space key then presses it as a user would.
    auto converse_on = [&](int row) {
        panel->messages_list->set_keyboard_focus();
        panel->messages_list->set_focused_row(row);
        panel->messages_list->select_row(row);
        ASSERT_TRUE(pump_until([&] { return panel->_contact_converse_btn->IsShown(); }));
        panel->_contact_converse_btn->SetFocus();
        ASSERT_TRUE(focus_is(panel->_contact_converse_btn));
        press(WXK_SPACE);
    };
    converse_on(1);
    ASSERT_TRUE(pump_until([&] { return panel->state.conversation && panel->state.open_jid() == kAna; }));
    {
        auto lock = store.lock();
        // Compares the pointers, not the contents: a new chat object with the same address would
        // fail here.
        EXPECT_EQ(panel->state.conversation, *store.chats().find(kAna)) << "the stored chat, not a new one";
    }
    EXPECT_EQ(panel->messages_list->count(), 2u);

    // Caio has no chat: one is opened under his number and not kept.
    panel->close_conversation();
    pump();
    open_chat(1, 3);
    converse_on(2);
    // The digits of "+55 (11) 93333-0003" with the punctuation dropped, followed by the user
    // server's suffix; this card has no `waid` to take it from.
    const std::string caio = "5511933330003@s.whatsapp.net";
    ASSERT_TRUE(pump_until([&] { return panel->state.conversation && panel->state.open_jid() == caio; }));
    EXPECT_EQ(panel->state.conversation_name, "Caio");
    auto lock = store.lock();
    EXPECT_FALSE(store.chats().contains(caio));
}
