#pragma once
// Windows result codes the core branches on. The platform answers in these terms on every OS.
#include <cstdint>

namespace zarv::platform {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorWaitTimeout = 258;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorTimeout = 1460;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorKeyDeleted = 1018;
constexpr uint32_t kErrorInternalError = 1359;

constexpr uint32_t kErrorInvalidName = 123;

// DNS API results.
constexpr uint32_t kDnsErrorRcodeBase = 9000; // + the reply's rcode (9003 no such name)
constexpr uint32_t kDnsInfoNoRecords = 9501;
constexpr uint32_t kDnsErrorBadPacket = 9502;
constexpr uint32_t kDnsErrorNoDnsServers = 9852;

// WMI results.
constexpr uint32_t kWbemInvalidNamespace = 0x8004100E;
constexpr uint32_t kWbemFailed = 0x80041001;

// The Windows code closest to an errno value.
uint32_t WinErrorFromErrno(int err);

} // namespace zarv::platform
