// Resolver control against the real resolver: one forward zone added through the control tool
// (status query, tool start, resolver round trip), and the removal of 100 forward zones.
#include "service/host/ServiceCtrl.h"
#include "service/redirect/UnboundOperator.h"

#include "support/ResolverSandbox.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// One resolver for the whole run, started on first use; undone when the program ends.
struct Resolver {
    std::string skipReason;
    std::unique_ptr<zarv::test::ResolverSandbox> sandbox;
    std::unique_ptr<CUnboundOperator> op;

    Resolver()
    {
        skipReason = zarv::test::ResolverSandbox::Unavailable();
        if (!skipReason.empty())
            return;
        sandbox = std::make_unique<zarv::test::ResolverSandbox>();
        if (!sandbox->Error().empty()) {
            skipReason = sandbox->Error();
            return;
        }
        op = std::make_unique<CUnboundOperator>(zarv::platform::MakeMachineFacilities());
        if (!op->ServiceCtrl() || !op->ServiceCtrl()->Start())
            skipReason = "the resolver did not start";
    }
    ~Resolver()
    {
        op.reset();
        sandbox.reset();
    }
};

Resolver& TheResolver()
{
    static Resolver resolver;
    return resolver;
}

void BM_UnboundForwardAdd(benchmark::State& state)
{
    auto& r = TheResolver();
    if (!r.skipReason.empty()) {
        state.SkipWithError(("skipped: " + r.skipReason).c_str());
        return;
    }
    for (auto _ : state)
        r.op->ForwardAdd("bench.example", "127.0.0.1");
    r.op->ForwardRemove("bench.example");
}
BENCHMARK(BM_UnboundForwardAdd)->Unit(benchmark::kMillisecond);

void BM_UnboundRemoveAllForwards100(benchmark::State& state)
{
    auto& r = TheResolver();
    if (!r.skipReason.empty()) {
        state.SkipWithError(("skipped: " + r.skipReason).c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 100; ++i)
            r.op->ForwardAdd("zone" + std::to_string(i) + ".bench.example", "127.0.0.1 127.0.0.2");
        state.ResumeTiming();
        r.op->RemoveAllForwards();
    }
}
BENCHMARK(BM_UnboundRemoveAllForwards100)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
