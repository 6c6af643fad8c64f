/*
 * Defines the one category instance that every http_errors code refers to, giving its name and
 * messages.
 */
#include "service/reach/HttpErrors.h"

#include <string>

namespace http_errors {

namespace {

class HttpErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http_errors"; }
    std::string message(int value) const override
    {
        // Every other value maps to the generic text.
        return value == response_parse_error ? "Server response cannot be parsed." : "Unknown error.";
    }
};

} // namespace

const boost::system::error_category& category()
{
    static const HttpErrorCategory instance;
    return instance;
}

} // namespace http_errors
