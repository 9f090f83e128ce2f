// The server calls the services make, behind a small seam (tests answer them in-process).
#pragma once

#include <string>
#include <vector>

#include "net/rest_client.hpp"
#include "store/store_types.hpp"

namespace lumorel {

// `op` is an operation as RestClient takes it ("all-chats", "contact/<id>", ...). Each call
// throws HttpError when no answer came; its message never holds the token or the API key.
class ServerApi {
public:
    virtual ~ServerApi() = default;
    virtual HttpResponse get(const std::string& op, Timeout timeout) = 0;
    // A JSON body sent as application/json.
    virtual HttpResponse post_json(const std::string& op, const nlohmann::json& body, Timeout timeout) = 0;
    // multipart/form-data, the files streamed from disk.
    virtual HttpResponse post_multipart(const std::string& op, const FormFields& fields,
                                        const std::vector<MultipartFile>& files, Timeout timeout) = 0;
    // A streamed GET, as RestClient::download.
    virtual HttpResponse download(const std::string& op, const ChunkCallback& on_chunk,
                                  const ProgressCallback& on_progress, Timeout timeout) = 0;
    // The text with the session token and the API key replaced by "***".
    virtual std::string redact(std::string text) const = 0;
};

class RestServerApi : public ServerApi {
public:
    explicit RestServerApi(const RestClient& client) : client_(client) {}
    HttpResponse get(const std::string& op, Timeout timeout) override { return client_.get(op, {}, timeout); }
    HttpResponse post_json(const std::string& op, const nlohmann::json& body, Timeout timeout) override {
        return client_.post_json(op, body, timeout);
    }
    HttpResponse post_multipart(const std::string& op, const FormFields& fields, const std::vector<MultipartFile>& files,
                                Timeout timeout) override {
        return client_.post_multipart(op, fields, files, timeout);
    }
    HttpResponse download(const std::string& op, const ChunkCallback& on_chunk, const ProgressCallback& on_progress,
                          Timeout timeout) override {
        return client_.download(op, on_chunk, on_progress, timeout);
    }
    std::string redact(std::string text) const override { return client_.redact(std::move(text)); }

private:
    const RestClient& client_;
};

// The body as ordered JSON, or null when it is empty or not JSON.
Json parse_reply(const std::string& body);
// An empty body counts as an empty object; a body that is not JSON as null.
Json parse_reply_object(const std::string& body);

}  // namespace lumorel
