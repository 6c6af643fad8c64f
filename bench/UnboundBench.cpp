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
    std::string skipReason; // the machine cannot run it: reported as a skip
    std::string error;      // it could run but its set-up failed: reported as a failure
    std::unique_ptr<zarv::test::ResolverSandbox> sandbox;
    std::unique_ptr<CUnboundOperator> op;

    Resolver()
    {
        skipReason = zarv::test::ResolverSandbox::Unavailable();
        if (!skipReason.empty())
            return;
        sandbox = std::make_unique<zarv::test::ResolverSandbox>();
        if (!sandbox->Error().empty()) {
            error = sandbox->Error();
            return;
        }
        op = std::make_unique<CUnboundOperator>(zarv::platform::MakeMachineFacilities());
        if (!op->ServiceCtrl() || !op->ServiceCtrl()->Start())
            error = "the resolver did not start";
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

// Ends the benchmark when the resolver is not there, saying whether that is a skip or a failure.
bool Unusable(const Resolver& r, benchmark::State& state)
{
    if (!r.skipReason.empty())
        state.SkipWithError(("skipped: " + r.skipReason).c_str());
    else if (!r.error.empty())
        state.SkipWithError(r.error.c_str());
    else
        return false;
    return true;
}

void BM_UnboundForwardAdd(benchmark::State& state)
{
    auto& r = TheResolver();
    if (Unusable(r, state))
        return;
    for (auto _ : state)
        r.op->ForwardAdd("bench.example", "127.0.0.1");
    r.op->ForwardRemove("bench.example");
}
BENCHMARK(BM_UnboundForwardAdd)->Unit(benchmark::kMillisecond);

void BM_UnboundRemoveAllForwards100(benchmark::State& state)
{
    auto& r = TheResolver();
    if (Unusable(r, state))
        return;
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
