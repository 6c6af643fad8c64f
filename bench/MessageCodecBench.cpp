// Encode and decode of the status message the service sends to every tray on each change.
#include "common/ipc/MessageCodec.h"
#include "common/ipc/MessageInfoData.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// Builds the status message with `count` adapters. The first and last GUID fields are derived from
// i, so every adapter has a distinct key and the map ends up holding `count` entries.
CMessageBase StatusWithAdapters(int count)
{
    auto info = std::make_shared<CNetworkDynamicInfo>();
    for (int i = 0; i < count; ++i) {
        wchar_t guid[40];
        // Each string is 38 characters plus the terminator, which fits the 40-character buffer.
        std::swprintf(guid, 40, L"{%08X-1A2B-3C4D-5E6F-00155D%06X}", 0x4D36E972 + i, i);
        CAdapterInfo a;
        a.guid = guid;
        a.friendlyName = L"Ethernet " + std::to_wstring(i + 1);
        a.description = L"Intel(R) Ethernet Connection";
        info->adapters[a.guid] = a;
    }
    info->connected = true;
    info->externalIp = "203.0.113.7";
    return CMessageBase(info, 1);
}

// Times a serialize followed by a deserialize. The encoded sizes are summed so that bytes per
// second reflects the text that was produced.
void BM_NotifyInfoEncodeDecode(benchmark::State& state)
{
    const CMessageBase message = StatusWithAdapters(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = CMessageCodec::Serialize(message);
        CMessageBase back = CMessageCodec::Deserialize(text);
        // Keeping the decoded data visible stops the decode from being optimized away.
        benchmark::DoNotOptimize(back.data);
        bytes += text.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NotifyInfoEncodeDecode)->Arg(8);

void BM_NotifyInfoEncode(benchmark::State& state)
{
    const CMessageBase message = StatusWithAdapters(8);
    for (auto _ : state)
        benchmark::DoNotOptimize(CMessageCodec::Serialize(message));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyInfoEncode);

void BM_NotifyInfoDecode(benchmark::State& state)
{
    // The text is encoded once, outside the loop, so only Deserialize is timed.
    const std::string text = CMessageCodec::Serialize(StatusWithAdapters(8));
    for (auto _ : state)
        benchmark::DoNotOptimize(CMessageCodec::Deserialize(text).data);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyInfoDecode);

} // namespace
