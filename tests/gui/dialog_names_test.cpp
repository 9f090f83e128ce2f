// The program's dialogs over the accessibility bus: each is a dialog to the screen reader (not a
// frame), and its fields, lists and progress bar are read by their names.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <wx/arrstr.h>
#include <wx/dialog.h>

#include "present/message_rows.hpp"
#include "ui/dialogs/connect_dialogs.hpp"
#include "ui/dialogs/forward_dialog.hpp"
#include "ui/dialogs/language_dialog.hpp"
#include "ui/dialogs/shortcuts_dialog.hpp"
#include "ui/dialogs/update_dialogs.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::ui;

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new lumorel::test::WxEnvironment("dialog_names_test", true));

struct NamedTexts : Texts {
    std::string t(std::string_view key) const override { return "T(" + std::string(key) + ")"; }
};

struct Named {
    const char* role;
    const char* name;
};

struct Case {
    const char* title;
    std::function<wxDialog*(const Texts&)> make;
    std::vector<Named> controls;
};

}  // namespace

TEST(DialogNames, EachDialogIsADialogWhoseControlsHaveTheirNames) {
    NamedTexts texts;
    const Case cases[] = {
        {"Forward to",
         [](const Texts&) {
             return new ForwardDialog(nullptr, {"Forward to", "&Search", "Name", "Forward", "Cancel"},
                                      {wxString("Ana"), wxString("Bruno")});
         },
         {{"text", "Search"}, {"table", "Forward to"}}},
        {"T(whats_new_title)", [](const Texts& t) { return new WhatsNewDialog(nullptr, t, "Fixes."); },
         {{"text", "T(whats_new_title)"}}},
        {"T(shortcuts_title)", [](const Texts& t) { return new ShortcutsDialog(nullptr, t); },
         {{"text", "T(shortcuts_title)"}}},
        {"T(update_progress_title)",
         [](const Texts& t) { return new UpdateProgressDialog(nullptr, t, "9.9.9", "http://127.0.0.1:9/x.zip", {}); },
         {{"progress bar", "T(update_progress_title)"}}},
        {"T(update_available_title)",
         [](const Texts& t) { return new UpdateDialog(nullptr, t, "9.9.9", "Fixes."); },
         {{"push button", "T(update_yes)"}}},
        {"Connect",
         [](const Texts&) {
             wxArrayString countries;
             countries.Add("Brasil (+55)");
             return new ConnectionDialog("Connect", countries, "55", "Scan the code", "Use the phone", "&Country",
                                         "&Phone number", "Continue", "Use the code");
         },
         {{"combo box", "Country"}, {"text", "Phone number"}}},
        {"Pairing",
         [](const Texts&) { return new PairingCodeDialog(nullptr, "Pairing", "Type the code", "Code", "ABCD", "Cancel"); },
         {{"text", "Code"}}},
        {"Selecionar um idioma", [](const Texts&) { return new LanguageSelectionDialog(nullptr); }, {}},
    };
    // Each kept until the end: the bridge still answers for the objects of a window shown before.
    std::vector<std::unique_ptr<wxDialog>> shown;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        wxDialog* dialog = shown.emplace_back(c.make(texts)).get();
        dialog->Show();
        const auto dump = lumorel::test::dump_window(c.title);
        EXPECT_EQ(dump.value("role", ""), "dialog") << dump.dump(1);
        for (const Named& n : c.controls) {
            const auto* control = lumorel::test::control_named(dump, n.role, n.name);
            EXPECT_NE(control, nullptr) << n.role << " " << n.name << "\n" << dump.dump(1);
        }
        dialog->Hide();
    }
}
