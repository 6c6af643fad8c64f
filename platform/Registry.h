#pragma once
// Machine registry below HKEY_LOCAL_MACHINE: keys holding string values. Key paths are written
// as on Windows ("SYSTEM\\CurrentControlSet\\Services\\..."); results are Windows codes
// (0 success, 2 not found, 5 access denied, 87 bad name, 234 more data, 1018 key deleted).
// Implementations are safe from any thread; keys opened from one registry may be used from
// any thread, one thread at a time.
#include <cstdint>
#include <memory>
#include <string>

namespace zarv::platform {

enum class RegAccess { Read, Write, ReadWrite }; // KEY_READ, KEY_WRITE, KEY_READ | KEY_WRITE

// An open key. Closing is destroying it.
class IRegistryKey {
public:
    virtual ~IRegistryKey() = default;

    // Reads a string value (REG_SZ). `buffer` has room for `size` wide characters including the
    // terminating zero (it may be null when `size` is 0). On success the value and its zero are
    // copied and `size` becomes their count; when the buffer is too small the result is 234 and
    // `size` the count needed; a missing value gives 2 and leaves the buffer alone.
    virtual uint32_t GetString(const std::wstring& name, wchar_t* buffer, uint32_t& size) = 0;

    // Creates or replaces a string value. The write is atomic and durable: readers and a crash
    // see the old value or the new one, never a part.
    virtual uint32_t SetString(const std::wstring& name, const std::wstring& value) = 0;

    virtual uint32_t DeleteValue(const std::wstring& name) = 0;

    // Deletes a direct subkey with its values; a subkey that has subkeys of its own is refused
    // with 5, as RegDeleteKey does.
    virtual uint32_t DeleteSubkey(const std::wstring& name) = 0;
};

class IRegistry {
public:
    virtual ~IRegistry() = default;

    // Opens an existing key; 2 when it does not exist.
    virtual uint32_t OpenKey(const std::wstring& path, RegAccess access, std::unique_ptr<IRegistryKey>& key) = 0;

    // Opens a key, creating it and its missing parents first.
    virtual uint32_t CreateKey(const std::wstring& path, RegAccess access, std::unique_ptr<IRegistryKey>& key) = 0;
};

// Reads a whole string value, growing the buffer as long as the key asks for more room.
// 0 and the text, or the key's error code (2 when the value is missing).
uint32_t QueryString(IRegistryKey& key, const std::wstring& name, std::wstring& text);

} // namespace zarv::platform
