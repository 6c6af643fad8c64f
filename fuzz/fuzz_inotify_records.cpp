// Feeds arbitrary bytes to the inotify record parser as two reads (split where the first byte
// says) and checks that every old name it reports is followed by its new name.
#include "platform/DirectoryChanges.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t split = std::min<size_t>(data[0], size - 1);
    zarv::platform::CInotifyRecordParser parser;
    std::vector<zarv::platform::DirectoryChange> out;
    parser.Parse(data + 1, split, out);
    parser.Parse(data + 1 + split, size - 1 - split, out);
    parser.Flush(out);
    namespace dc = zarv::platform::dirchange;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].action == dc::kOldName &&
            (i + 1 == out.size() || out[i + 1].action != dc::kNewName || out[i + 1].watch != out[i].watch))
            std::abort();
        if (out[i].action == dc::kNewName && (i == 0 || out[i - 1].action != dc::kOldName))
            std::abort();
        if (out[i].name.find('\0') != std::string::npos)
            std::abort();
    }
    return 0;
}
