/*
 * Serialize and Deserialize mirror each other step for step: the envelope's class information and
 * type, the payload pointer's class id, then for a payload its tracked class information and
 * object id, a settings path when needed, the base part and the fields. Component class
 * information appears only before the first object of each class in a message, and a ClassesSeen
 * created per call keeps writer and reader in agreement on where that is. The reader rebuilds each
 * payload as a fresh object and refuses any token sequence the writer would not produce.
 */
#include "common/ipc/MessageCodec.h"

#include "common/ipc/ArchiveReader.h"
#include "common/ipc/ArchiveWriter.h"
#include "common/ipc/MessageBoolData.h"
#include "common/ipc/MessageInfoData.h"

#include <typeinfo>

namespace {

using namespace zarv::archive;
using Tree = CSettings::Tree;

// A component class's information goes out only the first time the archive meets the class.
struct ClassesSeen {
    // All flags start false for each message and are set the first time their class is written or
    // read.
    bool mapEntry = false;
    bool adapterInfo = false;
    bool treeEntry = false;
};

// ---- writing ----

// Class information goes out with the first object of its class only.
void WriteComponentInfoOnce(CArchiveWriter& w, bool& seen)
{
    if (!seen) {
        w.WriteClassInfo(kComponentInfo.tracking, kComponentInfo.version);
        seen = true;
    }
}

void WriteAdapters(CArchiveWriter& w, const AdapterMap& adapters, ClassesSeen& seen)
{
    // The adapter map occurs at most once per message, so its class information is written
    // unconditionally.
    w.WriteClassInfo(kComponentInfo.tracking, kComponentInfo.version);
    w.WriteInt(static_cast<int64_t>(adapters.size()));
    // Fixed at 0; the reader accepts no other value.
    w.WriteInt(0); // item version
    for (const auto& [guid, adapter] : adapters) {
        // Only the first entry carries class information, interleaved as info, key, info, guid,
        // name; every later entry is just key, guid, name.
        WriteComponentInfoOnce(w, seen.mapEntry);
        w.WriteWide(guid);
        WriteComponentInfoOnce(w, seen.adapterInfo);
        // The description stays inside the service.
        w.WriteWide(adapter.guid);
        w.WriteWide(adapter.friendlyName);
    }
}

void WriteInfo(CArchiveWriter& w, const CMessageInfoData& payload, ClassesSeen& seen)
{
    w.WriteClassInfo(kComponentInfo.tracking, kComponentInfo.version);
    WriteAdapters(w, payload.info.adapters, seen);
    w.WriteBool(payload.info.connected);
    w.WriteNarrow(payload.info.externalIp);
    w.WriteInt(payload.status);
}

void WriteTreeNode(CArchiveWriter& w, const Tree& node, int depth, ClassesSeen& seen)
{
    // Enforcing the same bound as the reader means a tree that would be refused is never sent;
    // nodes at depths 0 through 32 pass.
    if (depth > kMaxTreeDepth)
        throw CMessageCodecError("settings tree too deep to send");
    // A node is its child count, an item version, each child as key plus subtree, and finally its
    // own value, so an empty leaf becomes "0 0 0 ".
    w.WriteInt(static_cast<int64_t>(node.size()));
    w.WriteInt(0); // item version
    for (const auto& [key, child] : node) {
        WriteComponentInfoOnce(w, seen.treeEntry);
        w.WriteNarrow(key);
        WriteTreeNode(w, child, depth + 1, seen);
    }
    w.WriteNarrow(node.data());
}

int PayloadClassId(const CMessageData& data)
{
    // typeid on the reference yields the dynamic class and the comparisons are exact, so a
    // subclass of a registered class is refused rather than sent as its base.
    const std::type_info& t = typeid(data);
    if (t == typeid(CMessageInfoData))
        return kClassMessageInfoData;
    if (t == typeid(CMessageBoolData))
        return kClassMessageBoolData;
    if (t == typeid(CSettings))
        return kClassSettings;
    if (t == typeid(CMessageData))
        return kClassMessageData;
    throw CMessageCodecError(std::string("payload class is not registered: ") + t.name());
}

// ---- reading ----

AdapterMap ReadAdapters(CArchiveReader& r, ClassesSeen& seen)
{
    r.ExpectClassInfo(kComponentInfo, "adapter map");
    // An entry is at least a key and two strings: three counts with their separators.
    const size_t count = r.ReadCount(6, "adapter count");
    if (r.ReadInt(0, 0, "adapter map item version") != 0)
        r.Fail("bad item version");
    AdapterMap adapters;
    for (size_t i = 0; i < count; ++i) {
        if (!seen.mapEntry) {
            r.ExpectClassInfo(kComponentInfo, "adapter map entry");
            seen.mapEntry = true;
        }
        std::wstring key = r.ReadWide("adapter key");
        if (!seen.adapterInfo) {
            r.ExpectClassInfo(kComponentInfo, "adapter");
            seen.adapterInfo = true;
        }
        CAdapterInfo adapter;
        adapter.guid = r.ReadWide("adapter guid");
        adapter.friendlyName = r.ReadWide("adapter friendly name");
        // Two entries under one key would silently lose one adapter.
        if (!adapters.emplace(std::move(key), std::move(adapter)).second)
            r.Fail("duplicate adapter key");
    }
    return adapters;
}

std::shared_ptr<CMessageInfoData> ReadInfo(CArchiveReader& r, ClassesSeen& seen)
{
    auto payload = std::make_shared<CMessageInfoData>();
    r.ExpectClassInfo(kComponentInfo, "network snapshot");
    payload->info.adapters = ReadAdapters(r, seen);
    payload->info.connected = r.ReadBool("connected flag");
    payload->info.externalIp = r.ReadNarrow("external address");
    // The status is passed through as any int32 value, without further checks.
    payload->status = static_cast<int32_t>(r.ReadInt(INT32_MIN, INT32_MAX, "status"));
    return payload;
}

void ReadTreeNode(CArchiveReader& r, Tree& node, int depth, ClassesSeen& seen)
{
    if (depth > kMaxTreeDepth)
        r.Fail("settings tree too deep");
    // A child is at least its key and an empty node: five counts with separators.
    const size_t count = r.ReadCount(8, "settings tree children");
    if (r.ReadInt(0, 0, "settings tree item version") != 0)
        r.Fail("bad item version");
    for (size_t i = 0; i < count; ++i) {
        if (!seen.treeEntry) {
            r.ExpectClassInfo(kComponentInfo, "settings tree entry");
            seen.treeEntry = true;
        }
        std::string key = r.ReadNarrow("settings key");
        // Filled in place: copying a subtree per level would cost quadratic time.
        auto it = node.push_back(Tree::value_type(std::move(key), Tree()));
        ReadTreeNode(r, it->second, depth + 1, seen);
    }
    // The node's value comes after its children, in the same order the writer used.
    node.data() = r.ReadNarrow("settings value");
}

std::shared_ptr<CSettings> ReadSettings(CArchiveReader& r, const std::wstring& constructionPath, ClassesSeen& seen)
{
    r.ExpectClassInfo(kComponentInfo, "settings tree");
    Tree tree;
    ReadTreeNode(r, tree, 0, seen);
    // The path travels twice, once ahead of the base part as construction data and once here after
    // the tree.
    const std::wstring path = r.ReadWide("settings path");
    // The writer puts the same path in both places; two different paths leave it unclear
    // which file the settings belong to.
    if (path != constructionPath)
        r.Fail("settings path differs from its construction data");
    // The object is constructed from the path first and then receives the tree through SetTree,
    // which takes its lock.
    auto settings = std::make_shared<CSettings>(constructionPath);
    settings->SetTree(std::move(tree));
    return settings;
}

} // namespace

std::string CMessageCodec::Serialize(const CMessageBase& message)
{
    CArchiveWriter w;
    ClassesSeen seen;
    w.WriteClassInfo(kMessageBaseInfo.tracking, kMessageBaseInfo.version);
    w.WriteInt(message.type);
    w.WriteClassInfo(kDataPointerInfo.tracking, kDataPointerInfo.version);
    // With no payload, the whole text for MSG_STOP is "22 serialization::archive 15 0 0 1 0 1 -1".
    if (!message.data) {
        w.WriteInt(kNullPointer);
        return w.Text();
    }

    const CMessageData& data = *message.data;
    const int classId = PayloadClassId(data);
    w.WriteInt(classId);
    w.WriteClassInfo(kTrackedInfo.tracking, kTrackedInfo.version);
    // The object id starts a new line, but the reader skips any whitespace, so both layouts read
    // the same.
    w.WriteObjectId(kPayloadObjectId);
    if (classId == kClassMessageData)
        return w.Text(); // the bare base: its class information was the pointer's

    // A settings object is built from its path, so the path travels ahead of its fields.
    CSettings* settings = classId == kClassSettings ? static_cast<CSettings*>(message.data.get()) : nullptr;
    if (settings)
        w.WriteWide(settings->GetConfigPath());

    // The payload's CMessageData base part: no fields, but tracked.
    w.WriteClassInfo(kTrackedInfo.tracking, kTrackedInfo.version);
    w.WriteObjectId(kPayloadBaseObjectId);

    switch (classId) {
    case kClassMessageInfoData:
        WriteInfo(w, static_cast<const CMessageInfoData&>(data), seen);
        break;
    case kClassMessageBoolData:
        w.WriteBool(static_cast<const CMessageBoolData&>(data).value);
        break;
    case kClassSettings: {
        // GetTree copies under the settings' lock, so a concurrent reload cannot tear the text.
        const Tree tree = settings->GetTree();
        w.WriteClassInfo(kComponentInfo.tracking, kComponentInfo.version);
        WriteTreeNode(w, tree, 0, seen);
        // The trailing copy of the path, which the reader compares against the construction path.
        w.WriteWide(settings->GetConfigPath());
        break;
    }
    default:
        break;
    }
    return w.Text();
}

CMessageBase CMessageCodec::Deserialize(const char* bytes, size_t size)
{
    CArchiveReader r(bytes, size);
    ClassesSeen seen;
    CMessageBase message;
    r.ExpectClassInfo(kMessageBaseInfo, "message");
    message.type = static_cast<int32_t>(r.ReadInt(INT32_MIN, INT32_MAX, "message type"));
    r.ExpectClassInfo(kDataPointerInfo, "payload pointer");
    // -1 is the low end of the range so that a null pointer passes; ids outside the registered set
    // are refused on the next line.
    const int64_t classId = r.ReadInt(kNullPointer, INT32_MAX, "payload class id");
    if (classId == kNullPointer) {
        // Finish is called on every return path, so bytes after a complete message are refused
        // whatever the payload.
        r.Finish();
        return message;
    }
    if (classId != kClassMessageInfoData && classId != kClassMessageBoolData && classId != kClassSettings &&
        classId != kClassMessageData)
        r.Fail("unknown payload class id " + std::to_string(classId));
    r.ExpectClassInfo(kTrackedInfo, "payload");
    r.ExpectObjectId(kPayloadObjectId, "payload");
    if (classId == kClassMessageData) {
        message.data = std::make_shared<CMessageData>();
        r.Finish();
        return message;
    }

    std::wstring constructionPath;
    if (classId == kClassSettings)
        constructionPath = r.ReadWide("settings construction path");
    // Settings read their construction path before this point, mirroring the writer, which emits
    // it ahead of the base part.
    r.ExpectClassInfo(kTrackedInfo, "payload base");
    r.ExpectObjectId(kPayloadBaseObjectId, "payload base");

    switch (classId) {
    case kClassMessageInfoData:
        message.data = ReadInfo(r, seen);
        break;
    case kClassMessageBoolData:
        message.data = std::make_shared<CMessageBoolData>(r.ReadBool("flag"));
        break;
    default:
        // Only the settings class reaches the default branch, because unknown ids were refused and
        // the bare base already returned.
        message.data = ReadSettings(r, constructionPath, seen);
        break;
    }
    r.Finish();
    return message;
}
