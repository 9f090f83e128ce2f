/*
 * Runs callbacks through call_after when it is set and otherwise at once on the calling thread;
 * unset refresh hooks do nothing.
 */
#include "store/store_hooks.hpp"

namespace lumorel {

void StoreHooks::post(std::function<void()> fn) const {
    if (call_after) call_after(std::move(fn));
    else fn();
}

void StoreHooks::rebuild_list() const {
    if (schedule_set_chats) post(schedule_set_chats);
}

void StoreHooks::refresh_rows() const {
    if (refresh_active_conversation_messages) post(refresh_active_conversation_messages);
}

}  // namespace lumorel
