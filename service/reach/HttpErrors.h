#pragma once
// The client's own error category, "http_errors". Safe from any thread.
#include <boost/system/error_code.hpp>

namespace http_errors {

enum http_error_t {
    response_parse_error = 1, // "Server response cannot be parsed."
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(http_error_t e)
{
    return boost::system::error_code(static_cast<int>(e), category());
}

} // namespace http_errors

namespace boost::system {
template <>
struct is_error_code_enum<http_errors::http_error_t> {
    static const bool value = true;
};
} // namespace boost::system
