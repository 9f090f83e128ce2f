#include "store/store_hooks.hpp"

namespace lumorel {

std::string StoreHooks::error_title() const {
    std::string title = t("error");
    const std::string placeholder = "{app_name}";
    for (auto pos = title.find(placeholder); pos != std::string::npos; pos = title.find(placeholder, pos + app_name.size()))
        title.replace(pos, placeholder.size(), app_name);
    return title;
}

void StoreHooks::post(std::function<void()> fn) const {
    if (call_after) call_after(std::move(fn));
    else fn();
}

void StoreHooks::error_box_now(const std::string& text) const {
    if (show_error_box) show_error_box(text, error_title());
}

void StoreHooks::post_error_box(const std::string& text) const {
    if (!show_error_box) return;
    auto show = show_error_box;
    std::string title = error_title();
    post([show, text, title] { show(text, title); });
}

void StoreHooks::rebuild_list() const {
    if (schedule_set_chats) post(schedule_set_chats);
}

void StoreHooks::refresh_rows() const {
    if (refresh_active_conversation_messages) post(refresh_active_conversation_messages);
}

}  // namespace lumorel
