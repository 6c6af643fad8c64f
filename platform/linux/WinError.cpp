/*
 * Maps errno values to the Windows-style error codes that the platform interfaces return.
 */
#include "platform/WinError.h"

#include <cerrno>

namespace zarv::platform {

uint32_t WinErrorFromErrno(int err)
{
    switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    // Several kinds of refusal, read-only and busy included, share the access-denied code.
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ETIMEDOUT: return kErrorTimeout;
    case EIO: return kErrorIoDevice;
    // Any errno not listed, such as EEXIST or EINTR, becomes the internal error code.
    default: return kErrorInternalError;
    }
}

} // namespace zarv::platform
