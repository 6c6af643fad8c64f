#pragma once
// The texts the tray shows and the limits of the notification-icon record. Pure functions,
// safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zarv::tray {

inline constexpr const char* kEmptyAddress = "Empty";            // string 102
inline constexpr const char* kStatusConnected = "Connected";     // string 104
inline constexpr const char* kStatusDisconnected = "Disconnected"; // string 105
inline constexpr const char* kStatusRetrieving = "Retrieving location key"; // string 106
inline constexpr const char* kStatusIgnored = "Ignored";         // string 107
inline constexpr const char* kProductName = "Ostrel Cloud Zarv"; // string 108

// Lengths in UTF-16 code units, as the icon record keeps them.
inline constexpr std::size_t kTooltipLimit = 127;
inline constexpr std::size_t kBalloonTextLimit = 255;
inline constexpr std::size_t kBalloonTitleLimit = 63;

// The status word of a connection status (1 to 4); null for any other value.
const char* StatusWord(int32_t status);

// "External IP: <address>, Status: <word>" (string 103) with "Empty" for an empty address; empty
// for an unknown status. The address is read up to its first NUL, invalid UTF-8 becoming U+FFFD.
std::string StatusText(const std::string& externalIp, int32_t status);

// Valid UTF-8 of at most `limit` UTF-16 code units: invalid sequences become U+FFFD and a cut
// never splits a character.
std::string LimitText(const std::string& utf8, std::size_t limit);

// Number of UTF-16 code units of valid UTF-8 text.
std::size_t Utf16Length(const std::string& utf8);

} // namespace zarv::tray
