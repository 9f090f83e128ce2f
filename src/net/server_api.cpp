/*
 * Parses server reply bodies into JSON, turning a parse failure into null so that callers check a
 * value instead of catching.
 */
#include "net/server_api.hpp"

namespace lumorel {

Json parse_reply(const std::string& body) {
    if (body.empty()) return nullptr;
    try {
        return Json::parse(body);
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
}

Json parse_reply_object(const std::string& body) {
    if (body.empty()) return Json::object();
    return parse_reply(body);
}

}  // namespace lumorel
