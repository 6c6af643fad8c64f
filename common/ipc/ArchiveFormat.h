#pragma once
// Constants of the message archive that writer and reader share.
#include <cstdint>

namespace zarv::archive {

inline constexpr const char* kSignature = "serialization::archive";
inline constexpr int kVersion = 15;

// Class ids in registration order; the same on both sides, so no class name travels.
inline constexpr int kNullPointer = -1;
inline constexpr int kClassMessageBase = 0;
inline constexpr int kClassMessageInfoData = 1;
inline constexpr int kClassMessageBoolData = 2;
inline constexpr int kClassSettings = 3;
inline constexpr int kClassDataPointer = 4;
inline constexpr int kClassMessageData = 5;

// Class information (tracking flag, version).
struct ClassInfo {
    int tracking;
    int version;
};
inline constexpr ClassInfo kMessageBaseInfo{0, 0};
inline constexpr ClassInfo kDataPointerInfo{0, 1};
inline constexpr ClassInfo kTrackedInfo{1, 0};   // CMessageData and the payload classes
inline constexpr ClassInfo kComponentInfo{0, 0}; // snapshot, map, entries, adapter, tree

// Object ids of the one payload and its base part.
inline constexpr uint32_t kPayloadObjectId = 0;
inline constexpr uint32_t kPayloadBaseObjectId = 1;

// Settings trees from config.ini are two levels deep; anything far deeper is not ours, and the
// bound keeps the reader's recursion (and the tree's own recursive copy and destruction) small.
inline constexpr int kMaxTreeDepth = 32;

} // namespace zarv::archive
