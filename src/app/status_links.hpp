// The frame as the status tab sees it.
#pragma once

#include "ui/panels/status_panel.hpp"

namespace lumorel {

class MainWindow;

class StatusLinks final : public StatusHost {
public:
    explicit StatusLinks(MainWindow& w) : w_(w) {}
    std::string t(std::string_view key) const override;
    void run_worker(std::string name, std::function<void()> work) override;
    bool send_reaction(const std::string& chat, const Json& key, const std::string& emoji) override;

private:
    MainWindow& w_;
};

}  // namespace lumorel
