#pragma once
// The account registration exchange: the request text, the transfer (behind a seam so tests can
// answer it themselves) and the reading of the reply. Safe from any thread.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CTrustStore;

struct RegistrationResult {
    std::string method;
    bool ok = false;
    std::string id;
    std::string name;
    std::string errorDetails;
};

// One POST as it goes on the wire: header lines in order, after the request line.
struct RegistrationRequest {
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    bool verify = true;
};

// Carries the request and returns the reply body, empty when the transfer failed. Must return
// within its own limits, and soon after `stop` turns true.
class IRegistrationExchange {
public:
    virtual ~IRegistrationExchange() = default;
    virtual std::string Post(const RegistrationRequest& request, const std::atomic<bool>& stop) = 0;
};

// The exchange on libcurl. Trust anchors come from the given store, as the HTTP client's do.
class CCurlRegistrationExchange : public IRegistrationExchange {
public:
    static constexpr long kConnectTimeoutMs = 10000;
    static constexpr long kTotalTimeoutMs = 30000;
    static constexpr std::size_t kReplyLimit = 1 << 20;

    explicit CCurlRegistrationExchange(std::shared_ptr<CTrustStore> trust);
    std::string Post(const RegistrationRequest& request, const std::atomic<bool>& stop) override;

private:
    std::shared_ptr<CTrustStore> trust_;
};

inline constexpr const char* kRegistrationMethod = "account_user_add_from_zarv";

// JSON string content for `text`: quote, backslash and control characters escaped.
std::string JsonEscape(const std::string& text);
// The request body; every inserted text is escaped.
std::string RegistrationBody(const std::string& key, const std::string& requestId, const std::string& upn,
                             const std::string& userName);
// The POST for one call, `date` being the 24-character local time text.
RegistrationRequest RegistrationRequestFor(const std::string& server, unsigned port, const std::string& body,
                                           const std::string& date);
// Reads a reply body. Never throws: shapes other than expected count as missing members.
RegistrationResult RegistrationResultFromReply(const std::string& reply);

RegistrationResult RegisterUser(const std::string& server, unsigned port, const std::string& key,
                                const std::string& upn, const std::string& userName, bool verify,
                                IRegistrationExchange& exchange, const std::atomic<bool>& stop);
