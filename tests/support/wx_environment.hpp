// The toolkit started once for a widget test program: a plain app object, no main loop.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

namespace lumorel::test {

inline void start_wx(const char* program) {
    static std::string name;
    static char* argv[2];
    name = program;
    argv[0] = name.data();
    argv[1] = nullptr;
    int argc = 1;
    wxApp::SetInstance(new wxApp());
    ASSERT_TRUE(wxEntryStart(argc, argv));
    wxTheApp->CallOnInit();
}

class WxEnvironment : public ::testing::Environment {
public:
    explicit WxEnvironment(const char* program) : program_(program) {}
    void SetUp() override { start_wx(program_); }
    void TearDown() override { wxEntryCleanup(); }

private:
    const char* program_;
};

}  // namespace lumorel::test
