// The server calls the store makes, behind a small seam (tests answer them in-process).
#pragma once

#include <string>

#include "net/rest_client.hpp"
#include "store/store_types.hpp"

namespace lumorel {

class ServerApi {
public:
    virtual ~ServerApi() = default;
    // GET of an operation ("all-chats", "contact/<id>", ...). Throws HttpError when no answer came.
    virtual HttpResponse get(const std::string& op, Timeout timeout) = 0;
};

class RestServerApi : public ServerApi {
public:
    explicit RestServerApi(const RestClient& client) : client_(client) {}
    HttpResponse get(const std::string& op, Timeout timeout) override { return client_.get(op, {}, timeout); }

private:
    const RestClient& client_;
};

// The body as ordered JSON, or null when it is empty or not JSON.
Json parse_reply(const std::string& body);
// An empty body counts as an empty object; a body that is not JSON as null.
Json parse_reply_object(const std::string& body);

}  // namespace lumorel
