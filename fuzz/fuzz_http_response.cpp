// Feeds arbitrary bytes to the HTTP response reader, split into reads of arbitrary sizes taken
// from the input's first bytes. Properties: any split reads to the same response and outcome as
// one read; the body never passes its cap; once failed, the reader stays failed.
#include "service/reach/HttpResponse.h"

#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using zarv::fuzz::Check;

namespace {

struct Read {
    bool ok = true;
    bool inBody = false;
    uint32_t status = 0;
    std::string message;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Small caps so that short inputs reach them.
constexpr size_t kHead = 512;
constexpr size_t kBody = 2048;

Read Feed(const std::string& wire, const std::vector<size_t>& splits)
{
    HttpResponse r;
    HttpResponseReader reader("1.1", r, kHead, kBody);
    Read out;
    size_t pos = 0;
    size_t i = 0;
    while (pos < wire.size()) {
        const size_t n = splits.empty() ? wire.size() : std::min(splits[i++ % splits.size()], wire.size() - pos);
        const bool ok = reader.Feed(wire.data() + pos, n);
        if (!out.ok)
            Check(!ok); // failed stays failed
        out.ok = out.ok && ok;
        pos += n;
    }
    Check(reader.Failed() == !out.ok);
    out.inBody = reader.InBody();
    out.status = r.statusCode;
    out.message = r.statusMessage;
    out.headers = r.headers;
    out.body = r.BodyText();
    Check(out.body.size() <= kBody);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t count = data[0] % 8;
    if (size < 1 + count)
        return 0;
    std::vector<size_t> splits;
    for (size_t i = 0; i < count; ++i)
        splits.push_back(1 + data[1 + i] % 64);
    const std::string wire(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

    const Read whole = Feed(wire, {});
    const Read pieces = Feed(wire, splits);
    Check(whole.ok == pieces.ok);
    if (whole.ok) {
        Check(whole.inBody == pieces.inBody);
        Check(whole.status == pieces.status && whole.message == pieces.message);
        Check(whole.headers == pieces.headers && whole.body == pieces.body);
        if (!whole.inBody)
            Check(whole.body.empty());
    }
    return 0;
}
