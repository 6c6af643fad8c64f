#pragma once
// The error raised when a service control client cannot be created.
#include <stdexcept>
#include <string>

class CServiceException : public std::exception {
public:
    explicit CServiceException(const std::string& message) : text_("ServiceException:" + message) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};
